#include "llamacpp/launch_policy.h"

#include <unistd.h>

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "testing/test_model/real_llama.h"

namespace llamacpp {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A ceiling of 0 is raised to 1, a power of two appears once, and 3 and 15 show a ceiling that
// doubling does not reach being added at the end.
TEST(Candidates, DoublingUpToTheCeiling) {
  struct Case {
    int ceiling;
    std::vector<int> want;
  } cases[] = {
      {0, {1}},
      {1, {1}},
      {2, {1, 2}},
      {3, {1, 2, 3}},
      {8, {1, 2, 4, 8}},
      {15, {1, 2, 4, 8, 15}},
      {64, {1, 2, 4, 8, 16, 32, 64}},
  };
  for (const auto& c : cases) EXPECT_THAT(Candidates(c.ceiling), ElementsAreArray(c.want)) << c.ceiling;
}

// One llama-bench result with just the four fields parseThreadBench reads. A prompt of 0 makes it
// a generation record, a gen of 0 a prompt record.
std::string record(int threads, int prompt, int gen, double tps) {
  return "{\"n_threads\":" + std::to_string(threads) + ",\"n_prompt\":" + std::to_string(prompt) +
         ",\"n_gen\":" + std::to_string(gen) + ",\"avg_ts\":" + std::to_string(tps) + "}";
}

// The limit is 97% of the fastest. Speeds 90, 180 and 120 give 174.6, so 2 threads win; 99 and 100
// give 97, so 1 thread is close enough. In the third case the prompt record's 9000 must not raise
// the limit, which stays at 48.5 and leaves 2 threads.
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
  // Trials keep the order of the records, so the second one is the run on two threads.
  auto m = parseThreadBench("[" + record(1, 0, 16, 90) + "," + record(2, 0, 16, 180) + "]");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->trials.size(), 2u);
  EXPECT_EQ(m->trials[1].threads, 2);
  EXPECT_DOUBLE_EQ(m->trials[1].tps, 180);
  // The generation record's 9000 is there to mislead: if it counted, the limit would be 8730 and 1
  // thread would win instead of 8.
  auto prompt = parseThreadBench("[" + record(1, 64, 0, 900) + "," + record(8, 64, 0, 5000) + "," +
                                     record(1, 0, 16, 9000) + "]",
                                 true);
  ASSERT_TRUE(prompt);
  EXPECT_EQ(prompt->best, 8);
  EXPECT_EQ(prompt->trials.size(), 2u) << "generation records do not count for the prompt";
  EXPECT_EQ(parseThreadBench("[" + record(1, 0, 16, 9000) + "]", true).error().message(),
            "llama-bench measured no prompt");

  // Errors are compared by their start, because the JSON parser's own message follows the first
  // prefix. The last case loses one record to its thread count of 0 and the other to its speed of
  // 0, so nothing is left to pick from.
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
  // A path that does not exist yields empty help, so the answer is no rather than an error.
  EXPECT_FALSE(TakesPoll("/nonexistent/llama-server"));
  EXPECT_THAT(ServerArgs(server, {.gen = 2, .batch = 8}), ElementsAre("-t", "2", "-tb", "8", "--poll", "0"));
  // A default Threads holds 0 for both counts, and each is raised to 1 separately.
  EXPECT_THAT(ServerArgs(server, {}), ElementsAre("-t", "1", "-tb", "1", "--poll", "0")) << "never below one";
  EXPECT_THAT(ThreadArgs(rpc, 3), ElementsAre("-t", "3"));
  EXPECT_THAT(WaitEnv(), ElementsAre("OMP_WAIT_POLICY=passive"));

  // A new build at the same path is asked again.
  base::fs::TempDir tmp;
  const std::string program = tmp.Path("llama-server");
  ASSERT_TRUE(base::fs::WriteAtomic(program, "#!/bin/sh\necho '-t N'\n", 0755));
  EXPECT_FALSE(TakesPoll(program));
  // This script is longer than the first, so at least the size in the cache key changes and the
  // help is asked again.
  ASSERT_TRUE(base::fs::WriteAtomic(program, "#!/bin/sh\necho '-t N --poll <0...100> (default: 50)'\n", 0755));
  EXPECT_TRUE(TakesPoll(program));
}

