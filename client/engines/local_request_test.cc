/*
 * Drives LocalRunner's requests over real HTTP against scripted engines and a fake Ollama, and
 * checks its model list without any engine. A request is counted on its engine by ensure and
 * counted off when its answer ends; a test that calls ensure itself has to call release. The
 * engines follow a small JSON text given with the model. The list tests put in their own Scan and
 * a clock moved by hand, so the number of scans is exact.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "base/http/mux.h"
#include "base/http/server.h"
#include "client/test_support/engine_test_rig.h"
#include "client/models/ollama.h"

namespace client {
namespace {

using testing::engineRig;

const std::string kChat = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})";

// Puts a stand-in in the real Ollama's place for one test.
class fakeOllama {
 public:
  // The handler uses mu_ and the lists. They are declared before server_, so they exist before it
  // is built and are destroyed after it.
  fakeOllama() : server_([this] {
      base::http::Mux mux;
      mux.Handle("POST /{path...}", [this](base::http::ResponseWriter& w, base::http::Request& r) {
        std::lock_guard lock(mu_);
        // Path and body are added under one lock, so the same index in both lists is the same
        // request. A body that cannot be read within 1 MiB is kept as an empty string.
        paths.push_back(r.path());
        bodies.push_back(r.ReadBody(1 << 20).value_or(""));
        w.header().Set("Content-Type", "application/json");
        (void)w.Write(R"({"from":"ollama"})");
      });
      return mux;
    }()) {
    // Port 0 lets the system pick a free port, so the address can only be put together after this
    // call.
    EXPECT_TRUE(server_.Listen("127.0.0.1:0"));
    savedAddr_ = ollamaAddr;
    savedRunning_ = ollamaRunning;
    ollamaAddr = "http://127.0.0.1:" + std::to_string(server_.port());
    // Asks the flag on every call, so a test can switch Ollama off and on midway.
    ollamaRunning = [this](const base::Context&) { return running.load(); };
  }
  // Puts the globals back while the server still exists; members are destroyed only after this
  // body has run.
  ~fakeOllama() {
    ollamaAddr = savedAddr_;
    ollamaRunning = savedRunning_;
  }

  std::atomic<bool> running{true};
  std::mutex mu_;
  std::vector<std::string> paths, bodies;

 private:
  base::http::Server server_;
  std::string savedAddr_;
  std::function<bool(const base::Context&)> savedRunning_;
};

TEST(LocalDo, StreamsTheEngineAnswerUnchangedAndRecordsItsSpeed) {
  engineRig rig;
  const LocalModel m = rig.model("m", 0, R"({"chunks": 20, "tps": 41.7})");
  auto answer = rig.runner.Do(base::Background(), "/v1/chat/completions", kChat, m);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status(), 200);
  EXPECT_EQ(answer->header().Get("Content-Type"), "text/event-stream");
  // Reading to the end is what ends the request and records its speed, so this has to come before
  // the speed checks below.
  auto body = answer->ReadAll();
  ASSERT_TRUE(body) << body.error().message();

  // The same request straight to the engine.
  auto p = rig.runner.ensure(base::Background(), {}, false, m);
  ASSERT_TRUE(p);
  base::http::Client http;
  base::http::ClientRequest straight = engineRequest(**p, "POST", "/v1/chat/completions");
  straight.header.Set("Content-Type", "application/json");
  straight.body = kChat;
  auto direct = http.Do(base::Background(), std::move(straight));
  ASSERT_TRUE(direct);
  EXPECT_EQ(*body, *direct->ReadAll()) << "the answer reaches the caller byte for byte";
  EXPECT_THAT(*body, ::testing::HasSubstr("data: [DONE]"));
  // Gives back the count that the test's own ensure took.
  rig.runner.release(*p);

  // Has the speeds written out before the file is read.
  rig.runner.FlushSpeeds();
  EXPECT_EQ(*base::fs::ReadFile(rig.tmp.Path("local-speed.json")), "{\n  \"m\": 41.7\n}");
  EXPECT_EQ(rig.runner.Speed("m"), 41.7);

  // The engine is set to 99, so a speed of 0 shows that the embedding was left out, not that
  // nothing was reported.
  const LocalModel e = rig.model("e", 0, R"({"tps": 99})");
  auto embedded = rig.runner.Do(base::Background(), "/v1/embeddings", R"({"model":"e","input":"hi"})", e);
  ASSERT_TRUE(embedded);
  EXPECT_THAT(*embedded->ReadAll(), ::testing::HasSubstr("\"embedding\""));
  EXPECT_EQ(rig.runner.Speed("e"), 0) << "an embedding records no speed";
  EXPECT_EQ(rig.runner.Loaded().size(), 2u);
}

TEST(LocalDo, AnEngineThatCrashedIsStartedAgainOnTheNextRequest) {
  engineRig rig;
  const LocalModel m = rig.model("m", 0, R"({"chunks": 10, "crash_after": 3})");
  // Taken only to hold on to the engine process, so the test can wait for its exit later; the
  // count is given back at once.
  auto first = rig.runner.ensure(base::Background(), {}, false, m);
  ASSERT_TRUE(first);
  rig.runner.release(*first);

  auto cut = rig.runner.Do(base::Background(), "/v1/chat/completions", kChat, m);
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_FALSE(cut->ReadAll()) << "the stream breaks off when the engine dies";
  cut->Close();
  // Without this wait the next request could still meet the dying engine.
  ASSERT_TRUE((*first)->done.Wait(base::kSecond * 10));

  // Changed before the next start; otherwise the fresh engine would break off after 3 chunks too.
  engineRig::behave(m.File, R"({"chunks": 10})");
  auto again = rig.runner.Do(base::Background(), "/v1/chat/completions", kChat, m);
  ASSERT_TRUE(again) << again.error().message();
  auto body = again->ReadAll();
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_THAT(*body, ::testing::HasSubstr("data: [DONE]"));
  auto loaded = rig.runner.Loaded();
  ASSERT_EQ(loaded.size(), 1u) << "the crashed engine left the pool";
}

TEST(LocalDo, EngineErrorsAreAnswers) {
  engineRig rig;
  const LocalModel m = rig.model("m", 0);
  // The engine was reached and replied, so its 404 arrives as a status. An error result is kept
  // for requests that got no answer at all.
  auto answer = rig.runner.Do(base::Background(), "/v1/nonexistent", "{}", m);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status(), 404);
  answer->Close();
  auto p = rig.runner.ensure(base::Background(), {}, false, m);
  ASSERT_TRUE(p);
  // The 1 is the ensure just above; a request left uncounted would make it 2.
  EXPECT_EQ((*p)->active, 1) << "closing the answer ended its request";
  rig.runner.release(*p);
}

TEST(LocalModels, LookupIgnoresCaseAndTheLocalPrefixAndTheListIsKept30Seconds) {
  base::FakeClock clock;
  LocalRunner r;
  r.Clock = &clock;
  int scans = 0;
  r.Scan = [&] {
    ++scans;
    // The first and third names differ only in case, so both match the lookup and the order
    // decides.
    return std::vector<LocalModel>{{.Name = "Qwen3:8B"}, {.Name = "Ünïcode"}, {.Name = "qwen3:8b", .File = "second"}};
  };
  auto found = r.Lookup("local/qwen3:8b");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Name, "Qwen3:8B") << "the first match in scan order";
  // These letters lie outside ASCII, so the match needs the Unicode case folding.
  EXPECT_TRUE(r.Lookup("üNÏCODE"));
  EXPECT_FALSE(r.Lookup("local/local/qwen3:8b")) << "only one prefix is removed";
  EXPECT_FALSE(r.Lookup("qwen3"));
  EXPECT_EQ(scans, 1);
  // The list is scanned again only when it is older than 30 seconds: at exactly 30 it is kept, at
  // 31 it is not.
  clock.Advance(base::kSecond * 30);
  (void)r.Models();
  EXPECT_EQ(scans, 1);
  clock.Advance(base::kSecond);
  EXPECT_EQ(r.Models().size(), 3u);
  EXPECT_EQ(scans, 2);
}

TEST(LocalModels, AnEmptyListAndRescanScanAgain) {
  base::FakeClock clock;
  LocalRunner r;
  r.Clock = &clock;
  int scans = 0;
  // The first two scans find nothing and the third finds one model. After that the list is kept
  // until rescan empties it, which makes the fourth scan.
  r.Scan = [&] { return ++scans < 3 ? std::vector<LocalModel>{} : std::vector<LocalModel>{{.Name = "m"}}; };
  EXPECT_TRUE(r.Models().empty());
  EXPECT_TRUE(r.Models().empty());
  EXPECT_EQ(r.Models().size(), 1u) << "an empty list is scanned again at once";
  EXPECT_EQ(scans, 3);
  (void)r.Models();
  EXPECT_EQ(scans, 3);
  r.rescan();
  (void)r.Models();
  EXPECT_EQ(scans, 4);
}

TEST(LocalDo, OllamaStoreModelsFallBackToARunningOllama) {
  engineRig rig;
  ASSERT_TRUE(base::fs::RemoveAll(rig.tmp.Path("llama")));  // no local engine: every start fails
  fakeOllama ollama;
  // No other test here uses this name: the set of failed models lasts as long as the process, so a
  // shared name would carry this failure into another test.
  const LocalModel m{.Name = "llama3.2:3b-fallback", .File = "/nonexistent", .Source = "ollama"};
  const std::string body = R"({"model":"local/Llama3.2:3B-fallback","messages":[]})";

  // With Ollama off the failure is not remembered either, so the next request tries a local start
  // again.
  ollama.running = false;
  auto refused = rig.runner.Do(base::Background(), "/v1/chat/completions", body, m);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrNoEngine)) << "no Ollama: the start's error";

  ollama.running = true;
  // This start fails too, but now Ollama runs: the name is remembered and the request is passed
  // on.
  auto answered = rig.runner.Do(base::Background(), "/v1/chat/completions", body, m);
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(*answered->ReadAll(), R"({"from":"ollama"})");
  int starts = 0;
  // Counts attempts to find a local engine, so 0 shows that the request below skipped the start.
  rig.runner.Server = [&](const base::Context&) -> base::Result<std::string> {
    ++starts;
    return ErrNoEngine;
  };
  auto direct = rig.runner.Do(base::Background(), "/v1/chat/completions", "not json", m);
  ASSERT_TRUE(direct);
  EXPECT_EQ(starts, 0) << "a model that failed to start goes to Ollama directly";
  {
    std::lock_guard lock(ollama.mu_);
    // Two of the three requests arrived; the refused one was never sent.
    ASSERT_EQ(ollama.bodies.size(), 2u);
    EXPECT_EQ(nlohmann::json::parse(ollama.bodies[0])["model"], "llama3.2:3b-fallback") << "the local name";
    EXPECT_EQ(ollama.bodies[1], "not json") << "a body that is not JSON goes as it is";
    EXPECT_EQ(ollama.paths[0], "/v1/chat/completions");
  }

  // The same failed start, with Ollama still running, but the model's source is not "ollama", so
  // the start's error comes back.
  const LocalModel own{.Name = "own-model-fallback", .File = "/nonexistent", .Source = "local-models"};
  auto notOllamas = rig.runner.Do(base::Background(), "/v1/chat/completions", body, own);
  EXPECT_FALSE(notOllamas) << "only models of Ollama's store fall back";
}

// An mlx model is sent on before any local engine is started, so a bare runner without the rig is
// enough.
TEST(LocalDo, MLXModelsGoWhereMLXBaseSays) {
  fakeOllama ollama;
  LocalRunner r;
  const LocalModel m{.Name = "mlx-model", .Engine = "mlx"};
  auto answered = r.Do(base::Background(), "/v1/chat/completions", R"({"model":"x"})", m);
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered->ReadAll(), R"({"from":"ollama"})");
  ollama.running = false;
  auto refused = r.Do(base::Background(), "/v1/chat/completions", R"({"model":"x"})", m);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("tembra-mlx"));
}

}  // namespace
}  // namespace client
