// hold_load: what a program built on the HTTP server holds while many callers are slow or
// hostile, on 127.0.0.1, with figures. Each run starts the program afresh (the client
// core, or with -target controller the mutual-TLS controller, whose callers show no
// certificate), waits for its first answer, and then:
//   -case heads:  -conns connections at once each send "GET /healthz HTTP/1.1", a Host
//                 line and "X-A: " followed by -bytes bytes, and stay open for -hold;
//   -case bodies: -conns connections at once each send the head of a chunked POST to
//                 -path and then one byte of its body every -every, for -hold.
// Meanwhile it asks the program's health route every 250 ms (each request within 5 s, 10 s
// for the controller's bootstrap client).
// Then the callers close their connections, and after -settle the program's memory is
// read again. Each run reports the program's peak resident memory (VmHWM), its resident
// memory once the callers have gone, its most threads, the health answers and what the
// callers were answered; the last line gives the medians of the runs. Bounded: every
// caller stops at the end of -hold, and so does the health check.
//
//   ninja -C build-bench hold_load && build-bench/tests/hold_load -case heads -conns 1000
//   build-bench/tests/hold_load -case bodies -conns 200 -path /api/chat
// -core and -garnock name other builds of the two programs, to compare them.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/flag.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/testing_helpers.h"
#include "base/http/tls_conn.h"
#include "base/proc.h"
#include "pki/enroll.h"
#include "testing/bench_rig/bench_rig.h"
#include "testing/standin/free_port.h"