// A fresh key for each start, in the environment only; a build that cannot take one is
// refused rather than started open to everyone.
TEST(ServerAccess, AFreshKeyPerStartAndNoStartWithoutOne) {
  const std::string server = testmodel::LlamaProgram("llama-server");
  ASSERT_FALSE(server.empty());
  // No server is started here: the port just ends up in the allowed origin, so both calls can use
  // the same one.
  auto a = ServerAccess(server, 19101);
  auto b = ServerAccess(server, 19101);
  ASSERT_TRUE(a && b);
  // 32 random bytes at two hex digits each make 64 characters.
  EXPECT_THAT(a->key, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_NE(a->key, b->key);
  EXPECT_THAT(a->env, ElementsAre("LLAMA_API_KEY=" + a->key, "LLAMA_ARG_API_PREFIX=/engine"));
  EXPECT_THAT(a->args, ElementsAre("--cors-origins", "http://127.0.0.1:19101"));
  EXPECT_EQ(a->authorization(), "Bearer " + a->key);
  EXPECT_EQ(a->base(19101), "http://127.0.0.1:19101/engine");

  base::fs::TempDir tmp;
  const std::string old = tmp.Path("llama-server");
  ASSERT_TRUE(base::fs::WriteAtomic(old, "#!/bin/sh\necho '--api-key-file FNAME'\n", 0755));
  // Three ways to be refused: help that names a key file but not LLAMA_API_KEY, a real program
  // without the setting, and a path that cannot be run. All must give the same sentinel, so a
  // caller can recognise it.
  for (const std::string& program : {old, testmodel::LlamaProgram("rpc-server"), std::string("/nonexistent/llama-server")}) {
    auto r = ServerAccess(program, 1);
    ASSERT_FALSE(r) << program;
    EXPECT_TRUE(r.error().is(ErrNoAccessKey)) << r.error().message();
  }
  // A build that takes a key but has no CORS setting still gets its key.
  ASSERT_TRUE(base::fs::WriteAtomic(old, "#!/bin/sh\necho '--api-key KEY (env: LLAMA_API_KEY)'\n", 0755));
  // The rewritten script differs in size from the one refused above, so that answer is not
  // repeated from the cache.
  auto keyed = ServerAccess(old, 1);
  ASSERT_TRUE(keyed);
  EXPECT_TRUE(keyed->args.empty());
  EXPECT_THAT(keyed->env, ElementsAre("LLAMA_API_KEY=" + keyed->key)) << "and no prefix it would not take";
  EXPECT_EQ(keyed->base(1), "http://127.0.0.1:1");
}

// The variable gives the physical count and then the logical one. The checks are EXPECT and not
// ASSERT, so a failure still reaches the unsetenv, and later tests in the process see the
// machine's own counts.
TEST(Cores, TheGivenCountsNameTheMachine) {
  ::setenv("TEMBRA_CORES", "4,8", 1);
  EXPECT_EQ(PhysicalCores(), 4);
  EXPECT_EQ(LogicalCPUs(), 8);
  EXPECT_TRUE(MachineName().ends_with(", 4 cores, 8 logical")) << MachineName();
  ::unsetenv("TEMBRA_CORES");
}

TEST(BenchBeside, InTheServersFolderOrBesideTheFileItLinksTo) {
  base::fs::TempDir tmp;
  ASSERT_TRUE(base::fs::MkdirAll(tmp.Path("build")));
  ASSERT_TRUE(base::fs::MkdirAll(tmp.Path("data/llama/cpu")));
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("build/llama-server"), "", 0755));
  ASSERT_EQ(::symlink(tmp.Path("build/llama-server").c_str(), tmp.Path("data/llama/cpu/llama-server").c_str()), 0);
  // The link leads to the build folder, but neither folder holds a bench yet.
  EXPECT_EQ(BenchBeside(tmp.Path("data/llama/cpu/llama-server")), "");
  EXPECT_EQ(BenchBeside(""), "");

  // The file is there but has no execute permission, so it must not be returned.
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("build/llama-bench"), "", 0644));
  EXPECT_EQ(BenchBeside(tmp.Path("build/llama-server")), "") << "not a program";
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("build/llama-bench"), "", 0755));
  // Just the linked file's folder has a bench, so this answer comes through realpath.
  EXPECT_EQ(BenchBeside(tmp.Path("data/llama/cpu/llama-server")), tmp.Path("build/llama-bench"));
  // Now both folders have one, and the folder of the path as given is tried first.
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("data/llama/cpu/llama-bench"), "", 0755));
  EXPECT_EQ(BenchBeside(tmp.Path("data/llama/cpu/llama-server")), tmp.Path("data/llama/cpu/llama-bench"));
}

