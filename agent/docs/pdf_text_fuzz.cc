// libFuzzer target for the PDF reader: any bytes must give text or an error, inside the
// reader's budgets. Seed with small PDFs (the test fixtures) and real files; run for ten
// minutes with three workers:
//   build-fuzz/agent/docs/pdf_text_fuzz -max_total_time=600 -fork=3 -timeout=10 \
//       -malloc_limit_mb=1024 build-fuzz/agent/docs/fuzz-corpus/pdf

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/docs/pdf.h"

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)agent::pdfText(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
