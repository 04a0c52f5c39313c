/*
 * Finds computers that use the same API key on the local network, by UDP broadcast, and remembers
 * the URL of each. Run blocks until its context ends: a ticker thread sends the beacon from
 * MarshalBeacon while the calling thread reads datagrams and passes them to HandlePacket. That
 * accepts only beacons of the same group hash and builds the URL from the sender's address, taking
 * just the port and name from the packet. The `peers` table is shared with callers of Peers under
 * `mu`, and stale entries are dropped when either side uses it.
 */
#include "client/hive/lan_discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"

namespace client {
namespace {

// The text of a sender that may be a peer: dotted for IPv4 (also when written IPv6-mapped),
// RFC 5952 for IPv6; nothing for loopback, unspecified or unreadable addresses.
struct peerAddr {
  std::string text;
  bool v4 = false;
};

std::optional<peerAddr> parsePeerAddr(std::string_view raw) {
  const std::string s(base::TrimSpace(raw));
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) != 1) {
    if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      std::memcpy(&v4, &v6.s6_addr[12], 4);
    } else {
      if (IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_UNSPECIFIED(&v6)) return std::nullopt;
      char buf[INET6_ADDRSTRLEN];
      if (!::inet_ntop(AF_INET6, &v6, buf, sizeof buf)) return std::nullopt;
      return peerAddr{buf, false};
    }
  }
  const uint32_t host = ntohl(v4.s_addr);
  if ((host >> 24) == 127 || host == 0) return std::nullopt;
  char buf[INET_ADDRSTRLEN];
  if (!::inet_ntop(AF_INET, &v4, buf, sizeof buf)) return std::nullopt;
  return peerAddr{buf, true};
}

}  // namespace

nlohmann::ordered_json lanBeacon::ToJSON() const {
  nlohmann::ordered_json j;
  j["p"] = P;
  j["g"] = G;
  j["m"] = M;
  j["port"] = Port;
  return j;
}

void lanBeacon::ReadJSON(const base::json::Reader& r) {
  r.get("p", P);
  r.get("g", G);
  r.get("m", M);
  r.get("port", Port);
}

nlohmann::ordered_json LANPeer::ToJSON() const {
  nlohmann::ordered_json j;
  j["machine"] = Machine;
  j["url"] = URL;
  j["port"] = Port;
  j["last_seen"] = LastSeen;
  return j;
}

// Trimming lets a key pasted with stray spaces give the same group. The label keeps the result
// different from a plain hash of the key, and half of the digest is kept. An empty key gives an
// empty group, which turns off both sending and accepting.
std::string lanGroupHash(std::string_view apiKey) {
  const std::string_view key = base::TrimSpace(apiKey);
  if (key.empty()) return "";
  std::string data(kLANGroupLabel);
  data.append(key);
  return base::HexEncode(base::crypto::SHA256(data).substr(0, 16));
}

std::string lanBeaconAddr() {
  const char* v = std::getenv(kLANBeaconAddrEnv);
  in_addr a{};
  // Only a literal IPv4 address overrides the broadcast address; a host name or IPv6 text falls
  // back to it.
  if (v && ::inet_pton(AF_INET, std::string(base::TrimSpace(v)).c_str(), &a) == 1) {
    char buf[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &a, buf, sizeof buf)) return buf;
  }
  return "255.255.255.255";
}

std::shared_ptr<LANDiscovery> NewLANDiscovery(std::string_view machine, std::string_view apiKey, int port) {
  return std::make_shared<LANDiscovery>(std::string(base::TrimSpace(machine)), lanGroupHash(apiKey), port);
}

std::string LANDiscovery::MarshalBeacon() const {
  if (group.empty() || port <= 0 || machine.empty()) return "";
  return base::json::Canonical(lanBeacon{.P = kLANProtocol, .G = group, .M = machine, .Port = port}.ToJSON());
}

