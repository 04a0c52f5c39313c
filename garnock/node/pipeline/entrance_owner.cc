/*
 * Tells whether a loopback connection comes from the node's own user by turning both socket ends
 * into text and looking up the far end's user id; a failure at any step counts as no.
 */
#include "garnock/node/pipeline/entrance_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "base/net/socket_owner.h"

namespace garnock {
namespace {

// "ip:port" of an IPv4 end, or none.
std::optional<std::string> endText(const sockaddr_in& sa) {
  // An IPv6 address is cut short to fit, but its family still arrives and is turned down here.
  if (sa.sin_family != AF_INET) return std::nullopt;
  char ip[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip) == nullptr) return std::nullopt;
  return std::string(ip) + ":" + std::to_string(ntohs(sa.sin_port));
}

}  // namespace

bool fromOwnUser(int fd) {
  sockaddr_in ours{}, theirs{};
  socklen_t a = sizeof ours, b = sizeof theirs;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &a) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &b) != 0) {
    return false;
  }
  auto o = endText(ours), t = endText(theirs);
  if (!o || !t) return false;
  auto uid = base::net::ReadPeerUID(*o, *t);
  return uid && *uid == ::geteuid();
}

}  // namespace garnock
