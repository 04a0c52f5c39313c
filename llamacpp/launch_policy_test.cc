#include "llamacpp/launch_policy.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "testing/test_model/real_llama.h"

namespace llamacpp {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(Candidates, DoublingUpToTheCeiling) {
  struct Case {
    int ceiling;
    std::vector<int> want;
  } cases[] = {
      {0, {1}}, {1, {1}}, {2, {1, 2}}, {3, {1, 2, 3}}, {8, {1, 2, 4, 8}}, {15, {1, 2, 4, 8, 15}}, {64, {1, 2, 4, 8, 16, 32, 64}},
  };
  for (const auto& c : cases) EXPECT_THAT(Candidates(c.ceiling), ElementsAreArray(c.want)) << c.ceiling;
}

std::string record(int threads, int prompt, int gen, double tps) {
  return "{\"n_threads\":" + std::to_string(threads) + ",\"n_prompt\":" + std::to_string(prompt) +
         ",\"n_gen\":" + std::to_string(gen) + ",\"avg_ts\":" + std::to_string(tps) + "}";
}

TEST(ParseThreadBench, TheFewestThreadsWithinAFewPercentOfTheFastest) {
  struct Case {
    std::string name;
    std::string json;
    int best;
  } cases[] = {
      {"fastest wins", "[" + record(1, 0, 16, 90) + "," + record(2, 0, 16, 180) + "," + record(4, 0, 16, 120) + "]", 2},
      {"close to the fastest: fewer threads", "[" + record(1, 0, 16, 99) + "," + record(8, 0, 16, 100) + "]", 1},
      {"prompt records do not count", "[" + record(8, 512, 0, 9000) + "," + record(2, 0, 16, 50) + "," +
                                           record(8, 0, 16, 40) + "]", 2},
      {"order does not matter", "[" + record(8, 0, 16, 300) + "," + record(1, 0, 16, 30) + "]", 8},
  };
  for (const auto& c : cases) {
    auto m = parseThreadBench(c.json);
    ASSERT_TRUE(m) << c.name << ": " << m.error().message();
    EXPECT_EQ(m->best, c.best) << c.name;
  }
  auto m = parseThreadBench("[" + record(1, 0, 16, 90) + "," + record(2, 0, 16, 180) + "]");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->trials.size(), 2u);
  EXPECT_EQ(m->trials[1].threads, 2);
  EXPECT_DOUBLE_EQ(m->trials[1].tps, 180);

  struct Bad {
    std::string json, error;
  } bad[] = {
      {"not json", "llama-bench json: "},
      {"{}", "llama-bench json: not a list of results"},
      {"[]", "llama-bench measured no generation"},
      {"[" + record(4, 512, 0, 900) + "]", "llama-bench measured no generation"},
      {"[" + record(0, 0, 16, 900) + "," + record(2, 0, 16, 0) + "]", "llama-bench measured no generation"},
  };
  for (const auto& b : bad) {
    auto r = parseThreadBench(b.json);
    ASSERT_FALSE(r) << b.json;
    EXPECT_TRUE(r.error().message().starts_with(b.error)) << r.error().message();
  }
}

TEST(ThreadArgs, PollOnlyWhereTheProgramTakesIt) {
  const std::string server = testmodel::LlamaProgram("llama-server");
  const std::string rpc = testmodel::LlamaProgram("rpc-server");
  ASSERT_FALSE(server.empty() || rpc.empty());
  EXPECT_TRUE(TakesPoll(server));
  EXPECT_TRUE(TakesPoll(testmodel::LlamaProgram("llama-bench")));
  EXPECT_FALSE(TakesPoll(rpc));
  EXPECT_FALSE(TakesPoll("/nonexistent/llama-server"));
  EXPECT_THAT(ServerArgs(server, {.gen = 2, .batch = 8}), ElementsAre("-t", "2", "-tb", "8", "--poll", "0"));
  EXPECT_THAT(ServerArgs(server, {}), ElementsAre("-t", "1", "-tb", "1", "--poll", "0")) << "never below one";
  EXPECT_THAT(ThreadArgs(rpc, 3), ElementsAre("-t", "3"));
  EXPECT_THAT(WaitEnv(), ElementsAre("OMP_WAIT_POLICY=passive"));

  // A new build at the same path is asked again.
  base::fs::TempDir tmp;
  const std::string program = tmp.Path("llama-server");
  ASSERT_TRUE(base::fs::WriteAtomic(program, "#!/bin/sh\necho '-t N'\n", 0755));
  EXPECT_FALSE(TakesPoll(program));
  ASSERT_TRUE(base::fs::WriteAtomic(program, "#!/bin/sh\necho '-t N --poll <0...100> (default: 50)'\n", 0755));
  EXPECT_TRUE(TakesPoll(program));
}

