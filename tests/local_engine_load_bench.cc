// How fast the engines we start generate on a quiet and on a busy machine: tokens per
// second of 256-token answers (greedy, ignore_eos) on the tiny model, measured end to end,
// from the client's engine (through LocalRunner::Do, with the threads it measured itself;
// and the same engine straight, to show the runner's own share) and from the node's engine
// under `garnock serve` (straight to the engine), beside llama-server started by hand at
// -t 1, -t 2 and -t <physical cores> with the passive wait, at the context of each of the
// two engines. The sides take turns in fifteen rounds of four answers each; BM_Idle runs
// first, then BM_Loaded with one busy process per logical processor beside all of them
// (this program started again with "--spin", stopped at the end). Each ratio is the median,
// over the rounds, of a side's figure over the best hand-started figure at its context in
// that same round (with the lowest and highest round beside it), and the 1-minute load
// average beside that: a pair measured seconds apart shares the machine's mood, which two
// medians over a minute do not, so a 5% difference stands out of a shared machine's noise.
//
// No OMP_WAIT_POLICY or LLAMA_ARG_THREADS is set in this process: the client and the node
// give their engines what they choose, and only the hand-started servers are given theirs.
//
//   cmake -S . -B build-bench -G Ninja -DTEMBRA_BENCH=ON -DTEMBRA_LLAMA_BIN=$PWD/build/llama/bin
//   ninja -C build-bench local_engine_load_bench garnock
//   build-bench/tests/local_engine_load_bench
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/fs.h"
#include "base/http/client.h"
#include "client/engines/local_runner.h"
#include "garnock_program.h"
#include "llamacpp/launch_policy.h"
#include "testing/bench_rig/bench_rig.h"
#include "testing/bench_rounds/rounds.h"
#include "testing/standin/free_port.h"
#include "testing/test_model/real_llama.h"

namespace {

constexpr int kTokens = 256;
constexpr int kRounds = 15;
// Answers of one side in one round, back to back: one answer of the tiny model lasts about
// a tenth of a second, which a busy machine's scheduler alone moves by a third.
constexpr int kAnswers = 4;
const std::string kChat = R"({"model":"tiny","stream":true,"temperature":0,"ignore_eos":true,"max_tokens":)" +
                          std::to_string(kTokens) + R"(,"messages":[{"role":"user","content":"hi"}]})";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "local_engine_load_bench: %s\n", what.c_str());
  std::exit(1);
}

template <typename Body>
void drain(Body& body) {
  char buf[8192];
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    if (!n) die("reading an answer: " + n.error().message());
    if (*n == 0) return;
  }
}

double tpsOf(double ms) { return ms > 0 ? kAnswers * kTokens * 1000.0 / ms : -1; }

// A llama-server started by hand as a person would, with the passive wait.
struct HandServer {
  std::unique_ptr<base::proc::Process> process;
  std::string url;

  HandServer(int threads, int ctx) {
    const int port = standin::FreePort();
    url = "http://127.0.0.1:" + std::to_string(port);
    base::proc::Command cmd{.path = testmodel::LlamaProgram("llama-server"),
                            .args = {"-m", testmodel::TestModel(), "--host", "127.0.0.1", "--port",
                                     std::to_string(port), "-c", std::to_string(ctx), "--no-webui", "-t",
                                     std::to_string(threads), "--poll", "0"},
                            .extraEnv = {"OMP_WAIT_POLICY=passive"},
                            .output = base::proc::Output::kNull};
    cmd.parentDeathSignal = SIGKILL;
    auto p = base::proc::Start(cmd);
    if (!p) die("llama-server: " + p.error().message());
    process = std::move(*p);
    if (auto ok = testmodel::WaitHealthy(url, process.get()); !ok) die(ok.error().message());
  }
};

struct Rig {
  base::fs::TempDir tmp;
  client::LocalRunner runner;
  client::LocalModel model{.Name = "tiny", .File = testmodel::TestModel()};
  base::http::Client http;
  std::unique_ptr<garnocktest::program> controller, node;
  std::string nodeEngine;
  int nodePort = 0;
  // By hand at the context of the client's engine, and at the node's, whose catalog entry
  // names none and so runs with "-c 4096": a larger context alone slows the tiny model.
  std::vector<std::pair<std::string, std::unique_ptr<HandServer>>> hand, nodeHand;

