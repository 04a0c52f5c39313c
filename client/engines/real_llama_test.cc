// The runner against the real llama-server on the tiny model, for what the stand-in
// cannot show: that the real program takes the arguments we build, that the context is
// lowered to the trained length, that answers pass through Do unchanged, that the speed
// file holds the real engine's figure, and that keep-alive 0 really ends the process.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/client.h"
#include "base/proc.h"
#include "base/strings.h"
#include "client/engines/llama_launch.h"
#include "client/engines/local_runner.h"
#include "client/system/free_port.h"
#include "testing/http_probe/engine_access.h"
#include "testing/test_model/real_llama.h"
#include "testing/standin/seen_process.h"

namespace client {
namespace {

using nlohmann::json;

struct realRig {
  base::fs::TempDir tmp;
  LocalRunner runner;
  LocalModel model;

  // A data folder whose llama/cpu/llama-server is the real one, and a model trained for 1024 tokens.
  realRig() {
    testmodel::QuietThreads();
    runner.Dir = tmp.path();
    const std::string server = testmodel::LlamaProgram("llama-server");
    EXPECT_TRUE(base::fs::MkdirAll(tmp.Path("llama/cpu")));
    EXPECT_EQ(::symlink(server.c_str(), tmp.Path("llama/cpu/llama-server").c_str()), 0);
    EXPECT_TRUE(base::fs::MkdirAll(tmp.Path("models")));
    const std::string file = testmodel::MakeModel(tmp.Path("models/tiny.gguf"), 1024);
    model = {.Name = "tiny", .File = file, .Size = int64_t(base::fs::ReadFile(file).value_or("").size())};
  }
};

// The events of a streamed answer with what changes from one answer to the next (the id,
// the time, the measured timings) taken out.
std::vector<json> steady(const std::string& body) {
  std::vector<json> out;
  for (std::string_view line : base::Split(body, "\n")) {
    if (!line.starts_with("data: ")) continue;
    json e = json::parse(line.substr(6), nullptr, false);
    if (!e.is_object()) {
      out.push_back(std::string(line.substr(6)));  // "[DONE]"
      continue;
    }
    for (const char* k : {"id", "created", "timings"}) e.erase(k);
    out.push_back(std::move(e));
  }
  return out;
}

double lastSpeed(const std::string& body) {
  double tps = 0;
  for (std::string_view line : base::Split(body, "\n")) {
    if (!line.starts_with("data: ")) continue;
    const json e = json::parse(line.substr(6), nullptr, false);
    if (e.is_object() && e.contains("timings")) tps = e["timings"]["predicted_per_second"].get<double>();
  }
  return tps;
}

const std::string kChat =
    R"({"model":"tiny","stream":true,"temperature":0,"max_tokens":16,"messages":[{"role":"user","content":"Say hello."}]})";

TEST(RealLlama, TakesOurArgumentsAtTheTrainedContextAndStreamsThroughDoUnchanged) {
  realRig rig;
  ASSERT_FALSE(rig.model.File.empty());
  auto p = rig.runner.ensure(base::Background(), {}, false, rig.model);
  ASSERT_TRUE(p) << p.error().message() << "\n" << base::fs::ReadFile(rig.tmp.Path("local-engine.log")).value_or("");
  // Nothing asked for means 8192, lowered to what the model was trained for.
  EXPECT_EQ((*p)->ctx, 1024);
  EXPECT_EQ((*p)->maxCtx, 1024);
  // Only with the key of this start: not as another program of this user, nor another
  // user's, nor a page.
  standin::ExpectKeyedOnly((*p)->base, (*p)->key);
  base::http::Client http;
  auto props = http.Do(base::Background(), engineRequest(**p, "GET", "/props"));
  ASSERT_TRUE(props);
  const json pr = json::parse(props->ReadAll().value_or(""), nullptr, false);
  EXPECT_EQ(pr["default_generation_settings"]["n_ctx"], 1024) << pr;
  EXPECT_EQ(pr["model_alias"], "tiny");

  base::http::ClientRequest chat = engineRequest(**p, "POST", "/v1/chat/completions");
  chat.header.Set("Content-Type", "application/json");
  chat.body = kChat;
  auto direct = http.Do(base::Background(), std::move(chat));
  ASSERT_TRUE(direct);
  const std::string directBody = direct->ReadAll().value_or("");
  rig.runner.release(*p);

  auto answer = rig.runner.Do(base::Background(), "/v1/chat/completions", kChat, rig.model);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status(), 200);
  EXPECT_EQ(answer->header().Get("Content-Type"), "text/event-stream");
  auto viaDo = answer->ReadAll();
  ASSERT_TRUE(viaDo) << viaDo.error().message();
  // Greedy decoding on one engine gives the same events; only ids, times and timings move.
  const auto a = steady(directBody), b = steady(*viaDo);
  EXPECT_GE(a.size(), 17u);
  EXPECT_EQ(a, b);
  EXPECT_EQ(rig.runner.Loaded().size(), 1u) << "the second request reused the running engine";

