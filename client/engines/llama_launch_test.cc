#include "client/engines/llama_launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <re2/re2.h>

#include "base/http/client.h"
#include "client/install/install.h"
#include "client/test_support/engine_test_rig.h"
#include "client/test_support/scoped_env.h"
#include "client/system/free_port.h"

namespace client {
namespace {

using ::testing::ElementsAreArray;
using testing::engineRig;

// The row asking for 16384 of 32768 is the one where the two results differ: the context stays as
// asked while the maximum is the trained length. In the last row a trained length is present but
// ignored, because the header does not count as read.
TEST(EngineCtx, RequestAndTrainedLength) {
  struct Case {
    int requested;
    bool read;
    int64_t trained;
    int ctx, maxCtx;
  } cases[] = {
      {0, true, 0, 8192, 8192},          // no wish, no trained length
      {0, true, 4096, 4096, 4096},       // no wish, trained for fewer
      {100, true, 0, 256, 256},          // raised to 256
      {32768, true, 8192, 8192, 8192},   // lowered to the trained length
      {16384, true, 32768, 16384, 32768},
      {5000, false, 4096, 5000, 5000},   // header not read: the request as it is
  };
  for (const auto& c : cases) {
    auto [ctx, maxCtx] = engineCtx(c.requested, c.read, ggufInfo{.ContextLen = c.trained});
    EXPECT_EQ(ctx, c.ctx) << c.requested << " " << c.trained;
    EXPECT_EQ(maxCtx, c.maxCtx) << c.requested << " " << c.trained;
  }
}

// The 32768 row shows the batch capped at 8192, and the 4096 rows show it following the context.
// The vision model appears in both modes, since its projector may only be passed for chat. "Header
// unread" carries a pooling value of 1 that must not be used.
TEST(EngineArgs, ByMode) {
  const LocalModel vision{.Name = "v", .File = "v.gguf", .MMProj = "/m/proj.gguf"};
  const LocalModel plain{.Name = "p", .File = "p.gguf"};
  struct Case {
    std::string name;
    bool read, embed;
    int ctx;
    int64_t pooling;
    LocalModel model;
    std::vector<std::string> want;
  } cases[] = {
      {"embedding that declares pooling", true, true, 32768, 1, plain, {"--embeddings", "-b", "8192", "-ub", "8192"}},
      {"embedding without pooling", true, true, 4096, 0, plain,
       {"--embeddings", "--pooling", "mean", "-b", "4096", "-ub", "4096"}},
      {"embedding, header unread", false, true, 4096, 1, plain,
       {"--embeddings", "--pooling", "mean", "-b", "4096", "-ub", "4096"}},
      {"vision chat", true, false, 8192, -1, vision, {"--mmproj", "/m/proj.gguf"}},
      {"vision embedding", true, true, 512, 2, vision, {"--embeddings", "-b", "512", "-ub", "512"}},
      {"plain chat", true, false, 8192, -1, plain, {}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(engineArgs(c.read, c.embed, c.ctx, ggufInfo{.ContextLen = 0, .Pooling = c.pooling}, c.model),
                ElementsAreArray(c.want))
        << c.name;
  }
  // Leaves out the thread arguments, which default to none, so the mode arguments end the list.
  EXPECT_THAT(serverArgs(plain, 4242, 2048, {"--embeddings"}),
              ElementsAreArray({"-m", "p.gguf", "--host", "127.0.0.1", "--port", "4242", "-c", "2048", "--no-webui",
                                "--alias", "p", "--embeddings"}));
}

// Installs programs from the last class towards the first, so each new file has to win over the
// one found before it.
TEST(FindLlamaServer, FirstClassInOrder) {
  base::fs::TempDir tmp;
  auto none = findLlamaServer(tmp.path());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrNoEngine));
  EXPECT_EQ(none.error().message(), "no local engine yet: llama-server is downloaded the first time the node starts");

