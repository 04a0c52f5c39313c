/*
 * Checks what a llama-server start is made of without running a server: the command line, the
 * choice of thread counts and the environment. The thread test puts a benchmark program with
 * prepared results into a temporary build folder and tells from the file that program leaves
 * behind whether it ran. cpuThreads and the environment variables are shared by the whole process,
 * so tests that change them put them back.
 */
#include "garnock/node/engines/llama_launch.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "base/fs.h"
#include "base/log_capture.h"

namespace garnock {
namespace {

using args = std::vector<std::string>;

// What follows the fixed head of "-m", "-ngl", host, port, "--metrics" and "-a".
args tail(const args& all) { return args(all.begin() + 11, all.end()); }

// The first case pins the 11 fixed entries at the head; the table then compares what follows them,
// so a new fixed argument must change both `head` and the offset in tail.
TEST(EngineArgs, FollowTheAssignment) {
  const args head = {"-m", "/m.gguf", "-ngl", "99", "--host", "127.0.0.1", "--port", "19101", "--metrics", "-a", "m"};
  Assignment gpu{.Model = "m", .GPU = true};
  const args whole = engineArgs("/m.gguf", {}, 19101, gpu);
  EXPECT_EQ(args(whole.begin(), whole.begin() + 11), head);

  const args threads = {"-t", "2", "-tb", "8", "--poll", "0"};
  struct Case {
    std::string name;
    Assignment a;
    args rpc;
    args want;
  };
  // Several cases turn on one detail. "-fa on" is allowed by itself but falls together with
  // "--lora". An embedding engine without Ctx gets no batch sizes. Two tunnels need three shares,
  // so a split of {1, 1} drops "--device" as well as "--tensor-split".
  const std::vector<Case> cases = {
      {"ctx with default slots", {.Model = "m", .GPU = true, .Ctx = 8192}, {},
       {"--parallel", "4", "-c", "32768", "-t", "2", "-tb", "8", "--poll", "0"}},
      {"ctx with 2 slots", {.Model = "m", .GPU = true, .Ctx = 8192, .Parallel = 2}, {},
       {"--parallel", "2", "-c", "16384", "-t", "2", "-tb", "8", "--poll", "0"}},
      {"no ctx", {.Model = "m", .GPU = true, .Embed = true}, {},
       {"-c", "4096", "--embedding", "-t", "2", "-tb", "8", "--poll", "0"}},
      {"embedding tail", {.Model = "m", .GPU = true, .Embed = true, .Pooling = "mean", .Ctx = 2048, .Parallel = 1},
       {},
       {"--parallel", "1", "-c", "2048", "--embedding", "--pooling", "mean", "-b", "2048", "-ub", "2048", "-t", "2",
        "-tb", "8", "--poll", "0"}},
      {"split mode and allowed args",
       {.Model = "m", .GPU = true, .SplitMode = "row", .EngineArgs = {"-fa", "on", "-b", "512"}}, {},
       {"-c", "4096", "-sm", "row", "-fa", "on", "-b", "512", "-t", "2", "-tb", "8", "--poll", "0"}},
      {"refused args dropped whole", {.Model = "m", .GPU = true, .EngineArgs = {"-fa", "on", "--lora", "x"}}, {},
       {"-c", "4096", "-t", "2", "-tb", "8", "--poll", "0"}},
      {"on the cpu", {.Model = "m"}, {}, {"-c", "4096", "-t", "2", "-tb", "8", "--poll", "0"}},
      {"the entry's threads on GPUs", {.Model = "m", .GPU = true, .EngineArgs = {"--threads", "4"}}, {},
       {"-c", "4096", "--threads", "4", "-tb", "8", "--poll", "0"}},
      {"the node's threads on the cpu", {.Model = "m", .EngineArgs = {"-t", "12"}}, {},
       {"-c", "4096", "-t", "12", "-t", "2", "-tb", "8", "--poll", "0"}},
      {"head with device and split",
       {.Model = "m", .GPU = true, .Device = "CUDA0", .TensorSplit = {2, 1, 1}}, {"127.0.0.1:5001", "127.0.0.1:5002"},
       {"-c", "4096", "-t", "2", "-tb", "8", "--poll", "0", "--rpc", "127.0.0.1:5001,127.0.0.1:5002", "-ngl", "99",
        "--device", "CUDA0,RPC0,RPC1", "--tensor-split", "2,1,1"}},
      {"head with a split that does not fit", {.Model = "m", .GPU = true, .Device = "CUDA0", .TensorSplit = {1, 1}},
       {"127.0.0.1:5001", "127.0.0.1:5002"},
       {"-c", "4096", "-t", "2", "-tb", "8", "--poll", "0", "--rpc", "127.0.0.1:5001,127.0.0.1:5002", "-ngl", "99"}},
  };
  for (const Case& c : cases) {
    args all = engineArgs("/m.gguf", c.rpc, 19101, c.a, threads);
    // Entry 3 is the value of "-ngl", which tail cuts away, so it is checked separately.
    EXPECT_EQ(all[3], c.a.GPU ? "99" : "0") << c.name;
    EXPECT_EQ(tail(all), c.want) << c.name;
  }
}

// Covers the plain limit first, then one real measurement and its reuse, then the assignments that
// must not be measured, and last a build that cannot measure.
TEST(EngineThreads, TheSettingWinsElseTheFastestCountWithinHalfTheMachine) {
  EXPECT_EQ(cpuLimit(16), 8);
  EXPECT_EQ(cpuLimit(2), 1);
  // Half of 1 rounds down to 0, which the limit lifts to 1.
  EXPECT_EQ(cpuLimit(1), 1);
  cpuThreads = 6;
  EXPECT_EQ(cpuLimit(16), 6);
  // Back to 0, or the setting would rule out the measurement below.
  cpuThreads = 0;

  // A machine of 3 cores and 8 logical processors, with a build whose benchmark generates
  // fastest on one thread and reads a prompt fastest on as many as the node may take.
  ::setenv("TEMBRA_CORES", "3,8", 1);
  // A destructor clears the variable, so it also goes when an ASSERT leaves the test early.
  struct unset {
    ~unset() { ::unsetenv("TEMBRA_CORES"); }
  } atEnd;
  const int limit = cpuLimit();
  // Half of the 8 logical processors. It differs from the 3 cores on purpose: the cases below can
  // then tell a count taken from the cores from one taken from the limit.
  ASSERT_EQ(limit, 4);
  base::fs::TempDir tmp;
  // The link's name is what makes the folder count as a build that can measure; no llama-server is
  // needed in it.
  ASSERT_EQ(::symlink(LLAMA_TOOLS_STANDIN, tmp.Path("llama-bench").c_str()), 0);
  // The limit is spliced in as a JSON key, so the fastest prompt count is 4 here, while generation
  // is fastest on 1 thread.
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("standin.json"),
                                    R"({"tg": 50, "tg_threads": {"1": 400}, "pp_threads": {")" + std::to_string(limit) +
                                        R"(": 5000}})",
                                    0644));
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("m.gguf"), "GGUF", 0644));
  const int cores = 3;
  const Assignment chat{.Model = "m"};
  EXPECT_EQ(engineThreads(tmp.path(), tmp.Path("m.gguf"), {}, chat), llamacpp::Measured(1, limit));
  EXPECT_NE(base::fs::ReadFile(tmp.Path("llama-bench.args"))->find("-ngl\n0\n"), std::string::npos)
      << "measured as the engine runs, on the processor";
  // Removed so that a second run of the benchmark would show by writing the file again.
  ASSERT_TRUE(base::fs::Remove(tmp.Path("llama-bench.args")));
  EXPECT_EQ(engineThreads(tmp.path(), tmp.Path("m.gguf"), {}, chat), llamacpp::Measured(1, limit));
  EXPECT_FALSE(base::fs::Exists(tmp.Path("llama-bench.args"))) << "measured once per build and model";

  // The model is "n", not the "m" measured above. A case that wrongly took the measuring path
  // would find nothing kept, run the benchmark and leave its file, which the check after the loop
  // would catch.
  struct Case {
    std::string name;
    Assignment a;
    args rpc;
    int setting;
    llamacpp::Threads want;
  } cases[] = {
      {"the setting wins", {.Model = "n"}, {}, 3, llamacpp::Fixed(3)},
      {"on GPUs", {.Model = "n", .GPU = true}, {}, 0, llamacpp::Fixed(cores)},
      {"an embedding", {.Model = "n", .Embed = true}, {}, 0, llamacpp::Fixed(limit)},
      {"a pipeline head", {.Model = "n"}, {"127.0.0.1:5001"}, 0, llamacpp::Fixed(cores)},
  };
  for (const Case& c : cases) {
    cpuThreads = c.setting;
    EXPECT_EQ(engineThreads(tmp.path(), tmp.Path("m.gguf"), c.rpc, c.a), c.want) << c.name;
  }
  // Cleared for the check below and for later tests, since the loop leaves the last case's setting
  // in place.
  cpuThreads = 0;
  EXPECT_FALSE(base::fs::Exists(tmp.Path("llama-bench.args"))) << "none of them measured";

  // Another folder is another key, so the counts kept for "m" do not apply, and with no benchmark
  // in it the limit of 4 is used for both counts.
  base::fs::TempDir bare;
  EXPECT_EQ(engineThreads(bare.path(), tmp.Path("m.gguf"), {}, chat), llamacpp::Fixed(limit))
      << "a build without its benchmark";
}

