// A streamed 256-token chat from the real llama-server on the tiny model, read through the
// model proxy's Unix socket beside the same chat read from llama-server directly: time to
// the last piece and the median gap between pieces. Both sides are read by the same small
// HTTP/1.1 reader, so only the road differs.
//
//   cmake -S . -B build -G Ninja -DTEMBRA_BENCH=ON
//   cmake --build build --target cell_proxy_bench
//   build/agent/tools/cell_proxy_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent/tools/cell_proxy.h"
#include "base/fs.h"
#include "testing/test_model/real_llama.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr const char* kBody =
    R"({"model":"tiny","messages":[{"role":"user","content":"tell a story"}],"stream":true,)"
    R"("max_tokens":256,"ignore_eos":true,"temperature":0})";

struct Rig {
  Rig() {
    testmodel::QuietThreads();
    auto s = testmodel::StartServer(testmodel::TestModel(), {"-c", "1024", "-np", "1"});
    if (!s) std::abort();
    llama = std::move(*s);
    agent::CellProxy p{.BaseURL = llama.url + "/v1"};
    auto served = p.serve(dir.Path("model"), "tiny", 0, 0);
    if (!served) std::abort();
    proxy = std::move(*served);
  }
  ~Rig() { proxy.stop(); }
  base::fs::TempDir dir;
  testmodel::Server llama;
  agent::CellProxy::Served proxy;
};

Rig& rig() {
  static Rig r;
  return r;
}

int dialTCP(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? fd : -1;
}

int dialUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? fd : -1;
}

// Posts the chat on `fd` and reads the stream to its end: the time to the last piece and
// the gaps between the arrivals of its "data:" lines.
bool chat(int fd, double& lastMS, std::vector<double>& gapsUS) {
  const std::string body = kBody;
  const std::string req = "POST /v1/chat/completions HTTP/1.1\r\nHost: cell\r\nContent-Type: application/json\r\n"
                          "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const auto start = clock_type::now();
  if (::write(fd, req.data(), req.size()) != ssize_t(req.size())) return false;
  std::string got;
  char buf[16 << 10];
  size_t seen = 0;
  int pieces = 0;
  clock_type::time_point last = start;
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    const auto at = clock_type::now();
    got.append(buf, size_t(n));
    for (size_t p; (p = got.find("data: ", seen)) != std::string::npos; seen = p + 6) {
      if (pieces++ > 0) gapsUS.push_back(std::chrono::duration<double, std::micro>(at - last).count());
      last = at;
    }
  }
  ::close(fd);
  lastMS = std::chrono::duration<double, std::milli>(last - start).count();
  return pieces > 100 && got.find("[DONE]") != std::string::npos;
}

void run(benchmark::State& state, bool viaProxy) {
  Rig& r = rig();
  std::vector<double> last, gaps;
  for (auto _ : state) {
    int fd = viaProxy ? dialUnix(r.dir.Path("model") + "/model.sock") : dialTCP(r.llama.port);
    double ms = 0;
    if (fd < 0 || !chat(fd, ms, gaps)) {
      state.SkipWithError("the chat did not stream");
      return;
    }
    last.push_back(ms);
  }
  std::sort(gaps.begin(), gaps.end());
  std::sort(last.begin(), last.end());
  state.counters["last_piece_ms"] = last[last.size() / 2];
  state.counters["median_gap_us"] = gaps.empty() ? 0 : gaps[gaps.size() / 2];
}

void BM_Chat256Direct(benchmark::State& state) { run(state, false); }
void BM_Chat256ThroughProxySocket(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_Chat256Direct)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Chat256ThroughProxySocket)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
