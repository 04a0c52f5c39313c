// One step of the task loop beside the command it runs: the model (the gateway stand-in,
// answering at once) asks for a `shell` call of `true`, the runner writes its intent, runs
// it in the process cell, snapshots the workspace into the folder store and writes the tool
// record. Beside it, `sh -c true` alone. A task of 20 such steps runs per round, and the
// step's time is the median gap between one step's tool record and the next one's (the
// runner's hook marks them), so the start and its first snapshot are left out. The stages
// between the hook's marks are kept too: the model call, its record, the intent record, the
// command, and the snapshot with the tool record after it.
// Two workspaces: an empty one and one of 10,000 files (100 MiB) that the steps leave
// unchanged. The sides take turns over seven rounds.
//
//   cmake -S . -B build-bench -G Ninja -DTEMBRA_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   ninja -C build-bench step_bench && build-bench/agent/loop/step_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/cell/process_cell.h"
#include "agent/loop/chat_model.h"
#include "agent/loop/runner.h"
#include "agent/store/file_store.h"
#include "agent/store/keyring.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/proc.h"
#include "testing/bench_rounds/rounds.h"
#include "testing/gateway/gateway.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

const base::Context kCtx = base::Background();
constexpr int kRounds = 7;
constexpr int kSteps = 20;

std::string noise(size_t n, uint64_t seed) {
  std::string out(n, '\0');
  uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, 8);
  }
  return out;
}

json answer(const json& message, const std::string& finish) {
  return {{"choices", {{{"message", message}, {"finish_reason", finish}}}},
          {"usage", {{"prompt_tokens", 9}, {"completion_tokens", 1}, {"total_tokens", 10}}}};
}

struct Standin {
  standin::gateway::Gateway gateway;
  base::http::Server srv{gateway.handler()};
  std::string url;
  Standin() {
    if (!srv.Listen("127.0.0.1:0")) std::abort();
    url = "http://127.0.0.1:" + std::to_string(srv.port());
  }
  ~Standin() { (void)srv.Shutdown(base::kSecond); }
  bool script(const json& body) {
    base::http::Client http;
    json s = {{"path", "/v1/chat/completions"}, {"status", 200}, {"body", body.dump()}, {"count", 1}};
    auto r = http.Post(kCtx, url + "/standin/script", "application/json", s.dump());
    return r && r->status() == 200;
  }
};

// Medians in ms of one step and of its stages, each from one hook mark to the next.
struct StepTimes {
  double step = -1;
  std::map<std::string, double> stages;
};

// The stage that ends at each hook mark, and the mark it starts from.
const std::map<std::string, std::pair<std::string, std::string>> kStages = {
    {"answered", {"model_call", "tool-recorded"}},
    {"recorded", {"model_record", "answered"}},
    {"intent", {"intent_record", "recorded"}},
    {"executed", {"exec", "intent"}},
    {"tool-recorded", {"after_exec", "executed"}},
};

// The workspace's snapshots go to `disk`, shared by every round on that workspace; the
// journal is the task `id`'s own, in the store at `storeDir`.
StepTimes task(Standin& model, const std::string& workspace, agent::Disk disk, const std::string& storeDir,
               const std::string& id) {
  StepTimes out;
  for (int i = 1; i <= kSteps; i++) {
    json call = {{"id", "c" + std::to_string(i)},
                 {"type", "function"},
                 {"function", {{"name", "shell"}, {"arguments", R"({"command":"true"})"}}}};
    if (!model.script(answer({{"role", "assistant"}, {"content", ""}, {"tool_calls", {call}}}, "tool_calls"))) {
      return out;
    }
  }
  if (!model.script(answer({{"role", "assistant"}, {"content", "done"}}, "stop"))) return out;
  auto store = agent::NewFileStore(storeDir);
  auto keys = agent::NewKeyring(std::string(32, '\x05'), id);
  if (!store || !keys) return out;
  auto journal = agent::OpenJournal(kCtx, *store, *keys, id);
  if (!journal) return out;
  auto chat = std::make_shared<agent::ChatModel>();
  chat->BaseURL = model.url + "/v1/";
  chat->Key = "k";
  chat->Tries = 1;
  agent::Runner r;
  r.Journal = &*journal;
  r.Disk = std::make_shared<agent::Disk>(std::move(disk));
  r.Cell = std::make_shared<agent::ProcessCell>(workspace);
  r.Model = chat;
  r.Manifest = {.name = "t", .model = "m1", .task = "run true"};
  r.Holder = "bench";
  std::vector<double> steps;
  std::map<std::string, std::vector<double>> stages;
  std::map<std::string, Clock::time_point> last;
  bool started = false;
  r.Hook = [&](std::string_view point) -> base::Result<void> {
    const auto now = Clock::now();
    auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    const std::string p(point);
    if (p == "started") started = true;
    if (auto st = kStages.find(p); started && st != kStages.end()) {
      if (auto from = last.find(st->second.second); from != last.end()) {
        stages[st->second.first].push_back(ms(now - from->second));
      }
    }
    if (p == "tool-recorded" && last.contains(p)) steps.push_back(ms(now - last[p]));
    last[p] = now;
    return {};
  };
  auto res = r.Run(kCtx);
  if (!res || res->Status != "done" || int(stages["after_exec"].size()) != kSteps) return out;
  out.step = benchrounds::figure(steps).median;
  for (const auto& [name, v] : stages) out.stages[name] = benchrounds::figure(v).median;
  return out;
}

