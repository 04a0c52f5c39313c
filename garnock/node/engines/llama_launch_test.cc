#include "garnock/node/engines/llama_launch.h"

#include <gtest/gtest.h>

#include "base/log_capture.h"

namespace garnock {
namespace {

using args = std::vector<std::string>;

// What follows the fixed head of "-m", "-ngl", host, port, "--metrics" and "-a".
args tail(const args& all) { return args(all.begin() + 11, all.end()); }

TEST(EngineArgs, FollowTheAssignment) {
  const args head = {"-m", "/m.gguf", "-ngl", "99", "--host", "127.0.0.1", "--port", "19101", "--metrics", "-a", "m"};
  Assignment gpu{.Model = "m", .GPU = true};
  const args whole = engineArgs("/m.gguf", {}, 19101, gpu);
  EXPECT_EQ(args(whole.begin(), whole.begin() + 11), head);

  struct Case {
    std::string name;
    Assignment a;
    args rpc;
    int threads;
    unsigned cpus;
    args want;
  };
  const std::vector<Case> cases = {
      {"ctx with default slots", {.Model = "m", .GPU = true, .Ctx = 8192}, {}, 0, 16,
       {"--parallel", "4", "-c", "32768"}},
      {"ctx with 2 slots", {.Model = "m", .GPU = true, .Ctx = 8192, .Parallel = 2}, {}, 0, 16,
       {"--parallel", "2", "-c", "16384"}},
      {"no ctx", {.Model = "m", .GPU = true, .Embed = true}, {}, 0, 16, {"-c", "4096", "--embedding"}},
      {"embedding tail", {.Model = "m", .GPU = true, .Embed = true, .Pooling = "mean", .Ctx = 2048, .Parallel = 1},
       {}, 0, 16, {"--parallel", "1", "-c", "2048", "--embedding", "--pooling", "mean", "-b", "2048", "-ub", "2048"}},
      {"split mode and allowed args",
       {.Model = "m", .GPU = true, .SplitMode = "row", .EngineArgs = {"-fa", "on", "-b", "512"}}, {}, 0, 16,
       {"-c", "4096", "-sm", "row", "-fa", "on", "-b", "512"}},
      {"refused args dropped whole", {.Model = "m", .GPU = true, .EngineArgs = {"-fa", "on", "--lora", "x"}}, {}, 0,
       16, {"-c", "4096"}},
      {"cpu half of 16", {.Model = "m"}, {}, 0, 16, {"-c", "4096", "-t", "8"}},
      {"cpu at least 1", {.Model = "m"}, {}, 0, 1, {"-c", "4096", "-t", "1"}},
      {"cpu setting", {.Model = "m"}, {}, 6, 16, {"-c", "4096", "-t", "6"}},
      {"head with device and split",
       {.Model = "m", .GPU = true, .Device = "CUDA0", .TensorSplit = {2, 1, 1}}, {"127.0.0.1:5001", "127.0.0.1:5002"},
       0, 16,
       {"-c", "4096", "--rpc", "127.0.0.1:5001,127.0.0.1:5002", "-ngl", "99", "--device", "CUDA0,RPC0,RPC1",
        "--tensor-split", "2,1,1"}},
      {"head with a split that does not fit", {.Model = "m", .GPU = true, .Device = "CUDA0", .TensorSplit = {1, 1}},
       {"127.0.0.1:5001", "127.0.0.1:5002"}, 0, 16,
       {"-c", "4096", "--rpc", "127.0.0.1:5001,127.0.0.1:5002", "-ngl", "99"}},
  };
  for (const Case& c : cases) {
    cpuThreads = c.threads;
    args all = engineArgs("/m.gguf", c.rpc, 19101, c.a, c.cpus);
    EXPECT_EQ(all[3], c.a.GPU ? "99" : "0") << c.name;
    EXPECT_EQ(tail(all), c.want) << c.name;
  }
  cpuThreads = 0;
}

TEST(EngineArgs, RefusedArgumentsAreLogged) {
  base::log::CapturedDefaultLog log;
  (void)engineArgs("/m.gguf", {}, 1, {.Model = "m", .EngineArgs = {"-b"}});
  EXPECT_EQ(log.count("engine_args ignored model=m err="), 1);
}

TEST(EngineEnv, ServerSettingsAndTheMemoryMap) {
  auto has = [](const args& env, const std::string& e) { return std::find(env.begin(), env.end(), e) != env.end(); };
  args plain = engineEnv(false, {});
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
