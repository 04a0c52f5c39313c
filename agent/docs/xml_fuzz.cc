// libFuzzer target for the lenient XML reader alone: any bytes, handed over in pieces of a
// size the input chooses, must give events and at most an error, and the same text whatever
// the pieces. Seed with the parts the office tests read (XML_SEED_DIR=<folder>
// agent_docs_test); run for ten minutes with three workers:
//   build-fuzz/agent/docs/xml_fuzz -max_total_time=600 -fork=3 -timeout=10 \
//       -malloc_limit_mb=1024 build-fuzz/agent/docs/fuzz-corpus/xml

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/docs/office.h"

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

namespace {

struct pieces {
  std::string_view in;
  size_t piece;
  base::Result<std::string> operator()() const {
    size_t at = 0;
    agent::xmlSource src = [&](char* buf, size_t n) -> base::Result<size_t> {
      n = std::min({n, piece, in.size() - at});
      std::copy_n(in.data() + at, n, buf);
      at += n;
      return n;
    };
    std::string out;
    if (auto ok = agent::officeXML(src, out); !ok) return ok.error();
    return out;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t piece = size > 0 ? size_t(data[0] % 16) + 1 : 1;
  auto whole = pieces{in, in.size() + 1}();
  auto split = pieces{in, piece}();
  // Where the input is cut into pieces must not change what it says.
  if (whole.has_value() != split.has_value()) std::abort();
  if (whole && *whole != *split) std::abort();
  return 0;
}