  Rig() {
    // The client: its data folder holds the build's server, as an installed build does.
    runner.Dir = tmp.Path("client");
    if (!base::fs::MkdirAll(tmp.Path("client/llama/cpu")) ||
        ::symlink(testmodel::LlamaProgram("llama-server").c_str(), tmp.Path("client/llama/cpu/llama-server").c_str()) !=
            0) {
      die("placing the client's engine");
    }
    auto p = runner.ensure(base::Background(), {}, false, model);
    if (!p) die("client engine: " + p.error().message());
    const int ctx = (*p)->ctx;
    std::fprintf(stderr, "client engine: -t %d -tb %d (measured on this machine)\n", (*p)->threads, (*p)->batch);
    runner.release(*p);

    // The node: a controller that places the tiny model on it, on the processor.
    if (!base::fs::WriteAtomic(tmp.Path("cat.json"),
                               R"([{"name":"tiny","file":")" + testmodel::TestModel() +
                                   R"(","vram_gib":0,"cpu_ok":true,"replicas":1}])",
                               0644)) {
      die("catalog");
    }
    controller = std::make_unique<garnocktest::program>(
        tmp.path(), std::vector<std::string>{"controller", "-catalog", "cat.json", "-listen", "127.0.0.1:0"});
    const std::string addr = controller->field("controller listening", "addr");
    if (addr.empty()) die("controller: " + controller->output());
    const int port = standin::NodePortWithFreeEngine();
    node = std::make_unique<garnocktest::program>(
        tmp.path(), std::vector<std::string>{"serve", "-engine", "cpu=" + testmodel::LlamaBin(), "-ref-model",
                                             testmodel::TestModel(), "-controller", "http://" + addr, "-key",
                                             "node.key", "-port", std::to_string(port)});
    if (!node->await("INFO model benchmark model=tiny")) die("node: " + node->output());
    nodeEngine = "http://127.0.0.1:" + std::to_string(port + 1000) + testmodel::EngineEnvOn(port + 1000, "LLAMA_ARG_API_PREFIX");
    nodePort = port;
    std::fprintf(stderr, "node engine: threads=%s batch=%s (measured on this machine, within half of it)\n",
                 node->field("engine threads measured", "threads").c_str(),
                 node->field("engine threads measured", "batch").c_str());

    const int cores = llamacpp::PhysicalCores();
    constexpr int kNodeCtx = 4096;
    for (int t : {1, 2, cores}) {
      if (t == 2 && cores <= 2) continue;
      hand.emplace_back("hand_t" + std::to_string(t), std::make_unique<HandServer>(t, ctx));
      if (ctx != kNodeCtx) {
        nodeHand.emplace_back("hand4096_t" + std::to_string(t), std::make_unique<HandServer>(t, kNodeCtx));
      }
    }
  }

  ~Rig() {
    if (node) {
      node->signal(SIGINT);
      (void)node->wait();
    }
  }

  // Straight to an engine; one the client or the node started takes its key.
  double direct(const std::string& url, const std::string& key = "") {
    return tpsOf(benchrounds::msOf([&] {
      for (int i = 0; i < kAnswers; ++i) {
        base::http::ClientRequest req{.method = "POST", .url = url + "/v1/chat/completions", .body = kChat};
        req.header.Set("Content-Type", "application/json");
        if (!key.empty()) req.header.Set("Authorization", "Bearer " + key);
        auto resp = http.Do(base::Background(), std::move(req));
        if (!resp) die(url + ": " + resp.error().message());
        drain(*resp);
      }
    }));
  }

  std::pair<std::string, std::string> clientEngine() {
    auto p = runner.ensure(base::Background(), {}, false, model);
    if (!p) die("client engine: " + p.error().message());
    runner.release(*p);
    return {(*p)->base, (*p)->key};
  }

  double client() {
    return tpsOf(benchrounds::msOf([&] {
      for (int i = 0; i < kAnswers; ++i) {
        auto answer = runner.Do(base::Background(), "/v1/chat/completions", kChat, model);
        if (!answer) die("client: " + answer.error().message());
        drain(*answer);
      }
    }));
  }

  std::vector<benchrounds::Side> sides() {
    std::vector<benchrounds::Side> out = {{"client_tps", [this] { return client(); }},
                                          {"clientdirect_tps", [this] {
                                             auto [url, key] = clientEngine();
                                             return direct(url, key);
                                           }},
                                          {"node_tps", [this] { return direct(nodeEngine, testmodel::EngineKeyOn(nodePort + 1000)); }}};
    for (auto* group : {&hand, &nodeHand}) {
      for (auto& [name, server] : *group) {
        out.push_back({name + "_tps", [this, url = server->url] { return direct(url); }});
      }
    }
    return out;
  }

  // One unmeasured answer from every side, then a start through the runner, which waits for
  // any measurement of threads that a slow answer began.
  void settle() {
    for (const auto& s : sides()) (void)s.measure();
    auto p = runner.ensure(base::Background(), {}, false, model);
    if (!p) die("client engine: " + p.error().message());
    runner.release(*p);
  }

  void measure(benchmark::State& state, const char* phase) {
    settle();
    benchrounds::Rounds r(kRounds);
    r.run(sides());
    auto bestOf = [&](const auto& group) {
      double best = 0;
      for (auto& [name, server] : group) best = std::max(best, r.of(name + "_tps").median);
      return best;
    };
    const double best = bestOf(hand);
    const double nodeBest = nodeHand.empty() ? best : bestOf(nodeHand);
    // Each round's side over the best hand-started server of that round.
    auto pairedRatio = [&](const std::string& side, const auto& group) {
      const auto& ours = r.values(side);
      for (size_t i = 0; i < ours.size(); ++i) {
        double roundBest = 0;
        for (auto& [name, server] : group) {
          const auto& v = r.values(name + "_tps");
          if (i < v.size()) roundBest = std::max(roundBest, v[i]);
        }
        if (roundBest > 0) r.add(side + "_ratio", ours[i] / roundBest);
      }
      return r.of(side + "_ratio");
    };
    const auto clientRatio = pairedRatio("client_tps", hand);
    const auto nodeRatio = pairedRatio("node_tps", nodeHand.empty() ? hand : nodeHand);
    state.counters["client_ratio"] = clientRatio.median;
    state.counters["node_ratio"] = nodeRatio.median;
    state.counters["client_threads"] = runner.KeptThreads("tiny").gen;
    state.counters["client_batch"] = runner.KeptThreads("tiny").batch;
    r.report(state);
    std::fprintf(stderr,
                 "%s: client %.0f (its engine straight %.0f), best by hand %.0f, ratio %.3f (%.3f..%.3f); node %.0f, "
                 "best by hand at its context %.0f, ratio %.3f (%.3f..%.3f); tokens/s; load %.1f\n",
                 phase, r.of("client_tps").median, r.of("clientdirect_tps").median, best, clientRatio.median,
                 clientRatio.lo, clientRatio.hi, r.of("node_tps").median, nodeBest, nodeRatio.median, nodeRatio.lo,
                 nodeRatio.hi, benchrounds::loadAverage());
  }
};

