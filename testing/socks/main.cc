// socks_standin: a SOCKS5 proxy (RFC 1928, CONNECT by domain name) that answers as
// scripted, for the answers a real Tor cannot give without a Tor network. It listens on
// 127.0.0.1, prints its port as the first line of output and serves until killed.
//
//   -method N          the method byte of the greeting answer (0: no authentication;
//                      2 asks for a password, which a client without one must refuse)
//   -codes H=N,...     the reply code for CONNECTs to host H (default 0, success)
//   -bound T           the bound-address type of a reply: 1 (IPv4), 3 (a name of
//                      -bound-len bytes) or 4 (IPv6)
//   -relay ADDR        where a successful CONNECT is relayed, whatever it named
//   -log FILE          each CONNECT's "host:port" is appended as a line
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/flag.h"
#include "base/http/dial.h"

namespace {

struct Script {
  int method = 0;
  std::map<std::string, int> codes;
  int bound = 1;
  int boundLen = 4;
  std::string relay;
  std::string log;
};

std::mutex logMu;

bool readFull(int fd, unsigned char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::recv(fd, buf + done, n - done, 0);
    if (got <= 0) return false;
    done += size_t(got);
  }
  return true;
}

bool sendAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Copies bytes both ways until either side closes.
void pump(int a, int b) {
  char buf[64 * 1024];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) return;
    for (int i = 0; i < 2; i++) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (!sendAll(fds[1 - i].fd, std::string(buf, size_t(n)))) return;
    }
  }
}

void serve(int c, const Script& s) {
  unsigned char head[4];
  if (!readFull(c, head, 2) || head[0] != 5) return;
  std::vector<unsigned char> methods(head[1]);
  if (!methods.empty() && !readFull(c, methods.data(), methods.size())) return;
  if (!sendAll(c, std::string{'\x05', char(s.method)}) || s.method != 0) return;

  if (!readFull(c, head, 4) || head[0] != 5 || head[1] != 1 || head[3] != 3) return;
  unsigned char len = 0;
  if (!readFull(c, &len, 1)) return;
  std::string host(len, '\0');
  unsigned char port[2];
  if (!readFull(c, reinterpret_cast<unsigned char*>(host.data()), len) || !readFull(c, port, 2)) return;
  const std::string target = host + ":" + std::to_string(port[0] << 8 | port[1]);
  if (!s.log.empty()) {
    std::lock_guard lock(logMu);
    if (FILE* f = std::fopen(s.log.c_str(), "a")) {
      std::fprintf(f, "%s\n", target.c_str());
      std::fclose(f);
    }
  }
  auto code = s.codes.find(host);
  int reply = code == s.codes.end() ? 0 : code->second;
  int upstream = -1;
  if (reply == 0) {
    auto fd = base::http::DialTCP(base::Background(), s.relay, base::kSecond * 5, base::Duration());
    if (fd) upstream = *fd;
    else reply = 5;  // connection refused
  }
  std::string answer{'\x05', char(reply), '\x00', char(s.bound)};
  if (s.bound == 1) answer += std::string(6, '\0');
  if (s.bound == 4) answer += std::string(18, '\0');
  if (s.bound == 3) answer += char(s.boundLen) + std::string(size_t(s.boundLen), 'b') + std::string(2, '\0');
  if (sendAll(c, answer) && upstream >= 0) pump(c, upstream);
  if (upstream >= 0) ::close(upstream);
}

}  // namespace

int main(int argc, char** argv) {
  base::flag::FlagSet fs("socks_standin", base::flag::ErrorPolicy::kExitOnError);
  Script s;
  std::string codes;
  fs.IntVar(&s.method, "method", 0, "method byte of the greeting answer");
  fs.StringVar(&codes, "codes", "", "reply codes per host: `host=code,...`");
  fs.IntVar(&s.bound, "bound", 1, "bound-address type of a reply: 1, 3 or 4");
  fs.IntVar(&s.boundLen, "bound-len", 4, "length of a bound name (type 3)");
  fs.StringVar(&s.relay, "relay", "", "`address` a successful CONNECT is relayed to");
  fs.StringVar(&s.log, "log", "", "`file` that receives each CONNECT's target");
  (void)fs.Parse(std::vector<std::string>(argv + 1, argv + argc));
  for (size_t at = 0; at < codes.size();) {
    size_t end = codes.find(',', at);
    if (end == std::string::npos) end = codes.size();
    std::string entry = codes.substr(at, end - at);
    if (size_t eq = entry.find('='); eq != std::string::npos) s.codes[entry.substr(0, eq)] = std::stoi(entry.substr(eq + 1));
    at = end + 1;
  }

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
    std::fprintf(stderr, "socks_standin: cannot listen\n");
    return 1;
  }
  std::printf("%u\n", unsigned(ntohs(a.sin_port)));
  std::fflush(stdout);
  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::thread([c, &s] {
      serve(c, s);
      ::close(c);
    }).detach();
  }
}
