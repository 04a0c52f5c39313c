// libFuzzer target for Word and PowerPoint text: any bytes, read as either kind of package,
// must give text or an error inside the part and XML budgets, and the reader of plain
// packages, where it takes them, must give what libarchive gives. Seed with the packages the
// office tests write (OFFICE_SEED_DIR=<folder> agent_docs_test) and real files; run for ten
// minutes with three workers:
//   build-fuzz/agent/docs/office_fuzz -max_total_time=600 -fork=3 -timeout=10 \
//       -malloc_limit_mb=1024 build-fuzz/agent/docs/fuzz-corpus/office

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/docs/office.h"

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto text = [](const base::Result<std::string>& r) { return r ? *r : "error: " + r.error().message(); };
  for (std::string_view ext : {".docx", ".pptx"}) {
    (void)agent::officeText(ext, bytes);
    if (auto plain = agent::plainPackageText(ext, bytes)) {
      if (text(*plain) != text(agent::libarchivePackageText(ext, bytes))) std::abort();
    }
  }
  return 0;
}