namespace {

using Clock = std::chrono::steady_clock;

// The core's local API token, which lets the bodies reach the model routes' handlers.
constexpr std::string_view kToken = "hold-load-token";

// One "Name:   123 kB" (or plain number) figure of /proc/<pid>/status, or -1.
long statusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The program under load, started for one run.
struct Target {
  std::unique_ptr<base::fs::TempDir> dir;
  std::unique_ptr<base::proc::Process> proc;
  int port = 0;
  std::string caPEM;  // the controller's CA; empty for the plain core
  std::shared_ptr<base::http::Client> client;
  std::string healthURL;
};

base::Result<Target> start(const std::string& target, const std::string& core, const std::string& garnock) {
  Target t;
  t.dir = std::make_unique<base::fs::TempDir>();
  t.port = standin::FreePort();
  const std::string listen = "127.0.0.1:" + std::to_string(t.port);
  base::proc::Command cmd{.output = base::proc::Output::kNull};
  if (target == "core") {
    BASE_RETURN_IF_ERROR(base::fs::MkdirAll(t.dir->Path("data")));
    BASE_RETURN_IF_ERROR(base::fs::WriteAtomic(t.dir->Path("data/config.json"), "{\"local_api\":true}\n"));
    BASE_RETURN_IF_ERROR(base::fs::WriteAtomic(t.dir->Path("data/local-api.token"), std::string(kToken) + "\n"));
    cmd.path = core;
    cmd.args = {"-data", t.dir->Path("data"), "-listen", listen, "-no-browser"};
    cmd.extraEnv = {"HOME=" + t.dir->path(), "XDG_CONFIG_HOME=" + t.dir->Path("config")};
  } else {
    BASE_RETURN_IF_ERROR(base::fs::WriteAtomic(t.dir->Path("cat.json"), "[]"));
    cmd.path = garnock;
    cmd.args = {"controller",    "-catalog", "cat.json", "-tls-dir", "tls", "-join-tokens", "operator=TOKEN",
                "-listen", listen};
    cmd.dir = t.dir->path();
  }
  auto proc = base::proc::Start(cmd);
  if (!proc) return proc.error();
  t.proc = std::move(*proc);
  const auto giveUp = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < giveUp) {
    if (target == "core") {
      if (!t.client) {
        t.client = std::make_shared<base::http::Client>(base::http::ClientOptions{.timeout = base::kSecond * 5});
        t.healthURL = "http://" + listen + "/healthz";
      }
    } else if (!t.client) {
      auto pem = base::fs::ReadFile(t.dir->Path("tls/ca.pem"));
      if (pem) {
        t.caPEM = *pem;
        auto c = pki::BootstrapClient(t.caPEM);
        if (!c) return c.error();
        t.client = *c;
        t.healthURL = "https://" + listen + "/v1/replica/status";
      }
    }
    if (t.client) {
      auto r = t.client->Get(base::Background(), t.healthURL);
      if (r) {
        (void)r->ReadAll(1 << 20);
        return t;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return base::Error("the program did not answer within 30 s");
}

// One caller's connection, plain or TLS.
class Caller {
 public:
  bool Open(int port, const std::string& caPEM) {
    raw_ = std::make_unique<base::http::testing::RawConn>(uint16_t(port));
    if (!raw_->ok()) return false;
    timeval tv{10, 0};
    setsockopt(raw_->fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (caPEM.empty()) return true;
    auto cfg = pki::BootstrapConfig(caPEM);
    if (!cfg) return false;
    auto c = base::http::TLSConn::Client(base::Background(), ::dup(raw_->fd()), *cfg);
    if (!c) return false;
    tls_ = std::move(*c);
    tls_->SetWriteDeadline(base::kSecond * 10);
    return true;
  }
  bool Send(std::string_view s) {
    if (tls_) return bool(tls_->WriteAll(s));
    while (!s.empty()) {
      ssize_t n = ::send(raw_->fd(), s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(size_t(n));
    }
    return true;
  }
  // Reads what comes within `wait` into answer(); false once the connection has ended.
  bool Read(std::chrono::milliseconds wait) {
    char buf[4096];
    if (tls_) {
      tls_->SetReadDeadline(base::Duration::From(wait));
      auto n = tls_->Read(buf, sizeof buf);
      if (n) answer_.append(buf, std::min(*n, kKept - std::min(kKept, answer_.size())));
      return n || n.error().is(base::http::ErrTimeout);
    }
    pollfd p{raw_->fd(), POLLIN, 0};
    if (::poll(&p, 1, int(wait.count())) <= 0) return true;
    ssize_t n = ::recv(raw_->fd(), buf, sizeof buf, 0);
    if (n > 0) answer_.append(buf, std::min(size_t(n), kKept - std::min(kKept, answer_.size())));
    return n > 0;
  }
  // "431", "503", ... from the answer's status line; "none" without one.
  std::string Status() const {
    return answer_.rfind("HTTP/1.", 0) == 0 && answer_.size() >= 12 ? answer_.substr(9, 3) : "none";
  }
  void Close() {
    if (tls_) tls_->Close();
    tls_.reset();
    raw_.reset();
  }

 private:
  static constexpr size_t kKept = 256;
  std::unique_ptr<base::http::testing::RawConn> raw_;
  std::unique_ptr<base::http::TLSConn> tls_;
  std::string answer_;
};

struct Run {
  double startMiB = -1, peakMiB = -1, afterMiB = -1;
  long startThreads = -1, mostThreads = -1;
  int asked = 0, answered = 0;
  double slowestMs = 0;
  std::map<std::string, int> statuses;
};

Run runOnce(const Target& t, const std::string& kind, int conns, size_t bytes, const std::string& path,
            std::chrono::milliseconds hold, std::chrono::milliseconds every, std::chrono::milliseconds settle) {
  Run r;
  const pid_t pid = t.proc->pid();
  r.startMiB = double(statusField(pid, "VmRSS")) / 1024;
  r.startThreads = statusField(pid, "Threads");
  r.mostThreads = r.startThreads;

  const std::string host = "Host: 127.0.0.1:" + std::to_string(t.port) + "\r\n";
  const std::string head =
      kind == "heads" ? "GET /healthz HTTP/1.1\r\n" + host + "X-A: " + std::string(bytes, 'a')
                      : "POST " + path + " HTTP/1.1\r\n" + host + "Authorization: Bearer " + std::string(kToken) +
                            "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  const auto until = Clock::now() + hold;
  std::mutex mu;
  std::vector<std::thread> callers;
  for (int i = 0; i < conns; i++) {
    callers.emplace_back([&] {
      Caller c;
      std::string status = "refused";
      if (c.Open(t.port, t.caPEM)) {
        bool open = c.Send(head);
        while (open && Clock::now() < until) {
          open = c.Read(kind == "heads" ? std::chrono::milliseconds(100) : every);
          if (open && kind == "bodies" && Clock::now() < until) open = c.Send("1\r\n{\r\n");
        }
        // Held open even after the server's end of it has closed, as a hostile caller would.
        std::this_thread::sleep_until(until);
        status = c.Status();
        c.Close();
      }
      std::lock_guard lock(mu);
      r.statuses[status]++;
    });
  }
  std::thread health([&] {
    while (Clock::now() < until) {
      const auto asked = Clock::now();
      auto resp = t.client->Get(base::Background(), t.healthURL);
      const bool ok = resp && resp->status() > 0 && resp->ReadAll(1 << 20);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
      std::lock_guard lock(mu);
      r.asked++;
      r.answered += ok;
      r.slowestMs = std::max(r.slowestMs, ms);
      std::this_thread::sleep_until(asked + std::chrono::milliseconds(250));
    }
  });
  while (Clock::now() < until) {
    r.mostThreads = std::max(r.mostThreads, statusField(pid, "Threads"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (auto& c : callers) c.join();
  health.join();
  r.peakMiB = double(statusField(pid, "VmHWM")) / 1024;
  std::this_thread::sleep_for(settle);
  r.afterMiB = double(statusField(pid, "VmRSS")) / 1024;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchrig::Install();
  base::flag::FlagSet fs("hold_load", base::flag::ErrorPolicy::kExitOnError);
  auto& kind = fs.String("case", "heads", "heads or bodies");
  auto& target = fs.String("target", "core", "core (the client's page server) or controller (mutual TLS)");
  auto& conns = fs.Int("conns", 1000, "callers at once");
  auto& bytes = fs.Int("bytes", 1'100'000, "bytes of the one field of each head (heads)");
  auto& path = fs.String("path", "/api/chat", "the route each body is sent to (bodies)");
  auto& hold = fs.Duration("hold", base::kSecond * 10, "how long the callers keep their connections");
  auto& every = fs.Duration("every", base::kSecond, "the pause between the bytes of each body (bodies)");
  auto& settle = fs.Duration("settle", base::kSecond * 3, "the wait after the callers closed, before memory is read");
  auto& runs = fs.Int("runs", 5, "runs, each on a fresh program");
  auto& core = fs.String("core", CORE_PATH, "the client core program");
  auto& garnock = fs.String("garnock", GARNOCK_PATH, "the garnock program");
  (void)fs.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if ((kind != "heads" && kind != "bodies") || (target != "core" && target != "controller")) {
    std::fprintf(stderr, "hold_load: -case is heads or bodies, -target core or controller\n");
    return 2;
  }
  const auto ms = [](base::Duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d.chrono());
  };

  std::vector<double> peak, after, threads;
  bool allAnswered = true;
  for (int i = 0; i < runs; i++) {
    auto t = start(target, core, garnock);
    if (!t) {
      std::fprintf(stderr, "hold_load: %s\n", t.error().message().c_str());
      return 1;
    }
    Run r = runOnce(*t, kind, conns, size_t(bytes), path, ms(hold), ms(every), ms(settle));
    std::string statuses;
    for (const auto& [s, n] : r.statuses) statuses += " " + s + " x" + std::to_string(n);
    std::printf("run %d: peak %.1f MiB (%.1f at start), %.1f MiB after; threads %ld at start, %ld at most; "
                "health %d of %d answered, slowest %.0f ms; callers:%s\n",
                i + 1, r.peakMiB, r.startMiB, r.afterMiB, r.startThreads, r.mostThreads, r.answered, r.asked,
                r.slowestMs, statuses.c_str());
    std::fflush(stdout);
    peak.push_back(r.peakMiB);
    after.push_back(r.afterMiB);
    threads.push_back(double(r.mostThreads));
    allAnswered = allAnswered && r.asked > 0 && r.answered == r.asked;
    (void)t->proc->Kill(SIGTERM);
    (void)t->proc->Wait();
  }
  std::printf("%s %s, %d callers, %d runs: median peak %.1f MiB, after %.1f MiB, most threads %.0f; "
              "health answered throughout: %s\n",
              kind.c_str(), target.c_str(), int(conns), int(runs), median(peak), median(after), median(threads),
              allAnswered ? "yes" : "no");
  return 0;
}
