#include "agent/tools/private_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace agent {
namespace {

bool v4Private(const uint8_t a[4]) {
  return a[0] == 0 ||                                     // 0.0.0.0/8, "this network"
         a[0] == 10 ||                                    // RFC 1918
         a[0] == 127 ||                                   // loopback
         (a[0] == 100 && (a[1] & 0xC0) == 64) ||          // 100.64.0.0/10, shared address space
         (a[0] == 169 && a[1] == 254) ||                  // link-local
         (a[0] == 172 && (a[1] & 0xF0) == 16) ||          // RFC 1918
         (a[0] == 192 && a[1] == 168) ||                  // RFC 1918
         (a[0] >= 224 && a[0] <= 239) ||                  // multicast
         (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255);  // broadcast
}

bool v6Private(const uint8_t a[16]) {
  static const uint8_t zero[16] = {};
  if (std::memcmp(a, zero, 15) == 0 && (a[15] == 0 || a[15] == 1)) return true;  // unspecified, loopback
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(a, mapped, 12) == 0) return v4Private(a + 12);
  return (a[0] & 0xFE) == 0xFC ||                 // fc00::/7, unique-local
         (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) ||  // fe80::/10, link-local
         a[0] == 0xFF;                            // multicast
}

}  // namespace

bool isPrivateAddressRefusal(const base::Error& err) {
  return err.is(ErrPrivateAddress) || err.message().find(ErrPrivateAddress.message()) != std::string::npos;
}

base::Result<void> refusePrivateAddress(std::string_view ip, uint16_t) {
  std::string s(ip);
  uint8_t buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    if (v4Private(buf)) return ErrPrivateAddress;
    return {};
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    if (v6Private(buf)) return ErrPrivateAddress;
    return {};
  }
  // Not an address this check can place: not one to connect to.
  return ErrPrivateAddress;
}

base::Result<std::vector<std::string>> systemResolve(const base::Context&, std::string_view host) {
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  std::string h(host);
  int gai = getaddrinfo(h.c_str(), nullptr, &hints, &res);
  if (gai != 0) return base::Errorf("lookup {}: {}", h, gai_strerror(gai));
  std::vector<std::string> out;
  for (struct addrinfo* ai = res; ai; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr = ai->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                                                : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    if (inet_ntop(ai->ai_family, addr, text, sizeof text)) out.emplace_back(text);
  }
  freeaddrinfo(res);
  if (out.empty()) return base::Errorf("lookup {}: no address", h);
  return out;
}

base::http::DialFunc guardedDial(DialGuard guard) {
  if (!guard.resolve) guard.resolve = systemResolve;
  if (!guard.check) guard.check = refusePrivateAddress;
  return [g = std::move(guard)](const base::Context& ctx, std::string_view, std::string_view address) -> base::Result<int> {
    std::string host, port;
    if (!base::http::SplitHostPort(address, host, port)) return base::Errorf("dial tcp {}: missing port in address", address);
    int portNum = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || portNum > 65535) return base::Errorf("dial tcp {}: bad port", address);
      portNum = portNum * 10 + (c - '0');
    }
    if (portNum > 65535) return base::Errorf("dial tcp {}: bad port", address);
    auto ips = g.resolve(ctx, host);
    if (!ips) return ips.error();
    std::optional<base::Error> refused, failed;
    for (const auto& ip : *ips) {
      if (auto ok = g.check(ip, uint16_t(portNum)); !ok) {
        if (!refused) refused = ok.error();
        continue;
      }
      std::string at = ip.find(':') != std::string::npos ? fmt::format("[{}]:{}", ip, port) : fmt::format("{}:{}", ip, port);
      auto fd = base::http::DialTCP(ctx, at, g.connectTimeout, base::kSecond * 30);
      if (fd) return fd;
      failed = fd.error();
    }
    if (failed) return *failed;
    if (refused) return *refused;
    return base::Errorf("dial tcp {}: no address", address);
  };
}

}  // namespace agent
