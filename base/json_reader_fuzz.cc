// libFuzzer target for the JSON reader: any bytes give a value or an error. A value writes
// out canonically and reads back to the same value, and its text is a fixed point from the
// second writing on; the reader's exact-bytes view of every
// member and element (Raw) is itself one well-formed value; the typed reads never fail
// the process. An input that begins with 0x01 and two bytes n is the rest wrapped in n
// levels of arrays, so the depth limit is reached without ten thousand bytes of brackets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_loose.h"
#include "base/time.h"

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

namespace {

// Reads every member and element with every typed read, down to a few levels.
void walk(const base::json::Reader& r, int depth) {
  base::json::Raw raw;
  if (r.read(raw) && !base::json::Raw::From(raw.bytes())) std::abort();
  std::string s;
  bool b;
  int i;
  int64_t l;
  uint64_t u;
  double d;
  base::Time t;
  base::Duration du;
  (void)r.read(s), (void)r.read(b), (void)r.read(i), (void)r.read(l), (void)r.read(u), (void)r.read(d);
  (void)r.read(t), (void)r.read(du), (void)r.readBytes(s);
  if (depth == 0) return;
  for (size_t k = 0; k < r.size() && k < 64; ++k) {
    walk(r.memberAt(k), depth - 1);
    walk(r.element(k), depth - 1);
  }
}

struct anything {
  void ReadJSON(const base::json::Reader& r) { walk(r, 4); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (size >= 3 && data[0] == 0x01) {
    const size_t n = (size_t(data[1]) << 8 | data[2]) % 10050;
    text = std::string(n, '[') + text.substr(3) + std::string(n, ']');
  }
  auto v = base::json::Parse(text);
  if (v) {
    // What the writer writes reads back to the same value. The text can change once: a
    // negative zero writes as "-0", which reads back as the integer 0 and writes as "0";
    // from the second writing on, the text stays.
    const std::string once = base::json::Canonical(*v);
    auto back = base::json::Parse(once);
    if (!back || *back != *v) std::abort();
    const std::string twice = base::json::Canonical(*back);
    auto again = base::json::Parse(twice);
    if (!again || base::json::Canonical(*again) != twice) std::abort();
    // An empty indent: the layout's text grows with the square of the depth otherwise.
    (void)base::json::Indented(*v, "");
    anything a;
    (void)base::json::Decode(text, a);
    std::vector<std::string> unknown;
    (void)base::json::DecodeNotingUnknown(text, a, unknown);
    (void)base::json::Raw::From(text);
  }
  (void)base::json::ParseLoose(text);
  return 0;
}
