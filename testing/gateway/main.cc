// gateway_standin: the stand-in platform gateway as a program. It listens on 127.0.0.1,
// prints the port on its first line of output and serves until it is killed.
//
//   -tls -ca-out FILE   HTTPS under a fresh authority whose certificate goes to FILE
//   -mode garbage       no TLS at all: every connection gets a line of plain text and is
//                       closed, so a client's handshake fails on a malformed record
//   -mode stall         accepts connections and never says a word, so a client's
//                       handshake runs into its time-out
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/flag.h"
#include "base/fs.h"
#include "base/http/server.h"
#include "testing/gateway/gateway.h"

namespace {

int die(const std::string& why) {
  std::fprintf(stderr, "gateway_standin: %s\n", why.c_str());
  return 1;
}

// The raw modes: a TCP listener that answers each connection without TLS.
int rawMode(const std::string& mode, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return die("cannot listen");
  }
  std::printf("%u\n", unsigned(ntohs(a.sin_port)));
  std::fflush(stdout);
  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::thread([c, mode] {
      char buf[4096];
      if (mode == "garbage") {
        (void)::recv(c, buf, sizeof buf, 0);
        const char text[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
        (void)::send(c, text, sizeof text - 1, MSG_NOSIGNAL);
      } else {
        while (::recv(c, buf, sizeof buf, 0) > 0) {
        }
      }
      ::close(c);
    }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  base::flag::FlagSet fs("gateway_standin", base::flag::ErrorPolicy::kExitOnError);
  auto& port = fs.Int("port", 0, "port on 127.0.0.1 (0: any free one)");
  auto& tls = fs.Bool("tls", false, "serve HTTPS under a fresh authority");
  auto& caOut = fs.String("ca-out", "", "`file` that receives the authority's certificate (PEM)");
  auto& mode = fs.String("mode", "serve", "serve, garbage or stall");
  (void)fs.Parse(std::vector<std::string>(argv + 1, argv + argc));

  if (mode == "garbage" || mode == "stall") return rawMode(mode, int(port));
  if (mode != "serve") return die("unknown mode " + std::string(mode));

  base::http::ServerOptions options;
  std::string caPEM;
  if (tls) {
    auto auth = standin::gateway::NewAuthority();
    if (!auth) return die(auth.error().message());
    caPEM = auth->caPEM;
    options.tls = std::move(auth->tls);
    if (!caOut.empty()) {
      if (auto ok = base::fs::WriteAtomic(caOut, caPEM); !ok) return die(ok.error().message());
    }
  }
  standin::gateway::Gateway gateway(caPEM);
  base::http::Server srv(gateway.handler(), std::move(options));
  if (auto ok = srv.Listen("127.0.0.1:" + std::to_string(port)); !ok) return die(ok.error().message());
  std::printf("%u\n", unsigned(srv.port()));
  std::fflush(stdout);
  for (;;) pause();
}
