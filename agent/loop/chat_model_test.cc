// The chat model client against the gateway stand-in, which records what it was sent,
// and the runner's hand-over of its services to the tool list and the guards.
#include "agent/loop/chat_model.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/loop/runner.h"
#include "agent/tools/model_rig_test.h"
#include "agent/tools/tools.h"
#include "testing/standin/closed_port.h"

namespace agent {
namespace {

using rig::json;

TEST(ChatModel, RequestForm) {
  rig::Standin s;
  s.model.Class = "batch";
  const std::vector<std::string> tools = {std::string(kShellTool)};
  const std::vector<Message> msgs = {{.role = "user", .content = "hi"}};
  ASSERT_TRUE(s.model.Complete(base::Background(), "m1", msgs, tools));
  s.model.MaxTokens = -1;
  ASSERT_TRUE(s.model.Complete(WithNoThinking(base::Background()), "m1", msgs, {}));
  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].dump(), json({{"model", "m1"},
                                  {"messages", {{{"role", "user"}, {"content", "hi"}}}},
                                  {"stream", false},
                                  {"max_tokens", 8192},
                                  {"tools", {json::parse(kShellTool)}}})
                                .dump());
  EXPECT_FALSE(reqs[1].contains("max_tokens"));
  EXPECT_FALSE(reqs[1].contains("tools"));
  EXPECT_EQ(reqs[1]["chat_template_kwargs"], (json{{"enable_thinking", false}}));

  base::http::Client http;
  auto raw = json::parse(http.Get(base::Background(), s.url + "/standin/requests")->ReadAll().value_or(""));
  EXPECT_EQ(raw["requests"][0]["path"], "/v1/chat/completions") << "one trailing slash of the base is dropped";
  EXPECT_EQ(raw["requests"][0]["header"]["Authorization"], "Bearer k");
  EXPECT_EQ(raw["requests"][0]["header"]["X-Service-Class"], "batch");
}

TEST(ChatModel, ReplyAndErrors) {
  rig::Standin s;
  s.script(200, rig::answer({{"role", "tool"}, {"content", "part"}}, "length", 9));
  auto r = s.model.Complete(base::Background(), "m", {{.role = "user", .content = "hi"}}, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->message.role, "assistant");
  EXPECT_TRUE(r->message.Cut);
  EXPECT_EQ(r->usage, (Usage{8, 1, 9}));

  const std::string body(400, 'e');
  s.script(400, json(body));  // the body's JSON text: a quote and 400 letters
  auto bad = s.model.Complete(base::Background(), "m", {}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "model call: 400 Bad Request: \"" + std::string(299, 'e') + "...");
  s.script(200, json{{"choices", json::array()}});
  EXPECT_EQ(s.model.Complete(base::Background(), "m", {}, {}).error().message(), "model reply has no choices");
  const standin::ClosedPort refusing;
  ChatModel closed;
  closed.BaseURL = refusing.url();
  auto down = closed.Complete(base::Background(), "m", {}, {});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message().substr(0, 12), "model call: ");
}

