#include "client/core/desktop_link.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace client {

void DesktopLink::Send(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& w : words) {
    if (!line.empty()) line += ' ';
    line += w;
  }
  line += '\n';
  std::lock_guard lock(mu_);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(out_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(size_t(n));
  }
}

void DesktopLink::Notify(const std::string& title, const std::string& body) {
  // The canonical writer escapes every line break, so the object stays on its line.
  Send({"notify", base::json::Canonical(nlohmann::ordered_json{{"title", title}, {"body", body}})});
}

base::Context DesktopLink::Read(int inFd) {
  auto [ended, end] = base::WithCancel(base::Background());
  auto reader = [inFd, end = end] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(inFd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    end();
  };
  try {
    std::thread(reader).detach();
  } catch (const std::system_error&) {
    // Without a reader the end of the input cannot be seen; the desktop program then
    // stops the core by terminating it, which the stop signal handles.
  }
  return ended;
}

std::shared_ptr<DesktopLink> NewDesktopLink(int outFd, std::shared_ptr<DrainTracker> drain) {
  return std::make_shared<DesktopLink>(outFd, std::move(drain));
}

}  // namespace client