Rig& rig() {
  static Rig& r = benchrig::Keep(new Rig());
  return r;
}

// One busy process per logical processor while it lives.
struct Load {
  std::vector<std::unique_ptr<base::proc::Process>> spinners;
  Load() {
    for (int i = 0; i < llamacpp::LogicalCPUs(); ++i) {
      base::proc::Command cmd{.path = "/proc/self/exe", .args = {"--spin"}, .output = base::proc::Output::kNull};
      cmd.parentDeathSignal = SIGKILL;
      auto p = base::proc::Start(cmd);
      if (!p) die("spinner: " + p.error().message());
      spinners.push_back(std::move(*p));
    }
  }
  ~Load() {
    for (auto& s : spinners) {
      (void)s->Kill(SIGKILL);
      (void)s->Wait();
    }
  }
};

void BM_Idle(benchmark::State& state) {
  for (auto _ : state) rig().measure(state, "idle");
}
BENCHMARK(BM_Idle)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_Loaded(benchmark::State& state) {
  Rig& r = rig();
  Load load;
  for (auto _ : state) r.measure(state, "loaded");
}
BENCHMARK(BM_Loaded)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--spin") {
    volatile unsigned long n = 0;
    for (;;) n = n + 1;
  }
  benchrig::Install();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  benchrig::Release();
  return 0;
}
