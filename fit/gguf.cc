/*
 * Parses the header of a GGUF stream into a Meta. Control runs one way: ReadGGUF guards against
 * exceptions, readHeader checks the fixed fields and loops over the pairs, readPair stores or
 * skips one pair, and fillDerived turns the collected map into plain fields. One reader object
 * carries the stream position through all of this, so each value must be consumed to its last byte
 * even when it is not kept, or the next pair would start in the wrong place. The first error ends
 * the read and no partial Meta is returned.
 */
#include "fit/gguf.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <ios>
#include <istream>

#include "fit/text.h"

namespace fit {

namespace {

constexpr uint64_t kMaxPairs = 1048576;
constexpr uint64_t kMaxText = 4096;
constexpr uint64_t kMaxKeptList = 4096;
// Beyond this a length is taken as garbage rather than as a long text to skip.
constexpr uint64_t kMaxSkippedText = 2147483648;
// 1 MiB per ignore call: a length above the signed maximum would turn negative when cast to
// std::streamsize, so skip never passes a whole length at once.
constexpr uint64_t kSkipChunk = 1 << 20;

// The values are the type codes in the stream. isInteger and the range check in readPair depend on
// their numeric order.
enum : uint32_t {
  kU8 = 0, kI8 = 1, kU16 = 2, kI16 = 3, kU32 = 4, kI32 = 5, kF32 = 6,
  kBool = 7, kText = 8, kArray = 9, kU64 = 10, kI64 = 11, kF64 = 12,
};

// Bytes of a value of a fixed-size type; 0 for text, arrays and unknown types.
size_t fixedSize(uint32_t type) {
  switch (type) {
    case kU8: case kI8: case kBool: return 1;
    case kU16: case kI16: return 2;
    case kU32: case kI32: case kF32: return 4;
    case kU64: case kI64: case kF64: return 8;
    default: return 0;
  }
}

// Codes 0 to 5 are all integers, so one comparison covers them; the 64-bit ones come after float,
// bool, text and array and are named separately. Bool does not count as an integer.
bool isInteger(uint32_t type) {
  return type <= kI32 || type == kU64 || type == kI64;
}

class reader {
 public:
  explicit reader(std::istream& in) : in_(in) {}

  base::Result<void> bytes(void* out, size_t n) {
    in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
    // The byte count decides, not the stream state, so a read that ends exactly at the last byte
    // succeeds.
    if (static_cast<size_t>(in_.gcount()) != n) return streamError();
    return base::Ok();
  }

  // Needs n of at most 8, the size of the buffer. Callers pass 4, 8 or a nonzero fixedSize.
  base::Result<uint64_t> little(size_t n) {
    unsigned char b[8];
    BASE_RETURN_IF_ERROR(bytes(b, n));
    uint64_t v = 0;
    // Goes from the last byte to the first, so the result does not depend on the host's byte
    // order: bytes 34 12 (hex) give 12, then 1234.
    for (size_t i = n; i-- > 0;) v = (v << 8) | b[i];
    return v;
  }

  base::Result<uint32_t> u32() {
    auto v = little(4);
    if (!v) return v.error();
    return static_cast<uint32_t>(*v);
  }

  base::Result<uint64_t> u64() { return little(8); }

  base::Result<void> skip(uint64_t n) {
    while (n > 0) {
      uint64_t chunk = std::min(n, kSkipChunk);
      in_.ignore(static_cast<std::streamsize>(chunk));
      // A short chunk ends the loop at once, so a huge claimed length costs no more than the bytes
      // the stream really has.
      if (static_cast<uint64_t>(in_.gcount()) != chunk) return streamError();
      n -= chunk;
    }
    return base::Ok();
  }

  // A text of at most `limit` bytes; a longer one that is still plausible is skipped and
  // read as empty, so the key or value it belongs to is kept without its bytes.
  base::Result<std::string> text(uint64_t limit) {
    auto n = u64();
    if (!n) return n.error();
    if (*n > limit) {
      if (*n > kMaxSkippedText) return ErrImplausible;
      BASE_RETURN_IF_ERROR(skip(*n));
      return std::string();
    }
    // At this point the length is within the limit, so a claimed size cannot force a large
    // allocation.
    std::string s(*n, '\0');
    BASE_RETURN_IF_ERROR(bytes(s.data(), s.size()));
    return s;
  }