struct Fixture {
  base::fs::TempDir dir;
  std::string empty = dir.Path("empty");
  std::string full = dir.Path("full");  // 10,000 files of 10 KiB in 100 folders
  Fixture() {
    (void)base::fs::MkdirAll(empty);
    for (int i = 0; i < 10'000; ++i) {
      std::string folder = full + "/d" + std::to_string(i % 100);
      if (i < 100) (void)base::fs::MkdirAll(folder);
      // Plain writes: the fixture needs no flush to disk, and 10,000 of them are slow.
      std::ofstream(folder + "/f" + std::to_string(i), std::ios::binary) << noise(10 << 10, uint64_t(i));
    }
  }
};

void BM_Step_vs_ShTrue(benchmark::State& state) {
  Fixture f;
  Standin model;
  int run = 0;
  // The step side gives one value per stage besides the step; those are added by hand.
  std::map<std::string, std::vector<double>> parts;
  // One snapshot store and keyring per workspace for all rounds, so that the snapshot at a
  // task's start finds every chunk stored; a journal of its own for each round's task.
  std::map<std::string, std::shared_ptr<agent::Store>> diskStores;
  auto step = [&](const std::string& name, const std::string& ws) {
    auto& ds = diskStores[name];
    if (!ds) ds = *agent::NewFileStore(f.dir.Path("disk-" + name));
    static auto diskKeys = *agent::NewKeyring(std::string(32, '\x06'), "bench-disk");
    StepTimes t = task(model, ws, agent::Disk(ds, diskKeys, ws), f.dir.Path("journal-" + name),
                       "bench-" + std::to_string(run++));
    if (t.step < 0) return -1.0;
    for (const auto& [stage, ms] : t.stages) parts[name + "_" + stage + "_ms"].push_back(ms);
    return t.step;
  };
  for (auto _ : state) {
    benchrounds::Rounds rounds(kRounds);
    rounds.run({
        {"empty_step_ms", [&] { return step("empty", f.empty); }},
        {"sh_true_ms",
         [&] {
           // As many runs as a task has steps, so each side's figure is a median of as many.
           std::vector<double> ms;
           for (int i = 0; i < kSteps; i++) {
             ms.push_back(benchrounds::msOf([] {
               (void)base::proc::Run(kCtx, {.path = "sh", .args = {"-c", "true"}, .output = base::proc::Output::kNull});
             }));
           }
           return benchrounds::figure(ms).median;
         }},
        {"files10k_step_ms", [&] { return step("files10k", f.full); }},
    });
    for (const auto& [name, v] : parts) {
      for (double x : v) rounds.add(name, x);
    }
    const auto& sh = rounds.values("sh_true_ms");
    for (const char* side : {"empty", "files10k"}) {
      const auto& st = rounds.values(std::string(side) + "_step_ms");
      for (size_t i = 0; i < std::min(sh.size(), st.size()); i++) rounds.add(std::string(side) + "_added_ms", st[i] - sh[i]);
    }
    rounds.report(state);
  }
}
BENCHMARK(BM_Step_vs_ShTrue)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
