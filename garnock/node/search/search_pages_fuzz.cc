// Feeds arbitrary pages to both result-page readers and the text and address functions.
//   build-fuzz/garnock/node/search/search_pages_fuzz -max_total_time=600 <corpus> testing/search_pages/pages
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "garnock/node/search/page_text.h"
#include "garnock/node/search/result_pages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view page(reinterpret_cast<const char*>(data), size);
  for (const auto& r : garnock::parseBingPage(page)) (void)garnock::normURL(r.URL);
  for (const auto& r : garnock::parseDuckPage(page)) (void)garnock::normURL(r.URL);
  (void)garnock::blockPage(page);
  (void)garnock::textOf(page);
  (void)garnock::normURL(page);
  (void)garnock::normURL(garnock::httpURL(page));
  return 0;
}