// Where the request goes and how often it is tried, by base address and scripted status.
TEST(ChatModel, AddressesAndTries) {
  struct tryCase {
    std::string base;  // appended to the stand-in's address
    int status;
    int count;         // answers scripted
    std::string path;  // where the first request went
    size_t tries;      // requests made
    std::string error; // start of the error; empty: success
  };
  const std::vector<tryCase> cases = {
      {"/v1/", 200, 1, "/v1/chat/completions", 1, ""},
      {"/v1", 200, 1, "/v1/chat/completions", 1, ""},
      {"/v1//", 200, 1, "/v1//chat/completions", 1, ""},
      {"/v1", 400, 1, "/v1/chat/completions", 1, "model call: 400 Bad Request: "},
      {"/v1", 503, 4, "/v1/chat/completions", 4, "model call: 503 Service Unavailable: "},
      {"/v1", 429, 1, "/v1/chat/completions", 2, ""},  // the second try gets the default answer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + std::to_string(c.status));
    rig::Standin s;
    s.model.BaseURL = s.url + c.base;
    s.model.Tries = 0;  // the default, 4
    s.model.Backoff = base::kMillisecond;
    const json ok = rig::answer({{"role", "assistant"}, {"content", "fine"}}, "stop", 3);
    json sc = {{"path", c.path}, {"status", c.status}, {"count", c.count},
               {"body", (c.status == 200 ? ok : json{{"error", "no"}}).dump()}};
    base::http::Client http;
    ASSERT_EQ(http.Post(base::Background(), s.url + "/standin/script", "application/json", sc.dump())->status(), 200);
    auto r = s.model.Complete(base::Background(), "m", {{.role = "user", .content = "hi"}}, {});
    auto raw = json::parse(http.Get(base::Background(), s.url + "/standin/requests")->ReadAll().value_or(""));
    ASSERT_EQ(raw["requests"].size(), c.tries);
    EXPECT_EQ(raw["requests"][0]["path"], c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message().substr(0, c.error.size()), c.error);
    }
  }
}

TEST(ChatModel, CancelledDuringBackoffReturnsAtOnce) {
  rig::Standin s;
  s.script(503, json{{"error", "busy"}}, 4);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The caller gives up once the first answer is in; with an hour's back-off only the
  // cancellation can end the wait.
  std::thread giveUp([&, cancel = cancel] {
    while (s.requests().empty()) std::this_thread::yield();
    cancel();
  });
  s.model.Tries = 0;
  s.model.Backoff = base::kHour;
  auto r = s.model.Complete(ctx, "m", {{.role = "user", .content = "hi"}}, {});
  giveUp.join();
  ASSERT_FALSE(r);
  // The stand-in records the request before it answers, so the cancellation can also land
  // while the answer is still on its way: then the failed attempt's own error comes back,
  // as the context has ended by the time it is in. Either way nothing waits for the hour.
  if (!r.error().is(base::ErrCanceled)) {
    EXPECT_EQ(r.error().message(), R"(model call: 503 Service Unavailable: {"error":"busy"})");
  }
  EXPECT_EQ(s.requests().size(), 1u);
}

TEST(ChatModel, RealServerAnswersAndCuts) {
  rig::RealServer real(4096);
  ASSERT_TRUE(real.up());
  const std::vector<Message> msgs = {{.role = "user", .content = "Say hello."}};
  auto r = real.model.Complete(base::Background(), "m", msgs, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->message.role, "assistant");
  EXPECT_GT(r->usage.total_tokens, 0);
  EXPECT_EQ(r->usage.total_tokens, r->usage.prompt_tokens + r->usage.completion_tokens);
  real.model.MaxTokens = 3;
  auto cut = real.model.Complete(base::Background(), "m", msgs, {});
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_TRUE(cut->message.Cut);
  EXPECT_EQ(cut->usage.completion_tokens, 3);
}

struct pictures : Media {
  base::Result<std::string> Image(const base::Context&, std::string_view, std::string_view) override { return {"png"}; }
  base::Result<std::string> Speech(const base::Context&, std::string_view, std::string_view) override { return {"wav"}; }
};

TEST(Runner, HandsItsServicesOn) {
  Runner r;
  Manifest m{.tools = {"media", "sleep"}};
  EXPECT_EQ(r.tools(&m).size(), 1u);
  r.Media = std::make_shared<pictures>();
  r.CanSleep = true;
  EXPECT_EQ(r.tools(&m).size(), 4u);
  r.IdleCapTokens = 3000000;
  EXPECT_EQ(r.extendTokens(200000, 200000), 200000) << "no idle test";
  r.Idle = [] { return true; };
  EXPECT_EQ(r.extendTokens(200000, 200000), 700000);
  BreakerConfig cfg{.MaxRepeatCalls = 1};
  EXPECT_FALSE(r.checkBreakerBeforeTool({}, {}).stop);
  r.Breaker = &cfg;
  EXPECT_TRUE(r.checkBreakerBeforeTool({}, {}).stop);
}

}  // namespace
}  // namespace agent
