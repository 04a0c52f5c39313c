/*
 * Walks a GGUF header front to back and picks out a few facts about the model. Nothing in the
 * header tells where a pair starts except the end of the pair before it, so every value is
 * consumed in full, wanted or not. Integers and wanted strings go into a map, and the facts are
 * looked up there once all pairs are read, so their order in the file does not matter. ggufOf puts
 * a process-wide cache, guarded by one mutex, in front of the file read.
 */
#include "client/models/gguf.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

namespace client {
namespace {

constexpr uint64_t kMaxPairs = uint64_t(1) << 20;
constexpr uint64_t kMaxElements = uint64_t(1) << 24;
constexpr uint64_t kMaxString = uint64_t(64) << 20;
constexpr size_t kBuffer = size_t(1) << 20;
// Arrays of arrays recurse; a header of nothing but nested array heads would otherwise
// run the stack out long before the file ends.
constexpr int kMaxNesting = 64;

using value = std::variant<int64_t, uint64_t, std::string>;

// Reads exactly `n` bytes, with Go's end-of-file texts: nothing read is "EOF", a part
// is "unexpected EOF".
base::Result<void> readFull(std::istream& in, char* out, size_t n) {
  // A short read sets the stream's fail bits, so the byte count decides instead. Asking for 0
  // bytes succeeds, which lets empty strings through.
  in.read(out, std::streamsize(n));
  const auto got = size_t(in.gcount());
  if (got == n) return {};
  return base::Error(got == 0 ? "EOF" : "unexpected EOF");
}

// Reads instead of seeking, so a truncated file is noticed here. 10000 bytes go as 4096, 4096 and
// 1808.
base::Result<void> skip(std::istream& in, uint64_t n) {
  char scratch[4096];
  while (n > 0) {
    const size_t step = n < sizeof scratch ? size_t(n) : sizeof scratch;
    if (auto r = readFull(in, scratch, step); !r) return base::Error("unexpected EOF");
    n -= step;
  }
  return {};
}

// `width` must be at most 8. The shifts make the result independent of the host's byte order: 00
// A0 00 00 gives 160 << 8 = 40960.
base::Result<uint64_t> readLE(std::istream& in, size_t width) {
  std::array<unsigned char, 8> b{};
  if (auto r = readFull(in, reinterpret_cast<char*>(b.data()), width); !r) return r.error();
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= uint64_t(b[i]) << (8 * i);
  return v;
}

// The width of a fixed-width value type, 0 for strings, arrays and unknown types.
size_t widthOf(uint32_t type) {
  switch (type) {
    case 0: case 1: case 7: return 1;
    case 2: case 3: return 2;
    case 4: case 5: case 6: return 4;
    case 10: case 11: case 12: return 8;
    default: return 0;
  }
}

// A GGUF string, kept only when `keep`; a string that is not kept is never allocated.
base::Result<std::optional<std::string>> ggufString(std::istream& in, bool keep) {
  auto n = readLE(in, 8);
  if (!n) return n.error();
  // The limit holds for strings that are only read past, too.
  if (*n > kMaxString) return base::Error("string too long");
  if (!keep) {
    if (auto r = skip(in, *n); !r) return r.error();
    return std::optional<std::string>();
  }
  std::string s(size_t(*n), '\0');
  // The length has promised these bytes, so even a stop before the first of them is an unexpected
  // end.
  if (auto r = readFull(in, s.data(), s.size()); !r) return base::Error("unexpected EOF");
  return std::optional<std::string>(std::move(s));
}

// Three outcomes: an error, an empty optional for a value that was read past, or the value itself.
// `depth` is 0 for the value of a pair and grows by one per enclosing array.
base::Result<std::optional<value>> ggufValue(std::istream& in, uint32_t type, bool keepString, int depth = 0) {
  using out = std::optional<value>;
  if (const size_t w = widthOf(type); w != 0) {
    auto raw = readLE(in, w);
    if (!raw) return raw.error();
    // Signed types are narrowed first so that the sign extends: FF FF FF FF as type 5 becomes -1,
    // where the raw value would be 4294967295.
    switch (type) {
      case 1: return out(int64_t(int8_t(*raw)));
      case 3: return out(int64_t(int16_t(*raw)));
      case 5: return out(int64_t(int32_t(*raw)));
      case 11: return out(int64_t(*raw));
      case 6: case 12: return out();  // floats are not needed
      default: return out(*raw);
    }
  }
  if (type == 8) {
    auto s = ggufString(in, keepString);
    if (!s) return s.error();
    if (!*s) return out();
    return out(std::move(**s));
  }
  if (type == 9) {
    auto elem = readLE(in, 4);
    if (!elem) return elem.error();
    auto count = readLE(in, 8);
    if (!count) return count.error();
    if (*count > kMaxElements) return base::Error("array too long");
    const uint32_t et = uint32_t(*elem);
    // Fixed-width elements are passed over in one go: 150000 elements of 4 bytes are a single skip
    // of 600000.
    if (const size_t w = widthOf(et); w != 0) {
      if (*count > UINT64_MAX / w) return base::Error("array too long");
      if (auto r = skip(in, *count * w); !r) return r.error();
      return out();
    }
    // Each level costs the file only 12 bytes. Depths 0 to 64 may hold arrays, and the one at
    // depth 64 may not hold further ones unless it is empty, since an empty array does not
    // recurse.
    if (et == 9 && *count > 0 && depth >= kMaxNesting) return base::Error("arrays nested too deep");
    for (uint64_t i = 0; i < *count; ++i) {
      // Elements are parsed only to find where they end. An unknown element type fails at the
      // first element, so an empty array of such a type passes.
      auto v = ggufValue(in, et, false, depth + 1);
      if (!v) return v.error();
    }
    return out();
  }
  // Without a known width there is no way to find the next pair, so parsing has to stop.
  return base::Errorf("unknown value type {}", type);
}

std::string text(const std::map<std::string, value>& kv, const std::string& key) {
  auto it = kv.find(key);
  if (it == kv.end()) return "";
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  return "";
}

// Signed and unsigned integers both count, whatever width the file used. A string under the key is
// treated like a missing key.
int64_t number(const std::map<std::string, value>& kv, const std::string& key, int64_t absent) {
  auto it = kv.find(key);
  if (it == kv.end()) return absent;
  if (const auto* i = std::get_if<int64_t>(&it->second)) return *i;
  if (const auto* u = std::get_if<uint64_t>(&it->second)) return int64_t(*u);
  return absent;
}

// Decides only about strings that are a pair's direct value; integers under "tokenizer." are kept,
// and array elements are dropped under any key.
bool keepString(const std::string& key) {
  return key == "tokenizer.chat_template" || !key.starts_with("tokenizer.");
}

// One entry per path. The size is compared, not part of the key, so a file that changes size
// replaces its old entry. `info` may hold an error, which is how failures are cached.
struct cachedHeader {
  int64_t size = 0;
  base::Result<ggufInfo> info;
};

// Guards the map behind cache(), and is not held while a file is read.
std::mutex cacheMu;
std::map<std::string, cachedHeader>& cache() {
  static auto* c = new std::map<std::string, cachedHeader>;  // lives as long as the process
  return *c;
}

}  // namespace

base::Result<ggufInfo> parseGGUF(std::istream& in) {
  // The fixed head: magic at 0, version at 4, pair count at 16; bytes 8 to 15 are not used. Its
  // length is checked before the magic, so a very short file of another kind reports an
  // end-of-file error.
  char head[24];
  if (auto r = readFull(in, head, sizeof head); !r) return r.error();
  if (std::string_view(head, 4) != "GGUF") return base::Error("not a GGUF file");
  auto le = [&](size_t at, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v |= uint64_t(static_cast<unsigned char>(head[at + i])) << (8 * i);
    return v;
  };
  const auto version = uint32_t(le(4, 4));
  const uint64_t pairs = le(16, 8);
  // Too many pairs gives the same text as an old version, so the version named in the message may
  // itself be a supported one.
  if (version < 2 || pairs > kMaxPairs) return base::Errorf("unsupported GGUF (version {})", version);

  std::map<std::string, value> kv;
  for (uint64_t i = 0; i < pairs; ++i) {
    auto key = ggufString(in, true);
    if (!key) return key.error();
    auto type = readLE(in, 4);
    if (!type) return type.error();
    auto v = ggufValue(in, uint32_t(*type), keepString(**key));
    // Errors in a value name their key; an error in the key or the type number has no prefix.
    if (!v) return base::Wrapf(v.error(), "{}: {}", **key, v.error().message());
    // Of duplicate keys the last kept value wins. Floats, arrays and unwanted strings never enter
    // the map, so a lookup finds them absent.
    if (*v) kv.insert_or_assign(std::move(**key), std::move(**v));
  }

  ggufInfo info;
  // Must come before the lookups that build their keys from it: "qwen3" leads to
  // "qwen3.context_length".
  info.Arch = text(kv, "general.architecture");
  info.Name = text(kv, "general.name");
  info.SizeLabel = text(kv, "general.size_label");
  // Absent is -1 because 0 is a real file type, F32.
  info.FileType = number(kv, "general.file_type", -1);
  info.ContextLen = number(kv, info.Arch + ".context_length", 0);
  info.EmbeddingLen = number(kv, info.Arch + ".embedding_length", 0);
  info.Pooling = number(kv, info.Arch + ".pooling_type", -1);
  info.ChatTemplate = text(kv, "tokenizer.chat_template");
  return info;
}

base::Result<ggufInfo> readGGUF(const std::string& path) {
  // Declared before the stream so that it is destroyed after it; the stream uses this memory until
  // it closes.
  std::vector<char> buffer(kBuffer);
  std::ifstream f;
  // Has to precede open(): libstdc++ ignores a new buffer once a file is open.
  f.rdbuf()->pubsetbuf(buffer.data(), std::streamsize(buffer.size()));
  f.open(path, std::ios::binary);
  if (!f) return base::Errorf("open {}: cannot read the file", path);
  return parseGGUF(f);
}

base::Result<ggufInfo> ggufOf(const LocalModel& model) {
  {
    // The lock ends with this block, so a slow read does not hold up lookups of other models. Two
    // threads may then read the same file at once, and the later one's result stays.
    std::lock_guard lock(cacheMu);
    auto it = cache().find(model.File);
    // The size is the one the caller passes in; the file itself is not consulted.
    if (it != cache().end() && it->second.size == model.Size) return it->second.info;
  }
  base::Result<ggufInfo> info = readGGUF(model.File);
  std::lock_guard lock(cacheMu);
  cache().insert_or_assign(model.File, cachedHeader{model.Size, info});
  return info;
}

const std::map<int64_t, std::string>& ggufFileTypes() {
  static const auto* table = new std::map<int64_t, std::string>{
      {0, "F32"},      {1, "F16"},      {2, "Q4_0"},     {3, "Q4_1"},    {7, "Q8_0"},    {8, "Q5_0"},
      {9, "Q5_1"},     {10, "Q2_K"},    {11, "Q3_K_S"},  {12, "Q3_K_M"}, {13, "Q3_K_L"}, {14, "Q4_K_S"},
      {15, "Q4_K_M"},  {16, "Q5_K_S"},  {17, "Q5_K_M"},  {18, "Q6_K"},   {19, "IQ2_XXS"}, {20, "IQ2_XS"},
      {21, "Q2_K_S"},  {22, "IQ3_XS"},  {23, "IQ3_XXS"}, {24, "IQ1_S"},  {25, "IQ4_NL"}, {26, "IQ3_S"},
      {27, "IQ3_M"},   {28, "IQ2_S"},   {29, "IQ2_M"},   {30, "IQ4_XS"}, {31, "IQ1_M"},  {32, "BF16"},
      {36, "TQ1_0"},   {37, "TQ2_0"},   {38, "MXFP4"},
  };
  return *table;
}

// -1, the value of a header without a file type, is not in the table and so comes out as an empty
// name.
std::string ggufFileTypeName(int64_t fileType) {
  auto it = ggufFileTypes().find(fileType);
  return it == ggufFileTypes().end() ? "" : it->second;
}

}  // namespace client