// The stand-in plays a build whose generation is fastest on two threads and whose prompt
// work is fastest on all four.
TEST(MeasureThreads, GenerationAtEachCountThenThePromptAtItsBestAndTheCeiling) {
  base::fs::TempDir tmp;
  const std::string bench = tmp.Path("llama-bench");
  ASSERT_EQ(::symlink(LLAMA_TOOLS_STANDIN, bench.c_str()), 0);
  ASSERT_TRUE(base::fs::WriteAtomic(
      tmp.Path("standin.json"), R"({"tg": 50, "tg_threads": {"2": 120}, "pp": 100, "pp_threads": {"4": 900}})", 0644));
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("m.gguf"), "GGUF", 0644));
  // Generation at 1, 2 and 4 threads gives 50, 120 and 50, so 2 is picked. The prompt is then
  // tried at 2 and at the ceiling of 4, giving 100 and 900, so 4 is picked.
  auto m = MeasureThreads(base::Background(), bench, tmp.Path("m.gguf"), 4, {"-ngl", "0"});
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->best, (Threads{.gen = 2, .batch = 4}));
  EXPECT_EQ(m->gen.trials.size(), 3u);
  EXPECT_EQ(m->prompt.trials.size(), 2u);
  const std::string model = tmp.Path("m.gguf");
  // The recorded command lines pin the order of the runs, the zero that switches off the other
  // kind of work, and the place of the extra arguments after "--poll".
  EXPECT_EQ(*base::fs::ReadFile(tmp.Path("llama-bench.runs")),
            "-m " + model + " -p 0 -n 16 -r 2 -t 1,2,4 -o json --poll 0 -ngl 0\n"
            "-m " + model + " -p 64 -n 0 -r 2 -t 2,4 -o json --poll 0 -ngl 0\n");

  // A small model on a busy machine: its prompt too is read fastest on few threads.
  ASSERT_TRUE(base::fs::WriteAtomic(
      tmp.Path("standin.json"), R"({"tg": 50, "tg_threads": {"1": 120}, "pp": 100, "pp_threads": {"1": 900}})", 0644));
  // Generation now picks 1, so the prompt is tried at 1 and 4; 900 against 100 keeps it at 1.
  auto small = MeasureThreads(base::Background(), bench, model, 4);
  ASSERT_TRUE(small) << small.error().message();
  EXPECT_EQ(small->best, (Threads{.gen = 1, .batch = 1}));

  // The generation run fails first, so its error, wrapped with the program's name, is what the
  // caller gets, and no prompt run follows.
  auto missing = MeasureThreads(base::Background(), bench, tmp.Path("none.gguf"), 4);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "llama-bench: exit status 1");
}

// The real benchmark on the tiny model gives a figure for every count it was asked for.
TEST(MeasureThreads, TheRealBenchmark) {
  const std::string bench = testmodel::LlamaProgram("llama-bench");
  ASSERT_FALSE(bench.empty());
  // Real speeds differ between machines, so the checks ask for positive figures and a best count
  // among those tried, not for a particular winner.
  auto m = MeasureThreads(base::Background(), bench, testmodel::TestModel(), 2);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->gen.trials.size(), 2u);
  EXPECT_EQ(m->gen.trials[0].threads, 1);
  EXPECT_EQ(m->gen.trials[1].threads, 2);
  EXPECT_GT(m->gen.trials[0].tps, 0);
  EXPECT_TRUE(m->best.gen == 1 || m->best.gen == 2) << m->best.gen;
  // The number of prompt trials depends on the generation's pick: one when it is 2, the ceiling,
  // and two when it is 1.
  EXPECT_FALSE(m->prompt.trials.empty());
  EXPECT_GT(m->prompt.trials[0].tps, 0);
}

}  // namespace
}  // namespace llamacpp
