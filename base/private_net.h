// A network that only this process's user can reach: a network namespace of its own,
// owned by a user namespace of its own that maps this user to itself, with nothing in it
// but a loopback that is up. A server started inside listens where no other local user,
// and no page of a browser, can connect; this process reaches it by making its sockets
// inside. Needs unprivileged user namespaces (Debian 12 has them on); ErrNoPrivateNet
// where the system refuses them.
//
//   auto net = base::PrivateNet::Open();
//   cmd.joinNamespaces = (*net)->Namespaces();   // the child listens in there
//   auto fd = (*net)->Dial("127.0.0.1:20101", base::kSecond);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace base {

inline const Error& ErrNoPrivateNet = Sentinel("no private network: this system refuses user namespaces");

class PrivateNet {
 public:
  static Result<std::shared_ptr<const PrivateNet>> Open();
  ~PrivateNet();
  PrivateNet(const PrivateNet&) = delete;
  PrivateNet& operator=(const PrivateNet&) = delete;

  // For base::proc::Command::joinNamespaces: the user namespace, then the network.
  std::vector<int> Namespaces() const { return {user_, net_}; }
  // A TCP connection to `address` ("127.0.0.1:PORT") inside, blocking, with Nagle's rule
  // off; an error when none opens within `limit`.
  Result<int> Dial(const std::string& address, Duration limit) const;

 private:
  PrivateNet(int user, int net) : user_(user), net_(net) {}
  int user_, net_;
};

}  // namespace base
