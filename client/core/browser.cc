/*
 * Passes the address as one argument, discards the program's output and ignores a failed start.
 */
#include "client/core/browser.h"

#include "base/proc.h"

namespace client {

void openBrowser(const std::string& url) {
  (void)base::proc::StartReleased(base::proc::Command{.path = "xdg-open", .args = {url}, .output = base::proc::Output::kNull});
}

}  // namespace client