TEST(EngineArgs, RefusedArgumentsAreLogged) {
  base::log::CapturedDefaultLog log;
  (void)engineArgs("/m.gguf", {}, 1, {.Model = "m", .EngineArgs = {"-b"}});
  // "-b" without a value is refused. The text after "err=" is left open, so the wording of the
  // error may change.
  EXPECT_EQ(log.count("engine_args ignored model=m err="), 1);
}

TEST(EngineEnv, ServerSettingsTheWaitAndTheMemoryMap) {
  auto has = [](const args& env, const std::string& e) { return std::find(env.begin(), env.end(), e) != env.end(); };
  // Whatever the node was started with, its engines wait passively.
  ::setenv("OMP_WAIT_POLICY", "active", 1);
  // The variable matters only during this call, which builds the whole list, so it can be cleared
  // right after.
  args plain = engineEnv(false, {});
  ::unsetenv("OMP_WAIT_POLICY");
  EXPECT_TRUE(has(plain, "OMP_WAIT_POLICY=passive"));
  // The inherited entry must be gone, not just followed by the passive one: with a name listed
  // twice, which value counts depends on the reader.
  EXPECT_FALSE(has(plain, "OMP_WAIT_POLICY=active"));
  for (const char* e : {"LLAMA_ARG_UI=0", "LLAMA_ARG_WEBUI=0", "LLAMA_ARG_ENDPOINT_SLOTS=0"}) EXPECT_TRUE(has(plain, e));
  EXPECT_FALSE(has(plain, "LLAMA_ARG_NO_MMAP=1"));
  args copy = engineEnv(true, {});
  EXPECT_TRUE(has(copy, "LLAMA_ARG_NO_MMAP=1"));
  EXPECT_TRUE(has(copy, "LLAMA_ARG_LOAD_MODE=none"));
  args cards = engineEnv(false, {.Cards = {"1"}});
  EXPECT_TRUE(has(cards, "CUDA_VISIBLE_DEVICES=1"));
}

}  // namespace
}  // namespace garnock
