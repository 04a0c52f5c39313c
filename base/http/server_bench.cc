// Requests per second for a small JSON answer over keep-alive connections, from our
// server and from nginx serving the same bytes, plain and over TLS 1.3 (Ed25519
// certificate, X25519). The load comes from blocking clients on 127.0.0.1, one
// connection per thread; both servers have the same threads. nginx comes from
// `scripts/install-deps bench`; without it the benchmarks say so and stop.
//
//   cmake -S . -B build-bench -G Ninja -DTEMBRA_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   ninja -C build-bench server_bench && build-bench/base/http/server_bench
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/crypto/pem.h"
#include "base/encoding.h"
#include "base/http/server.h"
#include "base/http/testing_helpers.h"

extern char** environ;

namespace base::http {
namespace {

constexpr std::string_view kAnswer = "{\"ok\":true,\"count\":42,\"name\":\"tembra\"}\n";
constexpr int kServerThreads = 4;
constexpr int kConnections = 32;
constexpr int kRounds = 9;
constexpr auto kRound = std::chrono::milliseconds(1000);

uint16_t freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

struct Targets {
  testing::TestCA ca;
  testing::TestCert cert = ca.Issue("bench");
  std::unique_ptr<Server> plain, tls;
  uint16_t nginxPlain = 0, nginxTLS = 0;
  pid_t nginx = -1;
  std::filesystem::path dir;

  Targets() {
    Handler h = [](ResponseWriter& w, Request&) {
      w.header().Set("Content-Type", "application/json");
      (void)w.Write(kAnswer);
    };
    ServerOptions po;
    po.ioThreads = kServerThreads;
    plain = std::make_unique<Server>(h, po);
    (void)plain->Listen("127.0.0.1:0");
    ServerOptions to = po;
    TLSServerConfig tc;
    tc.certificate = [c = cert.tls] { return c; };
    tc.groups = {"X25519"};
    to.tls = tc;
    tls = std::make_unique<Server>(h, to);
    (void)tls->Listen("127.0.0.1:0");
    startNginx();
  }

  ~Targets() {
    if (nginx > 0) {
      kill(nginx, SIGTERM);
      waitpid(nginx, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  void startNginx() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tembra-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    std::ofstream(dir / "cert.pem") << crypto::PEMEncode("CERTIFICATE", cert.cert.der());
    std::string pkcs8 = *HexDecode("302e020100300506032b657004220420") + cert.key.substr(0, 32);
    std::ofstream(dir / "key.pem") << crypto::PEMEncode("PRIVATE KEY", pkcs8);
    nginxPlain = freePort();
    nginxTLS = freePort();
    std::string body(kAnswer.substr(0, kAnswer.size() - 1));
    std::ofstream(dir / "nginx.conf") << fmt::format(R"(
worker_processes {0};
daemon off;
pid {1}/nginx.pid;
error_log {1}/error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path {1}/body;
  proxy_temp_path {1}/proxy;
  fastcgi_temp_path {1}/fastcgi;
  uwsgi_temp_path {1}/uwsgi;
  scgi_temp_path {1}/scgi;
  server {{
    listen 127.0.0.1:{2};
    listen 127.0.0.1:{3} ssl;
    ssl_certificate {1}/cert.pem;
    ssl_certificate_key {1}/key.pem;
    ssl_protocols TLSv1.3;
    ssl_ecdh_curve X25519;
    ssl_session_tickets off;
    location / {{ default_type application/json; return 200 '{4}\n'; }}
  }}
}}
)",
                                                     kServerThreads, dir.string(), nginxPlain, nginxTLS, body);
    std::string conf = (dir / "nginx.conf").string(), prefix = dir.string();
    const char* argv[] = {"nginx", "-p", prefix.c_str(), "-c", conf.c_str(), nullptr};
    // Debian installs nginx in /usr/sbin, which an ordinary user's PATH may leave out.
    std::string path = std::string(getenv("PATH") ? getenv("PATH") : "") + ":/usr/sbin:/sbin";
    setenv("PATH", path.c_str(), 1);
    if (posix_spawnp(&nginx, "nginx", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      std::fprintf(stderr, "server_bench: cannot start nginx: %s\n", std::strerror(errno));
      nginx = -1;
      return;
    }
    for (int i = 0; i < 500; i++) {  // ready when it accepts
      testing::RawConn probe(nginxTLS);
      if (probe.ok()) return;
      if (waitpid(nginx, nullptr, WNOHANG) == nginx) break;  // it gave up (see its error.log)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream log(dir / "error.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "server_bench: nginx did not start:\n%s\n", text.c_str());
    kill(nginx, SIGTERM);
    waitpid(nginx, nullptr, 0);
    nginx = -1;
  }
};

Targets& targets() {
  static Targets t;  // destroyed at exit, which stops nginx
  return t;
}

// One keep-alive connection sending requests back to back.
class LoadConn {
 public:
  LoadConn(uint16_t port, bool tls) : raw_(port) {
    if (!tls) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set1_groups_list(ctx_, "X25519");
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, raw_.fd());
    if (SSL_connect(ssl_) != 1) ok_ = false;
  }
  ~LoadConn() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
  }
  bool ok() const { return raw_.ok() && ok_; }