  // The vulkan class is searched before cpu, so the cpu program is found below only if this folder
  // is passed over.
  ASSERT_TRUE(base::fs::MkdirAll(tmp.Path("llama/vulkan/llama-server"))) << "a folder is not the program";
  ASSERT_TRUE(base::fs::MkdirAll(tmp.Path("llama/cpu")));
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("llama/cpu/llama-server"), "", 0755));
  EXPECT_EQ(*findLlamaServer(tmp.path()), tmp.Path("llama/cpu/llama-server"));
  ASSERT_TRUE(base::fs::MkdirAll(tmp.Path("llama/cuda/bin")));
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("llama/cuda/bin/llama-server"), "", 0755));
  EXPECT_EQ(*findLlamaServer(tmp.path()), tmp.Path("llama/cuda/bin/llama-server")) << "as the Linux archives lay it out";
  // With both layouts present in one class, the program outside bin/ wins.
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("llama/cuda/llama-server"), "", 0755));
  EXPECT_EQ(*findLlamaServer(tmp.path()), tmp.Path("llama/cuda/llama-server"));
}

// The client's own CPU build serves when the data folder holds none of its own.
TEST(FindLlamaServer, TheShippedBuildAfterTheDataFolders) {
  base::fs::TempDir tmp;
  // The function is shared by the whole process and its replacement refers to `tmp`. The guard
  // puts the old one back even when an ASSERT leaves the test early, and it does so before `tmp`
  // is destroyed, because it is declared later.
  const auto saved = shippedEngineDir;
  shippedEngineDir = [&] { return tmp.Path("prog/llama/cpu"); };
  struct restore {
    const std::function<std::string()>& saved;
    ~restore() { shippedEngineDir = saved; }
  } atEnd{saved};
  ASSERT_TRUE(base::fs::MkdirAll(tmp.Path("data")));
  // No file was created at this path: the shipped location is given back as it is.
  EXPECT_EQ(*findLlamaServer(tmp.Path("data")), tmp.Path("prog/llama/cpu/llama-server"));
  ASSERT_TRUE(base::fs::MkdirAll(tmp.Path("data/llama/vulkan")));
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("data/llama/vulkan/llama-server"), "", 0755));
  EXPECT_EQ(*findLlamaServer(tmp.Path("data")), tmp.Path("data/llama/vulkan/llama-server"));
}

