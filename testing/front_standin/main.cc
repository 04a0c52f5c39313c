// front_standin: a front as nodes meet it, a server that passes TCP connections through
// unchanged to one address, so the node's TLS handshake still ends at the controller.
// It listens on 127.0.0.1, prints its port as the first line of output, then "conn <n>"
// for every connection it accepts, and serves until killed (tests kill it to make a front
// fail).
//
//   -to 127.0.0.1:8443   the address every connection is passed to
//   -other-ca            instead, answer TLS itself with a certificate of a throw-away CA:
//                        a front that leads to some other network's server
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "base/flag.h"
#include "base/http/dial.h"
#include "base/http/handler.h"
#include "base/http/server.h"
#include "testing/standin/authority.h"

namespace {

std::mutex outMu;
void say(const std::string& line) {
  std::lock_guard lock(outMu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Copies both ways; an end in one direction is passed on as a half close, and the splice
// ends when both directions have ended or either fails.
void splice(int a, int b) {
  char buf[64 * 1024];
  bool open[2] = {true, true};  // a->b, b->a
  const int from[2] = {a, b}, to[2] = {b, a};
  while (open[0] || open[1]) {
    pollfd fds[2] = {{open[0] ? a : -1, POLLIN, 0}, {open[1] ? b : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) return;
    for (int i = 0; i < 2; i++) {
      if (!open[i] || fds[i].revents == 0) continue;
      ssize_t n = ::recv(from[i], buf, sizeof buf, 0);
      if (n < 0) return;
      if (n == 0) {
        ::shutdown(to[i], SHUT_WR);
        open[i] = false;
        continue;
      }
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::send(to[i], buf + done, size_t(n - done), MSG_NOSIGNAL);
        if (w <= 0) return;
        done += w;
      }
    }
  }
}

int listenLoopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  base::flag::FlagSet fs("front_standin", base::flag::ErrorPolicy::kExitOnError);
  auto& to = fs.String("to", "", "address every connection is passed to");
  auto& otherCA = fs.Bool("other-ca", false, "answer TLS with a certificate of a throw-away CA");
  (void)fs.Parse(std::vector<std::string>(argv + 1, argv + argc));

  if (otherCA) {
    auto auth = standin::NewAuthority("other network");
    if (!auth) {
      std::fprintf(stderr, "%s\n", auth.error().message().c_str());
      return 1;
    }
    base::http::Server srv([](base::http::ResponseWriter& w, base::http::Request&) { w.WriteHeader(200); },
                           base::http::ServerOptions{.tls = auth->tls});
    if (!srv.Listen("127.0.0.1:0")) return 1;
    say(std::to_string(srv.port()));
    for (;;) ::pause();
  }
  if (to.empty()) {
    std::fprintf(stderr, "front_standin: -to or -other-ca is needed\n");
    return 2;
  }
  uint16_t port = 0;
  int ln = listenLoopback(port);
  if (ln < 0) return 1;
  say(std::to_string(port));
  for (int n = 1;; n++) {
    int c = ::accept4(ln, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    say("conn " + std::to_string(n));
    std::thread([c, target = to] {
      auto up = base::http::DialTCP(base::Background(), target, base::kSecond * 10, {});
      if (up) {
        splice(c, *up);
        ::close(*up);
      }
      ::close(c);
    }).detach();
  }
}