  // One request and its whole answer; false on any failure.
  bool roundTrip() {
    static const std::string req = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";
    if (!send(req)) return false;
    for (;;) {
      size_t end = buf_.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t cl = buf_.find("Content-Length: ");
        if (cl == std::string::npos || cl > end) return false;
        size_t len = std::strtoul(buf_.c_str() + cl + 16, nullptr, 10);
        while (buf_.size() < end + 4 + len) {
          if (!fill()) return false;
        }
        buf_.erase(0, end + 4 + len);
        return true;
      }
      if (!fill()) return false;
    }
  }

 private:
  bool send(const std::string& s) {
    if (ssl_) return SSL_write(ssl_, s.data(), int(s.size())) == int(s.size());
    return ::send(raw_.fd(), s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size());
  }
  bool fill() {
    char tmp[16384];
    long n = ssl_ ? SSL_read(ssl_, tmp, sizeof tmp) : recv(raw_.fd(), tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, size_t(n));
    return true;
  }

  testing::RawConn raw_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ok_ = true;
  std::string buf_;
};

// Requests per second over kConnections connections for `run`.
double rate(uint16_t port, bool tls, std::chrono::milliseconds run, int64_t& failed) {
  std::atomic<int64_t> done{0}, bad{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kConnections; i++) {
    threads.emplace_back([&] {
      LoadConn c(port, tls);
      if (!c.ok()) {
        bad++;
        return;
      }
      int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!c.roundTrip()) {
          bad++;
          break;
        }
        n++;
      }
      done += n;
    });
  }
  auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(run);
  stop = true;
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  failed += bad.load();
  return double(done.load()) / secs;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Our server and nginx take turns in short rounds, so that a change in the machine's
// other load falls on both alike; the figures are medians over the rounds, the ratio
// the median of each round's ratio.
void sideBySide(benchmark::State& state, uint16_t ours, uint16_t nginx, bool tls) {
  for (auto _ : state) {
    if (targets().nginx <= 0) {
      state.SkipWithError("nginx did not start (scripts/install-deps bench installs it)");
      return;
    }
    std::vector<double> a, b, ratio;
    int64_t failed = 0;
    (void)rate(ours, tls, kRound / 3, failed);  // warms both up: threads, caches, sessions
    (void)rate(nginx, tls, kRound / 3, failed);
    for (int round = 0; round < kRounds; round++) {
      double x, y;
      if (round % 2 == 0) {
        x = rate(ours, tls, kRound, failed);
        y = rate(nginx, tls, kRound, failed);
      } else {
        y = rate(nginx, tls, kRound, failed);
        x = rate(ours, tls, kRound, failed);
      }
      a.push_back(x);
      b.push_back(y);
      ratio.push_back(y > 0 ? x / y : 0);
    }
    state.counters["tembra_req/s"] = median(a);
    state.counters["nginx_req/s"] = median(b);
    state.counters["ratio"] = median(ratio);
    state.counters["failed"] = double(failed);
  }
}

void BM_Plain(benchmark::State& s) { sideBySide(s, targets().plain->port(), targets().nginxPlain, false); }
void BM_TLS(benchmark::State& s) { sideBySide(s, targets().tls->port(), targets().nginxTLS, true); }

BENCHMARK(BM_Plain)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_TLS)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace base::http
