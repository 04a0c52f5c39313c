#include "testing/engine/engine.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/http/client.h"
#include "base/http/server.h"
#include "receipt/receipt.h"
#include "testing/standin/child.h"

namespace {

// A failed request is recorded as a test failure but does not stop the test, and `status` then
// keeps the caller's value; callers start it at 0 so that a later status check fails too.
std::string post(base::http::Client& c, const std::string& url, const std::string& body, int& status) {
  auto resp = c.Post(base::Context(), url, "application/json", body);
  EXPECT_TRUE(resp) << resp.error().message();
  if (!resp) return "";
  status = resp->status();
  auto all = resp->ReadAll();
  return all ? *all : "";
}

TEST(EngineStandin, AnswersEveryRoutePlainAndStreamed) {
  auto engine = standin::Start(ENGINE_STANDIN, {"-chunks", "7"});
  ASSERT_TRUE(engine) << engine.error().message();
  base::http::Client c;
  auto health = c.Get(base::Context(), engine->url + "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status(), 200);

  const std::string req = R"({"model":"m","prompt":"hello there","stream":false})";
  struct Case {
    std::string path, body;
    int64_t output;
  } cases[] = {
      {"/v1/chat/completions", R"({"model":"m","messages":[]})", 7},
      {"/v1/chat/completions", R"({"model":"m","messages":[],"stream":true})", 7},
      {"/v1/completions", req, 7},
      {"/v1/completions", R"({"model":"m","prompt":"x","stream":true})", 7},
      {"/v1/embeddings", R"({"model":"m","input":"x"})", 0},
  };
  // The expected input is computed from the very body that was sent, so changing a request needs
  // no new number. Output is 7, one token per piece, except for embeddings, which generate
  // nothing.
  for (const auto& k : cases) {
    int status = 0;
    std::string answer = post(c, engine->url + k.path, k.body, status);
    EXPECT_EQ(status, 200) << k.path;
    auto u = receipt::Usage(answer);
    EXPECT_TRUE(u.found) << k.path << " " << k.body;
    EXPECT_EQ(u.input, standin::engine::PromptTokens(k.body)) << k.path;
    EXPECT_EQ(u.output, k.output) << k.path;
    if (k.body.find("\"stream\":true") != std::string::npos) {
      EXPECT_TRUE(answer.ends_with("data: [DONE]\n\n")) << answer;
    }
  }
}

TEST(EngineStandin, FailsAndBreaksWhenTold) {
  auto failing = standin::Start(ENGINE_STANDIN, {"-status", "500"});
  ASSERT_TRUE(failing);
  base::http::Client c;
  int status = 0;
  post(c, failing->url + "/v1/chat/completions", "{}", status);
  EXPECT_EQ(status, 500);

  auto broken = standin::Start(ENGINE_STANDIN, {"-chunks", "10", "-break-after", "3"});
  ASSERT_TRUE(broken);
  auto resp = c.Post(base::Context(), broken->url + "/v1/chat/completions", "application/json",
                     R"({"stream":true})");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status(), 200);
  // The 200 went out before the cut after piece 3 of 10, so only reading the body to its end can
  // reveal the failure.
  EXPECT_FALSE(resp->ReadAll()) << "a cut stream must not read as complete";
}

}  // namespace

TEST(EngineStandin, LoadsAndReportsItsSpeedLikeLlamaCpp) {
  // Atomic because the server reads it while the test's own thread changes it. It is declared
  // before the server, so it outlives every handler that refers to it.
  std::atomic<bool> loaded{false};
  standin::engine::Options o{.chunks = 3, .tokensPerSecond = 41.7, .loaded = [&] { return loaded.load(); }};
  base::http::Server srv(standin::engine::NewHandler(o));
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  const std::string url = "http://127.0.0.1:" + std::to_string(srv.port());
  base::http::Client c;
  auto loading = c.Get(base::Context(), url + "/health");
  ASSERT_TRUE(loading);
  EXPECT_EQ(loading->status(), 503);
  EXPECT_NE(loading->ReadAll()->find("Loading model"), std::string::npos);
  loaded = true;
  auto ready = c.Get(base::Context(), url + "/health");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status(), 200);

  for (const std::string body : {R"({"messages":[]})", R"({"messages":[],"stream":true})"}) {
    int status = 0;
    std::string answer = post(c, url + "/v1/chat/completions", body, status);
    EXPECT_NE(answer.find(R"("predicted_per_second":41.7)"), std::string::npos) << answer;
  }
}