  // Only for types that isInteger accepts; for others fixedSize may be 0 or the bits may be a
  // float.
  base::Result<int64_t> integer(uint32_t type) {
    auto raw = little(fixedSize(type));
    if (!raw) return raw.error();
    uint64_t v = *raw;
    // The raw value is zero-extended, so signed types are narrowed first to bring back the sign:
    // i8 byte FF arrives as 255 and becomes -1.
    switch (type) {
      case kI8: return static_cast<int64_t>(static_cast<int8_t>(v));
      case kI16: return static_cast<int64_t>(static_cast<int16_t>(v));
      case kI32: return static_cast<int64_t>(static_cast<int32_t>(v));
      default: return static_cast<int64_t>(v);  // unsigned ones zero-extended; u64 bit for bit
    }
  }

  // Only for fixed-size types. Once integers, bool and f32 are handled, what remains is taken as
  // f64, so readPair must rule out text, arrays and unknown codes first.
  base::Result<MetaValue> scalar(uint32_t type) {
    if (isInteger(type)) {
      auto v = integer(type);
      if (!v) return v.error();
      return MetaValue(*v);
    }
    auto raw = little(fixedSize(type));
    if (!raw) return raw.error();
    if (type == kBool) return MetaValue(*raw != 0);
    if (type == kF32) {
      uint32_t bits = static_cast<uint32_t>(*raw);
      float f;
      static_assert(sizeof f == sizeof bits);
      std::memcpy(&f, &bits, sizeof f);
      return MetaValue(static_cast<double>(f));
    }
    double d;
    uint64_t bits = *raw;
    std::memcpy(&d, &bits, sizeof d);
    return MetaValue(d);
  }

 private:
  // A failed device or buffer sets badbit; simply running out of bytes does not, and that counts
  // as a truncated header.
  base::Error streamError() const { return in_.bad() ? ErrReadFailed : ErrEndOfData; }