TEST(Cores, PhysicalWithinLogical) {
  const int logical = LogicalCPUs();
  const int physical = PhysicalCores();
  EXPECT_GE(physical, 1);
  EXPECT_LE(physical, logical);
  EXPECT_NE(MachineName().find(std::to_string(physical) + " cores, " + std::to_string(logical) + " logical"),
            std::string::npos)
      << MachineName();
}

TEST(BenchBeside, InTheServersFolderOrBesideTheFileItLinksTo) {
  base::fs::TempDir tmp;
  ASSERT_TRUE(base::fs::MkdirAll(tmp.Path("build")));
  ASSERT_TRUE(base::fs::MkdirAll(tmp.Path("data/llama/cpu")));
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("build/llama-server"), "", 0755));
  ASSERT_EQ(::symlink(tmp.Path("build/llama-server").c_str(), tmp.Path("data/llama/cpu/llama-server").c_str()), 0);
  EXPECT_EQ(BenchBeside(tmp.Path("data/llama/cpu/llama-server")), "");
  EXPECT_EQ(BenchBeside(""), "");

  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("build/llama-bench"), "", 0644));
  EXPECT_EQ(BenchBeside(tmp.Path("build/llama-server")), "") << "not a program";
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("build/llama-bench"), "", 0755));
  EXPECT_EQ(BenchBeside(tmp.Path("data/llama/cpu/llama-server")), tmp.Path("build/llama-bench"));
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("data/llama/cpu/llama-bench"), "", 0755));
  EXPECT_EQ(BenchBeside(tmp.Path("data/llama/cpu/llama-server")), tmp.Path("data/llama/cpu/llama-bench"));
}

// The stand-in plays a build whose generation is fastest on two threads.
TEST(MeasureThreads, RunsTheBenchAtEachCountAndPicksTheFastest) {
  base::fs::TempDir tmp;
  const std::string bench = tmp.Path("llama-bench");
  ASSERT_EQ(::symlink(LLAMA_TOOLS_STANDIN, bench.c_str()), 0);
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("standin.json"), R"({"tg": 50, "tg_threads": {"2": 120}})", 0644));
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("m.gguf"), "GGUF", 0644));
  auto m = MeasureThreads(base::Background(), bench, tmp.Path("m.gguf"), 4, {"-ngl", "0"});
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->best, 2);
  ASSERT_EQ(m->trials.size(), 3u);
  EXPECT_EQ(*base::fs::ReadFile(tmp.Path("llama-bench.args")),
            "-m\n" + tmp.Path("m.gguf") + "\n-p\n0\n-n\n16\n-r\n2\n-t\n1,2,4\n-o\njson\n--poll\n0\n-ngl\n0\n");

  auto missing = MeasureThreads(base::Background(), bench, tmp.Path("none.gguf"), 4);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "llama-bench: exit status 1");
}

// The real benchmark on the tiny model gives a figure for every count it was asked for.
TEST(MeasureThreads, TheRealBenchmark) {
  const std::string bench = testmodel::LlamaProgram("llama-bench");
  ASSERT_FALSE(bench.empty());
  auto m = MeasureThreads(base::Background(), bench, testmodel::TestModel(), 2);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->trials.size(), 2u);
  EXPECT_EQ(m->trials[0].threads, 1);
  EXPECT_EQ(m->trials[1].threads, 2);
  EXPECT_GT(m->trials[0].tps, 0);
  EXPECT_TRUE(m->best == 1 || m->best == 2) << m->best;
}

}  // namespace
}  // namespace llamacpp