TEST(Launch, StartsTheServerAsTheRealOneIsStartedAndLogsIt) {
  // The thread arguments expected further down, 3 for both counts, go with this setting.
  testing::ScopedEnv machine("TEMBRA_CORES", "3,6");
  engineRig rig;
  EXPECT_TRUE(rig.runner.EngineReady());
  // The stand-in answers 503 for the first 600 ms, so the start waits through polls.
  const LocalModel m = rig.model("small", 4096, R"({"load_ms": 600})");
  auto p = rig.runner.ensure(base::Background(), {}, false, m);
  ASSERT_TRUE(p) << p.error().message() << "\n" << rig.log();
  EXPECT_EQ((*p)->ctx, 4096) << "no wish: the trained length, below 8192";
  EXPECT_EQ((*p)->maxCtx, 4096);
  base::http::Client http;
  auto health = http.Get(base::Background(), (*p)->base + "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status(), 200);

  const std::string log = rig.log();
  std::string port;
  // The log has to begin with the header, which is written before the process starts. The null
  // pointer skips the time zone group, so `port` receives the second one.
  ASSERT_TRUE(RE2::PartialMatch(log, R"(^\n=== \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) start small on port (\d+)\n)",
                                nullptr, &port))
      << log;
  EXPECT_EQ((*p)->base, "http://127.0.0.1:" + port);
  const std::string cores = "3";
  // Shows the order of the whole list: the fixed arguments, then the threads, with those from the
  // access policy at the end. The allowed origin names the same port as --port.
  EXPECT_THAT(log, ::testing::HasSubstr("llama_server_standin: args: -m " + m.File + " --host 127.0.0.1 --port " +
                                        port + " -c 4096 --no-webui --alias small -t " + cores + " -tb " + cores +
                                        " --poll 0 --cors-origins http://127.0.0.1:" + port + "\n"))
      << "the server's own output follows in the same log";
  EXPECT_THAT(log, ::testing::HasSubstr("llama_server_standin: OMP_WAIT_POLICY=passive\n")) << "its threads wait passively";
  rig.runner.release(*p);
}

TEST(Launch, AChatEngineTakesTheAdapterOfTheModelsProfile) {
  engineRig rig;
  const LocalModel m = rig.model("tiny-coder", 4096);
  ASSERT_TRUE(base::fs::WriteAtomic(rig.tmp.Path("models/adapter.gguf"), "lora", 0644));
  // "coder" matches as a part of the name "tiny-coder". The scale of 0 reaches the command line as
  // 1, and the bare file name as a path under models/.
  ASSERT_TRUE(base::fs::WriteAtomic(rig.tmp.Path("harness-local.json"),
                                    R"([{"match":["coder"],"lora":"adapter.gguf","lora_scale":0}])", 0644));
  auto p = rig.runner.ensure(base::Background(), {}, false, m);
  ASSERT_TRUE(p) << p.error().message() << "\n" << rig.log();
  // The adapter stands between the alias and the thread arguments because launch adds it to the
  // mode arguments.
  EXPECT_THAT(rig.log(), ::testing::HasSubstr(" --alias tiny-coder --lora-scaled " + rig.tmp.Path("models/adapter.gguf") + " 1 -t "));
  rig.runner.release(*p);
  auto e = rig.runner.ensure(base::Background(), {}, true, m);
  ASSERT_TRUE(e) << e.error().message();
  const std::string log = rig.log();
  // The first and last occurrence being the same means there is exactly one, the chat engine's;
  // the check above has already shown that it is there.
  EXPECT_EQ(log.find("--lora-scaled"), log.rfind("--lora-scaled")) << "no adapter for an embedding engine\n" << log;
  rig.runner.release(*e);
}

TEST(Launch, FailuresLeaveNothingRunning) {
  engineRig rig;
  // Nothing else takes the port when this server quits, so the exit is reported instead of leading
  // to a start on another port.
  auto crashed = rig.runner.ensure(base::Background(), {}, false, rig.model("broken", 0, R"({"exit_at_load": true})"));
  ASSERT_FALSE(crashed);
  EXPECT_TRUE(crashed.error().is(ErrEngineExited));
  EXPECT_EQ(crashed.error().message(), "local engine exited while loading the model; see local-engine.log");

  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kMillisecond * 500);
  auto slow = rig.runner.ensure(ctx, {}, false, rig.model("slow", 0, R"({"load_ms": 600000})"));
  cancel();
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().is(base::ErrDeadlineExceeded)) << slow.error().message();
  std::string port;
  // The failed start returns no record, so the port has to be read from the header line in the
  // log.
  ASSERT_TRUE(RE2::PartialMatch(rig.log(), R"(start slow on port (\d+))", &port));
  base::http::Client http;
  EXPECT_FALSE(http.Get(base::Background(), "http://127.0.0.1:" + port + "/health")) << "the loading server was stopped";
  EXPECT_TRUE(rig.runner.Loaded().empty());

  engineRig none;
  ASSERT_TRUE(base::fs::RemoveAll(none.tmp.Path("llama")));
  EXPECT_FALSE(none.runner.EngineReady());
  auto missing = none.runner.ensure(base::Background(), {}, false, none.model("m", 0));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrNoEngine));
}

TEST(WaitHealthy, GivesUpAtItsLimit) {
  engineRig rig;
  // Longer than the one-second limit under test, so that limit has to be what ends the wait; this
  // deadline only keeps a broken wait from hanging.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kSecond * 30);
  const LocalModel m = rig.model("loading", 0, R"({"load_ms": 600000})");
  const int port = freePort();
  // The command is built by hand without the access policy's arguments, so the record's key stays
  // empty and the requests carry none.
  base::proc::Command cmd{.path = rig.tmp.Path("llama/cpu/llama-server"), .args = serverArgs(m, port, 256, {})};
  auto p = startEngine(rig.tmp.Path("local-engine.log"), "\n", cmd);
  ASSERT_TRUE(p) << p.error().message();
  (*p)->base = "http://127.0.0.1:" + std::to_string(port);
  // base was filled in just above because startEngine leaves it empty, and the wait needs it for
  // its address.
  auto r = waitHealthy(ctx, **p, base::kSecond);
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrEngineSlow));
  EXPECT_EQ(r.error().message(), "local engine did not load the model in time");
  // The wait only reports; unlike startOnPickedPort it leaves the process running. stopProc waits
  // for the end, so the check after it needs no pause.
  EXPECT_FALSE(exited(**p));
  stopProc(**p);
  EXPECT_TRUE(exited(**p));
}

}  // namespace
}  // namespace client
