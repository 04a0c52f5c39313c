// libFuzzer target for the SOCKS5 replies of the Tor proxy: any bytes from the proxy end
// the handshake with a connection or an error, never a crash or a read past what the
// proxy sent. A handshake that succeeds took exactly the two replies, and the bytes after
// them are still there for the tunnelled connection.
//
// Input: the proxy's bytes, as sent after our greeting and our connect request.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/platform/tor.h"

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

namespace {

// How many bytes a well-formed pair of replies takes from the start of `in`; 0 when it is
// not one.
size_t repliesLength(std::string_view in) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(in[i]); };
  if (in.size() < 6 || at(0) != 5 || at(1) != 0 || at(2) != 5 || at(3) != 0) return 0;
  size_t n = 0;
  switch (at(5)) {
    case 1: n = 6 + 6; break;
    case 4: n = 6 + 18; break;
    case 3:
      if (in.size() < 7) return 0;
      n = 7 + size_t(at(6)) + 2;
      break;
    default: return 0;
  }
  return n <= in.size() ? n : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  size_t sent = 0;
  while (sent < in.size()) {
    ssize_t n = ::send(fds[1], in.data() + sent, in.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    sent += size_t(n);
  }
  ::shutdown(fds[1], SHUT_WR);
  auto ok = client::socksHandshake(fds[0], "gatewayxyz.onion", "443");
  const size_t want = repliesLength(in);
  if (bool(ok) != (want != 0)) std::abort();
  if (ok) {
    std::string rest;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fds[0], buf, sizeof buf, 0)) > 0;) rest.append(buf, size_t(n));
    if (rest != in.substr(want)) std::abort();
  }
  ::close(fds[0]);
  ::close(fds[1]);
  return 0;
}
