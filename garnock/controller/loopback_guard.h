// The front of the controller API when it runs without TLS. No route then checks who
// calls it, and a loopback port is reachable by more than the programs of this machine: a
// web page in the user's browser can send it requests, and a page whose name an attacker
// points at 127.0.0.1 (DNS rebinding) can read the answers too. Such a request carries the
// page's own name in Host or an Origin header, so the front answers only requests for this
// controller's loopback names on its own port, and none that a page of any origin sent.
//
//   auto guard = std::make_shared<garnock::LoopbackGuard>("127.0.0.1");
//   base::http::Server srv(guard->Wrap(c->Handler()), opts);
//   if (auto ok = srv.Listen("127.0.0.1:0"); !ok) ...;
//   guard->SetPort(srv.port());   // until then every request is refused
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/http/handler.h"

namespace garnock {

class LoopbackGuard : public std::enable_shared_from_this<LoopbackGuard> {
 public:
  // `listenHost` is the host of the listen address; it is accepted in Host beside
  // 127.0.0.1, localhost and [::1] (the listener may be on another 127.x address).
  explicit LoopbackGuard(std::string listenHost);

  // The port the listener is bound to, known only once it is.
  void SetPort(uint16_t port);

  // `next` behind the guard: a Host that is not "name:port" with a loopback name and the
  // listener's port, or any Origin that is not this controller's own, is answered 403.
  // The guard lives as long as the handler.
  base::http::Handler Wrap(base::http::Handler next);

 private:
  // Whether `hostPort` names this controller: a loopback name and the listener's port.
  bool ours(std::string_view hostPort) const;

  std::string listenHost_;
  std::atomic<uint16_t> port_{0};
};

}  // namespace garnock
