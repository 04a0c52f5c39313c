/*
 * Starts xdg-open with its output discarded; a failed start is the only error the caller sees.
 */
#include "client/system/browser.h"

#include "base/proc.h"

namespace client {

base::Result<void> openBrowser(const std::string& url) {
  auto pid = base::proc::StartReleased(
      base::proc::Command{.path = "xdg-open", .args = {url}, .output = base::proc::Output::kNull});
  if (!pid) return pid.error();
  return {};
}

}  // namespace client
