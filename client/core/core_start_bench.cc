// How long the client core takes from its start to its first "/healthz" answer, and how
// much memory it holds once idle. Each run starts the built program as a child on a port
// of its own and asks for "/healthz" until it answers 200; the figures are the medians of
// many runs. "Fresh" starts on an empty data folder (the first start: settings and key
// are made); "Again" starts on the folder a first run left.
//
//   cmake -S . -B build-bench -G Ninja -DTEMBRA_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   ninja -C build-bench core_start_bench && build-bench/client/core/core_start_bench
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/http/testing_helpers.h"
#include "base/proc.h"
#include "testing/standin/free_port.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRuns = 30;
// Long enough for the start's background work to settle before memory is read.
constexpr auto kIdleAfter = std::chrono::seconds(2);
constexpr auto kGiveUp = std::chrono::seconds(10);

// The status of one "GET /healthz", or 0 when nothing answered.
int healthz(int port) {
  base::http::testing::RawConn c{uint16_t(port)};
  if (!c.ok()) return 0;
  c.Send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n");
  std::string answer = c.ReadAll();
  return answer.size() >= 12 ? std::atoi(answer.substr(9, 3).c_str()) : 0;
}

// One "Name:   123 kB" figure of /proc/<pid>/status, or -1.
long statusKiB(pid_t pid, const std::string& name) {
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

struct Run {
  double firstAnswerMs = -1;
  double residentMiB = -1;
  // The part of it that is the program's own (heap, stacks, written data), as against
  // pages of code and read-only data mapped from the program and its libraries, which
  // grows with the code whatever the program does.
  double anonymousMiB = -1;
};

// One start on `data` (in an isolated home) to its first answer, then its idle memory.
Run startOnce(const std::string& home, const std::string& data, bool measureMemory) {
  Run r;
  const int port = standin::FreePort();
  base::proc::Command cmd{.path = CORE_PATH,
                          .args = {"-data", data, "-listen", "127.0.0.1:" + std::to_string(port), "-no-browser"}};
  cmd.extraEnv = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config"};
  cmd.output = base::proc::Output::kNull;
  const auto start = Clock::now();
  auto proc = base::proc::Start(cmd);
  if (!proc) return r;
  while (Clock::now() - start < kGiveUp) {
    if (healthz(port) == 200) {
      r.firstAnswerMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (r.firstAnswerMs >= 0 && measureMemory) {
    std::this_thread::sleep_for(kIdleAfter);
    r.residentMiB = double(statusKiB((*proc)->pid(), "VmRSS")) / 1024;
    r.anonymousMiB = double(statusKiB((*proc)->pid(), "RssAnon")) / 1024;
  }
  (void)(*proc)->Kill(SIGTERM);
  (void)(*proc)->Wait();
  return r;
}

void measure(benchmark::State& state, bool fresh) {
  for (auto _ : state) {
    base::fs::TempDir home;
    std::vector<double> ms, mib, anonMiB;
    int failed = 0;
    if (!fresh) (void)startOnce(home.path(), home.Path("data"), false);  // leaves the folder
    for (int i = 0; i < kRuns; i++) {
      std::string data = fresh ? home.Path("data-" + std::to_string(i)) : home.Path("data");
      // Memory is read on a few runs only: each costs the idle wait.
      Run r = startOnce(home.path(), data, i % 10 == 0);
      if (r.firstAnswerMs < 0) {
        failed++;
        continue;
      }
      ms.push_back(r.firstAnswerMs);
      if (r.residentMiB >= 0) mib.push_back(r.residentMiB);
      if (r.anonymousMiB >= 0) anonMiB.push_back(r.anonymousMiB);
    }
    state.counters["first_answer_ms"] = median(ms);
    state.counters["slowest_ms"] = ms.empty() ? -1 : *std::max_element(ms.begin(), ms.end());
    state.counters["idle_MiB"] = median(mib);
    state.counters["idle_anon_MiB"] = median(anonMiB);
    state.counters["failed"] = failed;
  }
}

void BM_CoreStart_Fresh(benchmark::State& s) { measure(s, true); }
void BM_CoreStart_Again(benchmark::State& s) { measure(s, false); }

BENCHMARK(BM_CoreStart_Fresh)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_CoreStart_Again)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
