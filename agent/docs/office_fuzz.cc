// libFuzzer target for Word and PowerPoint text: any bytes, read as either kind of package,
// must give text or an error inside the part and XML budgets. Seed with the packages the
// office tests write (OFFICE_SEED_DIR=<folder> agent_docs_test) and real files; run for ten
// minutes with three workers:
//   build-fuzz/agent/docs/office_fuzz -max_total_time=600 -fork=3 -timeout=10 \
//       -malloc_limit_mb=1024 build-fuzz/agent/docs/fuzz-corpus/office

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent/docs/office.h"

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)agent::officeText(".docx", bytes);
  (void)agent::officeText(".pptx", bytes);
  return 0;
}
