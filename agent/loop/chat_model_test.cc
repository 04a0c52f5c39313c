// The chat model client against the gateway stand-in, which records what it was sent,
// and the runner's hand-over of its services to the tool list and the guards.
#include "agent/loop/chat_model.h"

#include <gtest/gtest.h>

#include "agent/loop/runner.h"
#include "agent/tools/model_rig_test.h"
#include "agent/tools/tools.h"

namespace agent {
namespace {

using rig::json;

TEST(ChatModel, RequestForm) {
  rig::Standin s;
  s.model.Class = "batch";
  const std::vector<std::string> tools = {std::string(kShellTool)};
  const std::vector<Message> msgs = {{.role = "user", .content = "hi"}};
  ASSERT_TRUE(s.model.Complete(base::Background(), "m1", msgs, tools, {}));
  s.model.MaxTokens = -1;
  ASSERT_TRUE(s.model.Complete(base::Background(), "m1", msgs, {}, {.noThinking = true}));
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
  auto r = s.model.Complete(base::Background(), "m", {{.role = "user", .content = "hi"}}, {}, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->message.role, "assistant");
  EXPECT_TRUE(r->message.Cut);
  EXPECT_EQ(r->usage, (Usage{8, 1, 9}));

  const std::string body(400, 'e');
  s.script(400, json(body));  // the body's JSON text: a quote and 400 letters
  auto bad = s.model.Complete(base::Background(), "m", {}, {}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "model call: 400 Bad Request: \"" + std::string(299, 'e') + "...");
  s.script(200, json{{"choices", json::array()}});
  EXPECT_EQ(s.model.Complete(base::Background(), "m", {}, {}, {}).error().message(), "model reply has no choices");
  ChatModel closed;
  closed.BaseURL = "http://127.0.0.1:1";
  auto down = closed.Complete(base::Background(), "m", {}, {}, {});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message().substr(0, 12), "model call: ");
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