  // The speed file holds the real engine's own figure of that answer.
  const double tps = lastSpeed(*viaDo);
  EXPECT_GT(tps, 0);
  rig.runner.FlushSpeeds();
  const json speeds = json::parse(base::fs::ReadFile(rig.tmp.Path("local-speed.json")).value_or(""), nullptr, false);
  EXPECT_EQ(speeds["tiny"], tps) << speeds;
  EXPECT_EQ(rig.runner.Speed("tiny"), tps);
  // Beside it, the threads measured with the build's own benchmark when the model first
  // started, and the best answer at them.
  const json kept = speeds["/threads"]["tiny"];
  EXPECT_EQ(kept["threads"], (*p)->threads) << speeds;
  EXPECT_EQ(kept["batch"], (*p)->batch) << speeds;
  EXPECT_GE((*p)->threads, 1);
  EXPECT_EQ(kept["tps"], tps) << speeds;
}

TEST(RealLlama, KeepAliveZeroEndsTheRealProcess) {
  realRig rig;
  ASSERT_FALSE(rig.model.File.empty());
  auto p = rig.runner.ensure(base::Background(), {.KeepAlive = base::Duration()}, false, rig.model);
  ASSERT_TRUE(p) << p.error().message();
  const pid_t pid = (*p)->cmd->pid();
  const standin::SeenProcess engine(pid);
  const std::string url = (*p)->base;
  ASSERT_EQ(::kill(pid, 0), 0);
  rig.runner.release(*p);
  ASSERT_TRUE((*p)->done.Wait(base::kSecond * 10)) << "the engine did not end";
  EXPECT_FALSE(engine.Exists()) << "the process is gone, not only off the list";
  EXPECT_TRUE(rig.runner.Loaded().empty());
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kSecond * 2);
  EXPECT_FALSE(base::http::Client().Get(ctx, url + "/health")) << "nothing answers on its port";
}

// A port can be taken between its pick and the engine's bind: the engine that cannot bind
// it ends at once, and the next start gets another port. An engine that ends for its own
// reason is not started again.
TEST(RealLlama, APortTakenBeforeTheEngineBindsItGetsOneMoreStart) {
  realRig rig;
  ASSERT_FALSE(rig.model.File.empty());
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int takenPort = ntohs(a.sin_port);
  std::vector<int> picked;
  rig.runner.Port = [&] {
    picked.push_back(picked.empty() ? takenPort : freePort());
    return picked.back();
  };
  auto p = rig.runner.ensure(base::Background(), {}, false, rig.model);
  ::close(taken);
  ASSERT_TRUE(p) << p.error().message() << "\n" << base::fs::ReadFile(rig.tmp.Path("local-engine.log")).value_or("");
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ((*p)->base, "http://127.0.0.1:" + std::to_string(picked[1]) + "/engine");
  rig.runner.release(*p);

  LocalModel broken{.Name = "broken", .File = rig.tmp.Path("models/broken.gguf"), .Size = 9};
  ASSERT_TRUE(base::fs::WriteAtomic(broken.File, "not gguf\n", 0644));
  picked.clear();
  auto q = rig.runner.ensure(base::Background(), {}, false, broken);
  ASSERT_FALSE(q);
  EXPECT_TRUE(q.error().is(ErrEngineExited)) << q.error().message();
  EXPECT_EQ(picked.size(), 1u) << "an engine that bound its port and ended is not started again";
}

