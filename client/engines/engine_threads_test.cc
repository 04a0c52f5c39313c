#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/test_support/engine_test_rig.h"
#include "client/test_support/scoped_env.h"
#include "llamacpp/launch_policy.h"

namespace client {
namespace {
namespace threadstest {

using ::testing::HasSubstr;
using testing::engineRig;

const std::string kChat = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})";

// The build's benchmark beside the server, playing a machine whose generation runs fastest
// on `gen` threads and its prompt work on `batch`.
void placeBench(engineRig& rig, int gen, int batch) {
  const std::string dir = rig.tmp.Path("llama/cpu");
  if (!base::fs::Exists(dir + "/llama-bench")) {
    ASSERT_EQ(::symlink(LLAMA_TOOLS_STANDIN, (dir + "/llama-bench").c_str()), 0);
  }
  ASSERT_TRUE(base::fs::WriteAtomic(
      dir + "/standin.json",
      fmt::format(R"({{"tg": 50, "tg_threads": {{"{}": 400}}, "pp_threads": {{"{}": 5000}}}})", gen, batch), 0644));
  (void)base::fs::Remove(dir + "/llama-bench.args");
  (void)base::fs::Remove(dir + "/llama-bench.runs");
}

bool benchRan(engineRig& rig) { return base::fs::Exists(rig.tmp.Path("llama/cpu/llama-bench.args")); }

std::string threadArgs(int gen, int batch) {
  return " -t " + std::to_string(gen) + " -tb " + std::to_string(batch) + " --poll 0 --cors-origins ";
}

nlohmann::json speedFile(engineRig& rig) {
  rig.runner.FlushSpeeds();
  return nlohmann::json::parse(base::fs::ReadFile(rig.tmp.Path("local-speed.json")).value_or("null"), nullptr, false);
}

void answer(LocalRunner& runner, const LocalModel& m) {
  auto a = runner.Do(base::Background(), "/v1/chat/completions", kChat, m);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(a->ReadAll());
}

// Polls what a background step leaves behind, for at most 30 seconds.
template <typename F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Machines of one, two and many cores, each with a benchmark that generates fastest on
// `gen` threads and reads a prompt fastest on `batch`: the generation is measured at the
// counts up to the physical cores, the prompt at the generation's best and at the cores.
TEST(EngineThreads, AModelIsMeasuredOnceOnThisMachineAndStartsWithTheFastestCount) {
  struct row {
    const char* cores;
    int physical, gen, batch;
    std::string genCounts, promptCounts;
  } rows[] = {
      {"1", 1, 1, 1, "1", "1"},
      {"2", 2, 2, 2, "1,2", "2"},
      {"8,16", 8, 2, 8, "1,2,4,8", "2,8"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string("TEMBRA_CORES=") + r.cores);
    testing::ScopedEnv cores("TEMBRA_CORES", r.cores);
    engineRig rig;
    placeBench(rig, r.gen, r.batch);
    const LocalModel m = rig.model("m", 4096);
    auto p = rig.runner.ensure(base::Background(), {}, false, m);
    ASSERT_TRUE(p) << p.error().message() << "\n" << rig.log();
    rig.runner.release(*p);
    EXPECT_THAT(rig.log(), HasSubstr(" --alias m" + threadArgs(r.gen, r.batch)));
    EXPECT_THAT(rig.log(), HasSubstr("llama_server_standin: OMP_WAIT_POLICY=passive\n"));
    EXPECT_THAT(*base::fs::ReadFile(rig.tmp.Path("llama/cpu/llama-bench.runs")),
                HasSubstr(" -p 0 -n 16 -r 2 -t " + r.genCounts + " -o json --poll 0\n" + "-m " + m.File +
                          " -p 64 -n 0 -r 2 -t " + r.promptCounts + " "));
    EXPECT_EQ(rig.runner.KeptThreads("m"), (llamacpp::Threads{r.gen, r.batch}));
    const nlohmann::json kept = speedFile(rig)["/threads"]["m"];
    EXPECT_EQ(kept["threads"], r.gen) << kept.dump();
    EXPECT_EQ(kept["batch"], r.batch) << kept.dump();
    EXPECT_EQ(kept["machine"], llamacpp::MachineName());
    EXPECT_EQ(kept["engine"], rig.tmp.Path("llama/cpu/llama-server"));

    // An embedding engine does prompt work alone, on the physical cores.
    placeBench(rig, r.gen, r.batch);
    auto e = rig.runner.ensure(base::Background(), {}, true, m);
    ASSERT_TRUE(e) << e.error().message();
    rig.runner.release(*e);
    EXPECT_THAT(rig.log(), HasSubstr(" -ub 4096" + threadArgs(r.physical, r.physical)));
    EXPECT_FALSE(benchRan(rig));

    // The next run of the client takes the kept count without measuring.
    rig.runner.Stop();
    {
      LocalRunner again;
      again.Dir = rig.tmp.path();
      auto q = again.ensure(base::Background(), {}, false, m);
      ASSERT_TRUE(q) << q.error().message();
      again.release(*q);
      EXPECT_FALSE(benchRan(rig));
      EXPECT_EQ(again.KeptThreads("m"), (llamacpp::Threads{r.gen, r.batch}));
    }

    // Measured on another machine: measured again here.
    nlohmann::json file = speedFile(rig);
    file["/threads"]["m"]["machine"] = "Another CPU, 64 cores, 128 logical";
    ASSERT_TRUE(base::fs::WriteAtomic(rig.tmp.Path("local-speed.json"), file.dump(), 0644));
    placeBench(rig, 1, 1);
    LocalRunner moved;
    moved.Dir = rig.tmp.path();
    auto q = moved.ensure(base::Background(), {}, false, m);
    ASSERT_TRUE(q) << q.error().message();
    moved.release(*q);
    EXPECT_TRUE(benchRan(rig));
    EXPECT_EQ(moved.KeptThreads("m"), (llamacpp::Threads{1, 1}));
  }
}

TEST(EngineThreads, ABuildWithoutItsBenchmarkRunsOnThePhysicalCores) {
  testing::ScopedEnv machine("TEMBRA_CORES", "3,6");
  engineRig rig;
  const LocalModel m = rig.model("m", 4096);
  auto p = rig.runner.ensure(base::Background(), {}, false, m);
  ASSERT_TRUE(p) << p.error().message();
  rig.runner.release(*p);
  EXPECT_THAT(rig.log(), HasSubstr(" --alias m" + threadArgs(3, 3)));
  EXPECT_EQ(rig.runner.KeptThreads("m"), llamacpp::Threads{});
}

// The machine gets busy under a running engine: its answers at the kept count fall to a
// fifth, the benchmark now runs one thread fastest, and the engine is started again with
// one between answers.
TEST(EngineThreads, ASlowAnswerMeasuresAgainAndRestartsTheIdleEngine) {
  testing::ScopedEnv machine("TEMBRA_CORES", "4,8");
  engineRig rig;
  const int cores = 4;
  placeBench(rig, 2, cores);
  const std::string speeds = rig.tmp.Path("speeds.json");
  ASSERT_TRUE(base::fs::WriteAtomic(speeds, R"({"1": 80, "2": 100})", 0644));
  const LocalModel m = rig.model("m", 4096, R"({"tps_file": ")" + speeds + R"("})");
  answer(rig.runner, m);
  answer(rig.runner, m);
  EXPECT_EQ(speedFile(rig)["/threads"]["m"]["tps"], 100) << "the best answer at the kept count";

  ASSERT_TRUE(base::fs::WriteAtomic(speeds, R"({"1": 80, "2": 60})", 0644));
  placeBench(rig, 1, 1);
  answer(rig.runner, m);
  EXPECT_EQ(rig.runner.Speed("m"), 60);
  EXPECT_FALSE(benchRan(rig)) << "slower, but not so slow that it is worth a measurement";

  ASSERT_TRUE(base::fs::WriteAtomic(speeds, R"({"1": 80, "2": 20})", 0644));
  answer(rig.runner, m);
  ASSERT_TRUE(eventually([&] { return rig.log().find(" --alias m" + threadArgs(1, 1)) != std::string::npos; }))
      << rig.log();
  ASSERT_TRUE(eventually([&] { return rig.runner.Loaded().size() == 1; }));
  EXPECT_EQ(rig.runner.KeptThreads("m"), (llamacpp::Threads{1, 1}));
  answer(rig.runner, m);
  EXPECT_EQ(rig.runner.Speed("m"), 80) << "the next answer comes from the restarted engine";
  EXPECT_EQ(speedFile(rig)["/threads"]["m"]["tps"], 80);
  EXPECT_EQ(rig.runner.Loaded().size(), 1u) << "the old engine is gone";

  // Slow again at once: measured again only after a pause, so a restless machine does not
  // restart the engine after every answer.
  ASSERT_TRUE(base::fs::WriteAtomic(speeds, R"({"1": 10, "2": 20})", 0644));
  placeBench(rig, 2, cores);
  answer(rig.runner, m);
  EXPECT_FALSE(benchRan(rig));
  const std::string log = rig.log();
  size_t starts = 0;
  for (size_t at = log.find(" start m on port "); at != std::string::npos; at = log.find(" start m on port ", at + 1)) {
    starts++;
  }
  EXPECT_EQ(starts, 2u) << log;
}

// A measurement on a busy machine takes seconds: the answers asked meanwhile run on the
// engine at its old count rather than wait for it.
TEST(EngineThreads, AnswersGoOnWhileTheEngineIsMeasuredAgain) {
  testing::ScopedEnv machine("TEMBRA_CORES", "4,8");
  engineRig rig;
  const int cores = 4;
  placeBench(rig, 2, cores);
  const std::string speeds = rig.tmp.Path("speeds.json");
  ASSERT_TRUE(base::fs::WriteAtomic(speeds, R"({"2": 100})", 0644));
  const LocalModel m = rig.model("m", 4096, R"({"tps_file": ")" + speeds + R"("})");
  answer(rig.runner, m);

  const std::string go = rig.tmp.Path("measured");
  const std::string dir = rig.tmp.Path("llama/cpu");
  ASSERT_TRUE(base::fs::Remove(dir + "/llama-bench.args"));
  ASSERT_TRUE(base::fs::WriteAtomic(
      dir + "/standin.json",
      R"({"tg": 50, "tg_threads": {"1": 400}, "pp_threads": {"1": 5000}, "hold_until": ")" + go + R"("})", 0644));
  ASSERT_TRUE(base::fs::WriteAtomic(speeds, R"({"2": 20})", 0644));
  answer(rig.runner, m);
  ASSERT_TRUE(eventually([&] { return benchRan(rig); })) << "the slow answer starts a measurement";
  answer(rig.runner, m);
  EXPECT_EQ(rig.runner.Speed("m"), 20) << "answered by the engine at its old count";
  EXPECT_THAT(rig.log(), ::testing::Not(HasSubstr(" --alias m" + threadArgs(1, 1))));

  ASSERT_TRUE(base::fs::WriteAtomic(go, "", 0644));
  ASSERT_TRUE(eventually([&] { return rig.log().find(" --alias m" + threadArgs(1, 1)) != std::string::npos; }))
      << rig.log();
  EXPECT_EQ(rig.runner.KeptThreads("m"), (llamacpp::Threads{1, 1}));
}

// A file of today's form reads as it did, and what is written beside the speeds leaves a
// reader that knows only the speeds reading the same speeds.
TEST(EngineThreads, TheSpeedFileKeepsItsFormForReadersOfTheSpeeds) {
  engineRig rig;
  placeBench(rig, 1, 1);
  ASSERT_TRUE(base::fs::WriteAtomic(rig.tmp.Path("local-speed.json"), "{\n  \"m\": 41.7,\n  \"n\": 12\n}", 0644));
  EXPECT_EQ(rig.runner.Speed("m"), 41.7);
  const LocalModel m = rig.model("m", 4096);
  auto p = rig.runner.ensure(base::Background(), {}, false, m);
  ASSERT_TRUE(p) << p.error().message();
  rig.runner.release(*p);
  const nlohmann::json file = speedFile(rig);
  ASSERT_TRUE(file.is_object()) << file.dump();
  std::map<std::string, double> numbers;
  for (const auto& [name, v] : file.items()) {
    if (v.is_number()) numbers[name] = v.get<double>();
  }
  EXPECT_EQ(numbers, (std::map<std::string, double>{{"m", 41.7}, {"n", 12}}));
  EXPECT_TRUE(file["/threads"].is_object());

  // Records that are not whole are passed over, and the model is measured again.
  for (const char* broken : {R"("/threads": 3)", R"("/threads": {"m": {"threads": "two"}})",
                             R"("/threads": {"m": {"threads": 0, "batch": 1, "machine": "x", "engine": "y"}})",
                             R"("/threads": {"m": {"threads": 1, "machine": "x", "engine": "y"}})"}) {
    ASSERT_TRUE(base::fs::WriteAtomic(rig.tmp.Path("local-speed.json"), std::string("{\"m\": 41.7, ") + broken + "}",
                                      0644));
    LocalRunner fresh;
    fresh.Dir = rig.tmp.path();
    EXPECT_EQ(fresh.Speed("m"), 41.7) << broken;
    EXPECT_EQ(fresh.KeptThreads("m"), llamacpp::Threads{}) << broken;
  }
}

}  // namespace threadstest
}  // namespace
}  // namespace client