bool LANDiscovery::HandlePacket(std::string_view data, std::string_view sender, base::Time now) {
  if (group.empty() || data.empty() || data.size() > kLANMaxBeacon) return false;
  lanBeacon b;
  if (!base::json::Decode(data, b)) return false;
  if (b.P != kLANProtocol || b.G != group) return false;
  if (b.Port < 1 || b.Port > 65535) return false;
  const std::string name(base::TrimSpace(b.M));
  // A broadcast also reaches its own sender, and the name is what filters it out. Computers of one
  // group therefore need different names to see each other.
  if (name.empty() || name == machine) return false;
  const auto addr = parsePeerAddr(sender);
  if (!addr) return false;
  const std::string url = addr->v4 ? fmt::format("http://{}:{}", addr->text, b.Port)
                                   : fmt::format("http://[{}]:{}", addr->text, b.Port);
  std::lock_guard lock(mu);
  pruneLocked(now);
  // Keyed by URL: a repeated beacon refreshes its entry, while the same machine on another port
  // adds a second one.
  peers[url] = LANPeer{.Machine = name, .URL = url, .Port = static_cast<int>(b.Port), .LastSeen = now};
  return true;
}

// The caller must hold `mu`. An entry exactly `ttl` old stays, as the comparison is strict.
void LANDiscovery::pruneLocked(base::Time now) {
  const base::Time oldest = now - ttl;
  std::erase_if(peers, [&](const auto& p) { return p.second.LastSeen.Before(oldest); });
}

std::vector<LANPeer> LANDiscovery::Peers(base::Time now) {
  std::vector<LANPeer> out;
  {
    std::lock_guard lock(mu);
    pruneLocked(now);
    for (const auto& [url, p] : peers) out.push_back(p);
  }
  std::sort(out.begin(), out.end(), [](const LANPeer& a, const LANPeer& b) {
    return a.Machine != b.Machine ? a.Machine < b.Machine : a.URL < b.URL;
  });
  return out;
}

void LANDiscovery::Run(const base::Context& ctx, int udpPort) {
  if (udpPort <= 0) udpPort = kLANBeaconPort;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  const int on = 1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(udpPort));
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  // Without SO_BROADCAST the system refuses to send to a broadcast address. If the port is taken,
  // Run ends here and nothing is announced or heard.
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return;
  }
  // The closer: a blocked read is woken through the event, not by closing the socket
  // under it, which on Linux would not wake it.
  // The event is shared with the callback, which may still be running on the thread
  // that ended the context when this one is done.
  auto wake = std::shared_ptr<int>(new int(::eventfd(0, EFD_CLOEXEC)), [](int* e) {
    if (*e >= 0) ::close(*e);
    delete e;
  });
  if (*wake < 0) {
    ::close(fd);
    return;
  }
  // A context of its own lets stop() end the ticker even when the read loop fails while the
  // caller's context is still live.
  auto [runCtx, stop] = base::WithCancel(ctx);
  base::DoneCallback closer = runCtx.OnDone([wake] {
    const uint64_t one = 1;
    (void)!::write(*wake, &one, sizeof one);
  });

  std::thread ticker([this, fd, runCtx = runCtx, udpPort] {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(udpPort));
    (void)::inet_pton(AF_INET, lanBeaconAddr().c_str(), &to.sin_addr);
    const std::string beacon = MarshalBeacon();
    // The first beacon goes out at once, before the first wait.
    do {
      if (!beacon.empty()) {
        (void)::sendto(fd, beacon.data(), beacon.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to);
      }
    } while (!clock->Sleep(runCtx, kLANBeaconEvery));
  });

  char buf[kLANReadBuffer];
  for (;;) {
    pollfd fds[2] = {{.fd = fd, .events = POLLIN, .revents = 0}, {.fd = *wake, .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The wake event is checked before the data, so steady traffic cannot hold up the stop.
    if (fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
    if ((fds[0].revents & POLLIN) == 0) continue;
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fromLen < sizeof from || from.sin_family != AF_INET) continue;
    char addr[INET_ADDRSTRLEN];
    if (!::inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr)) continue;
    (void)HandlePacket(std::string_view(buf, static_cast<size_t>(n)), addr, clock->Now());
  }
  // The order matters: stop() ends the ticker's sleep, the join waits until it no longer uses
  // `fd`, and only then is the socket closed.
  stop();
  ticker.join();
  closer.reset();
  ::close(fd);
}

}  // namespace client