// The generated model in "models" and in an Ollama-style store, listed, read and hashed by
// the library, and the store's copy answering a chat from its blob path.
TEST(RealLlama, TheLibraryListsReadsHashesAndRunsTheRealModel) {
  realRig rig;
  ASSERT_FALSE(rig.model.File.empty());
  base::fs::TempDir store;
  const std::string bytes = base::fs::ReadFile(rig.model.File).value_or("");
  auto sum = base::proc::Run(base::Background(), {.path = "sha256sum", .args = {rig.model.File}});
  ASSERT_TRUE(sum.ok());
  const std::string hex = sum.output.substr(0, 64);
  ASSERT_TRUE(base::fs::MkdirAll(store.Path("blobs")));
  ASSERT_TRUE(base::fs::WriteAtomic(store.Path("blobs/sha256-" + hex), bytes, 0644));
  ASSERT_TRUE(base::fs::MkdirAll(store.Path("manifests/registry.ollama.ai/library/tinystore")));
  ASSERT_TRUE(base::fs::WriteAtomic(
      store.Path("manifests/registry.ollama.ai/library/tinystore/latest"),
      R"({"layers":[{"mediaType":"application/vnd.ollama.image.model","digest":"sha256:)" + hex + R"(","size":1}]})",
      0644));
  rig.runner.OllamaDir = store.path();

  auto local = rig.runner.Lookup("tiny");
  auto stored = rig.runner.Lookup("tinystore:latest");
  ASSERT_TRUE(local);
  ASSERT_TRUE(stored);
  EXPECT_EQ(local->Source, "duvra");
  EXPECT_EQ(stored->File, store.Path("blobs/sha256-" + hex));
  for (const auto& m : {*local, *stored}) {
    auto info = ggufOf(m);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->Arch, "llama");
    EXPECT_FALSE(info->ChatTemplate.empty());
    EXPECT_NE(ggufFileTypeName(info->FileType), "") << info->FileType;
  }

  std::string digest;
  for (int i = 0; i < 2000 && digest.empty(); ++i, ::usleep(5000)) digest = rig.runner.Lookup("tiny")->SHA256;
  EXPECT_EQ(digest, hex);
  // The digest is kept in memory before the file is written, so the file may lag a moment.
  struct stat st {};
  ASSERT_EQ(::stat(rig.model.File.c_str(), &st), 0);
  std::string kept;
  for (int i = 0; i < 2000 && kept.empty(); ++i, ::usleep(5000)) {
    const json hashes = json::parse(base::fs::ReadFile(rig.tmp.Path("local-hashes.json")).value_or("{}"), nullptr, false);
    kept = hashes.is_object() ? hashes.value(hashKey(rig.model.File, st), "") : "";
  }
  EXPECT_EQ(kept, hex);

  std::string chat = kChat;
  chat.replace(chat.find("\"tiny\""), 6, "\"tinystore:latest\"");
  auto answer = rig.runner.Do(base::Background(), "/v1/chat/completions", chat, *stored);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status(), 200);
  auto body = answer->ReadAll();
  ASSERT_TRUE(body);
  EXPECT_GE(steady(*body).size(), 2u) << *body;
}

}  // namespace
}  // namespace client