  std::istream& in_;
};

// Reads one array value; keeps it only when it is an integer list short enough to hold.
base::Result<void> readArray(reader& r, const std::string& key, Meta& meta) {
  auto elem = r.u32();
  if (!elem) return elem.error();
  auto count = r.u64();
  if (!count) return count.error();
  if (size_t size = fixedSize(*elem); size > 0) {
    // A list of 4096 integers is kept and one of 4097 is skipped. The list reaches the map only
    // when complete; a skipped one leaves an earlier value under the same key untouched.
    if (*count <= kMaxKeptList && isInteger(*elem)) {
      std::vector<int64_t> list;
      list.reserve(*count);
      for (uint64_t i = 0; i < *count; ++i) {
        auto v = r.integer(*elem);
        if (!v) return v.error();
        list.push_back(*v);
      }
      meta.KV.insert_or_assign(key, std::move(list));
      return base::Ok();
    }
    uint64_t total;
    // A wrapped product would skip too little and leave the reader inside the array: 2^62 elements
    // of 8 bytes would come out as 0.
    if (__builtin_mul_overflow(*count, static_cast<uint64_t>(size), &total)) {
      return ErrImplausible;
    }
    return r.skip(total);
  }
  if (*elem == kText) {
    // Texts differ in length, so each length has to be read to find the next. A false count stops
    // at the first read past the end.
    for (uint64_t i = 0; i < *count; ++i) {
      auto n = r.u64();
      if (!n) return n.error();
      BASE_RETURN_IF_ERROR(r.skip(*n));
    }
    // Every element took at least its 8-byte length, so the count fits.
    if (key == "tokenizer.ggml.tokens") meta.TokenCount = static_cast<int64_t>(*count);
    return base::Ok();
  }
  // Nested arrays end up here too, since the size of an array element is not fixed.
  return base::Errorf("gguf: array of type {}", *elem);
}

base::Result<void> readPair(reader& r, Meta& meta) {
  auto key = r.text(kMaxText);
  if (!key) return key.error();
  auto type = r.u32();
  if (!type) return type.error();
  if (*type == kText) {
    auto value = r.text(kMaxText);
    if (!value) return value.error();
    // Set even when the template was too long and came back empty, because only its presence
    // matters.
    if (*key == "tokenizer.chat_template") meta.ChatTemplate = true;
    // The last pair with a given key wins, even if its type differs.
    meta.KV.insert_or_assign(*key, std::move(*value));
    return base::Ok();
  }
  if (*type == kArray) return readArray(r, *key, meta);
  if (*type > kF64) return base::Errorf("gguf: unknown value type {}", *type);
  auto value = r.scalar(*type);
  if (!value) return value.error();
  meta.KV.insert_or_assign(*key, std::move(*value));
  return base::Ok();
}

// Missing keys, texts and booleans give 0, which fillDerived treats as absent. A list gives its
// largest element but never less than 0, so {0, 8, 4, -1} gives 8 and {-4, -1} gives 0.
int64_t numberOf(const Meta& meta, const std::string& key) {
  auto it = meta.KV.find(key);
  if (it == meta.KV.end()) return 0;
  const MetaValue& v = it->second;
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  if (auto* d = std::get_if<double>(&v)) return truncToInt64(*d);
  if (auto* list = std::get_if<std::vector<int64_t>>(&v)) {
    int64_t largest = 0;
    for (int64_t e : *list) largest = std::max(largest, e);
    return largest;
  }
  return 0;
}

std::string textOf(const Meta& meta, const std::string& key) {
  auto it = meta.KV.find(key);
  if (it == meta.KV.end()) return "";
  if (auto* s = std::get_if<std::string>(&it->second)) return *s;
  return "";
}

void fillDerived(Meta& m) {
  m.Arch = textOf(m, "general.architecture");
  m.Name = textOf(m, "general.name");
  m.SizeLabel = textOf(m, "general.size_label");
  m.FileType = numberOf(m, "general.file_type");
  // Reads m.Arch at each call, so Arch must be set before the first use.
  auto arch = [&](const char* name) { return numberOf(m, m.Arch + "." + name); };
  m.BlockCount = arch("block_count");
  m.EmbeddingLength = arch("embedding_length");
  m.HeadCount = arch("attention.head_count");
  m.HeadCountKV = arch("attention.head_count_kv");
  m.ContextLength = arch("context_length");
  m.ExpertCount = arch("expert_count");
  m.ExpertUsedCount = arch("expert_used_count");
  m.KeyLength = arch("attention.key_length");
  m.ValueLength = arch("attention.value_length");
  m.FullAttentionInterval = arch("full_attention_interval");
  m.NextNLayers = arch("nextn_predict_layers");
  m.SSMInnerSize = arch("ssm.inner_size");
  m.SSMStateSize = arch("ssm.state_size");

  // The order of these fallbacks matters: HeadDim is settled first, KeyLength may take it, and
  // ValueLength then takes KeyLength. With embedding 4096, 32 heads and no lengths given, all
  // three become 128. The test for more than 0 heads also keeps a negative count out of the
  // division.
  if (m.HeadCountKV == 0) m.HeadCountKV = m.HeadCount;
  if (m.KeyLength != 0) {
    m.HeadDim = m.KeyLength;
  } else if (m.HeadCount > 0) {
    m.HeadDim = m.EmbeddingLength / m.HeadCount;
  } else {
    m.HeadDim = 0;
  }
  if (m.KeyLength == 0) m.KeyLength = m.HeadDim;
  if (m.ValueLength == 0) m.ValueLength = m.KeyLength;
}

base::Result<Meta> readHeader(std::istream& in) {
  reader r(in);
  char magic[4];
  BASE_RETURN_IF_ERROR(r.bytes(magic, sizeof magic));
  if (std::string_view(magic, sizeof magic) != "GGUF") return ErrNotGGUF;
  auto version = r.u32();
  if (!version) return version.error();
  if (*version != 2 && *version != 3) {
    return base::Errorf("gguf: version {} is not supported", *version);
  }
  // Read to move past its 8 bytes; the pair count comes right after it.
  auto tensors = r.u64();
  if (!tensors) return tensors.error();
  auto pairs = r.u64();
  if (!pairs) return pairs.error();
  if (*pairs > kMaxPairs) return ErrImplausible;
  Meta meta;
  for (uint64_t i = 0; i < *pairs; ++i) BASE_RETURN_IF_ERROR(readPair(r, meta));
  fillDerived(meta);
  return meta;
}

}  // namespace

base::Result<Meta> ReadGGUF(std::istream& in) {
  // A stream with exceptions switched on, or a stream buffer that throws, must not carry
  // its exception past this package.
  try {
    return readHeader(in);
  } catch (const std::ios_base::failure&) {
    return in.bad() ? ErrReadFailed : ErrEndOfData;
  } catch (const std::exception& e) {
    return base::Errorf("gguf: {}", e.what());
  }
}

}  // namespace fit
