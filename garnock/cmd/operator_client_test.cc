// The operator client against the controller stand-in: what counts as success for each
// call, the words of a refusal, the URL and the checks made before any call.
#include "garnock/cmd/operator_client.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "garnock/cmd/operator_testing.h"

namespace garnock {
namespace {

using optest::seen;
using optest::standIn;

const nlohmann::ordered_json kBody = {{"b", 1}, {"a", "<x>"}};

TEST(OperatorClient, StatusesAndAnswers) {
  standIn ctl;
  const operatorSettings s = ctl.settings();
  nlohmann::ordered_json out;
  std::string raw;
  struct tc {
    const char* name;
    base::Result<void> got;
    std::string err;  // empty: success
  };
  const std::vector<tc> cases = {
      {"200 decoded", operatorGet(base::Background(), s, "/v1/plain", &out), ""},
      {"201 counts for a call", operatorDo(base::Background(), "PUT", s, "/v1/created", kBody, &out), ""},
      {"201 is no GET answer", operatorGet(base::Background(), s, "/v1/created", &out), "201 Created: {\"id\":\"x1\"}"},
      {"204 without a target", operatorCall(base::Background(), s, "/v1/empty", kBody), ""},
      {"204 with a target", operatorCall(base::Background(), s, "/v1/empty", kBody, &out), "*"},
      {"403 with its words", operatorGet(base::Background(), s, "/v1/forbidden", &out),
       "403 Forbidden: role node may not call this"},
      {"a refusal shows 512 bytes", operatorCall(base::Background(), s, "/v1/long", kBody),
       "400 Bad Request: " + std::string(512, 'x')},
      {"raw up to the limit", operatorGet(base::Background(), s, "/v1/big", &raw, 1000), ""},
  };
  for (const tc& c : cases) {
    if (c.err.empty()) {
      EXPECT_TRUE(c.got) << c.name << ": " << c.got.error().message();
    } else {
      ASSERT_FALSE(c.got) << c.name;
      if (c.err != "*") {
        EXPECT_EQ(c.got.error().message(), c.err) << c.name;
      }
    }
  }
  // The rest of a raw body stays unread; without a limit below it, all of it arrives.
  EXPECT_EQ(raw, std::string(1000, 'b'));
  ASSERT_TRUE(operatorGet(base::Background(), s, "/v1/big", &raw));
  EXPECT_EQ(raw, std::string(5000, 'b'));
  // A JSON answer beyond the limit fails rather than being cut into something else.
  EXPECT_FALSE(operatorGet(base::Background(), s, "/v1/created", &raw, 4));

  // A call sends canonical JSON with its type; a GET sends neither.
  const std::vector<seen> calls = ctl.calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0].method, "GET");
  EXPECT_EQ(calls[0].contentType, "");
  EXPECT_EQ(calls[0].body, "");
  EXPECT_EQ(calls[1].method, "PUT");
  EXPECT_EQ(calls[1].contentType, "application/json");
  EXPECT_EQ(calls[1].body, R"({"b":1,"a":"\u003cx\u003e"})");
  EXPECT_EQ(calls[3].method, "POST");
  // Every call enrols afresh: nothing is kept between calls.
  EXPECT_EQ(ctl.enrolments(), int(cases.size()) + 2);
}

TEST(OperatorClient, TrailingSlashesGiveTheSameURL) {
  standIn ctl;
  for (const std::string tail : {"", "/", "///"}) {
    operatorSettings s = ctl.settings();
    s.controller += tail;
    nlohmann::ordered_json out;
    ASSERT_TRUE(operatorGet(base::Background(), s, "/v1/plain", &out)) << tail;
  }
  for (const seen& c : ctl.calls()) EXPECT_EQ(c.target, "/v1/plain");
}

TEST(OperatorClient, RefusesBeforeItCalls) {
  standIn ctl;
  nlohmann::ordered_json out;

  // No CA file: nothing reaches the controller, and no key is made.
  operatorSettings s = ctl.settings();
  s.ca = ctl.dir.Path("missing.pem");
  EXPECT_FALSE(operatorGet(base::Background(), s, "/v1/plain", &out));
  EXPECT_FALSE(base::fs::Exists(s.key));
  EXPECT_EQ(ctl.enrolments(), 0);

  // A key the controller never saw, without a token: the enrolment's refusal.
  auto r = operatorGet(base::Background(), ctl.settings(""), "/v1/plain", &out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "enroll: 401 Unauthorized: a join token is required");
  EXPECT_TRUE(ctl.calls().empty());

  // Once enrolled, the same key needs no token.
  ASSERT_TRUE(operatorGet(base::Background(), ctl.settings(), "/v1/plain", &out));
  EXPECT_TRUE(operatorGet(base::Background(), ctl.settings(""), "/v1/plain", &out));
}

TEST(OperatorClient, RefusesAPeerThatIsNoController) {
  standIn node("node");
  nlohmann::ordered_json out;
  EXPECT_FALSE(operatorGet(base::Background(), node.settings(), "/v1/plain", &out));
  // Refused in the handshake: no request got through.
  EXPECT_EQ(node.enrolments(), 0);
  EXPECT_TRUE(node.calls().empty());
}

}  // namespace
}  // namespace garnock
