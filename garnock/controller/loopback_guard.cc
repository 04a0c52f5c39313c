#include "garnock/controller/loopback_guard.h"

#include <utility>

#include "base/http/header.h"
#include "base/http/request.h"
#include "garnock/controller/start_checks.h"

namespace garnock {

LoopbackGuard::LoopbackGuard(std::string listenHost) : listenHost_(std::move(listenHost)) {}

void LoopbackGuard::SetPort(uint16_t port) { port_.store(port); }

bool LoopbackGuard::ours(std::string_view hostPort) const {
  const uint16_t port = port_.load();
  if (port == 0) return false;
  std::string host, digits;
  if (!splitHostPort(hostPort, host, digits)) {
    // Without a port Host means the scheme's default one.
    if (port != 80 || hostPort.find_first_of(":[]") != std::string_view::npos) return false;
    host = std::string(hostPort);
    digits = "80";
  }
  if (digits != std::to_string(port)) return false;
  using base::http::EqualFold;
  return host == "127.0.0.1" || EqualFold(host, "localhost") || host == "::1" ||
         (!listenHost_.empty() && EqualFold(host, listenHost_));
}

base::http::Handler LoopbackGuard::Wrap(base::http::Handler next) {
  return [self = shared_from_this(), next = std::move(next)](base::http::ResponseWriter& w, base::http::Request& r) {
    // An absolute target names a host of its own, which would stand beside Host.
    const auto hosts = r.header().Values("Host");
    if (!r.target().starts_with("/") || hosts.size() != 1 || !self->ours(hosts.front())) {
      return base::http::WriteError(w, "the controller without TLS answers only at its loopback address", 403);
    }
    // Browsers name the origin of the page that sent a request; the controller serves no
    // page, so only its own origin could be harmless.
    const auto origins = r.header().Values("Origin");
    if (!origins.empty()) {
      const std::string& origin = origins.front();
      if (origins.size() != 1 || !origin.starts_with("http://") || !self->ours(std::string_view(origin).substr(7))) {
        return base::http::WriteError(w, "cross-site request refused", 403);
      }
    }
    next(w, r);
  };
}

}  // namespace garnock
