// libFuzzer target for ToUnicode character maps: any bytes must fill a font within its
// limits, and the font must decode any string after that.
//   build-fuzz/agent/docs/pdf_cmap_fuzz -max_total_time=600 -fork=3 -timeout=10 \
//       -malloc_limit_mb=512 build-fuzz/agent/docs/fuzz-corpus/cmap

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/docs/pdf.h"

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  agent::pdfFont f;
  f.parseCMap(in);
  if (f.cmap.size() > agent::kPdfMaxCodes || f.rangeWork > agent::kPdfMaxRangeWork) std::abort();
  std::string out;
  f.text(in.substr(0, 64), out);
  return 0;
}
