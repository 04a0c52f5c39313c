// The fingerprint's twelve calls against the gateway stand-in's scripted chat route: what
// each sends, how the differences come out, and how the first failure ends it.
#include "garnock/apishare/fingerprint.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/http/server.h"
#include "testing/gateway/gateway.h"

namespace garnock {
namespace {

using nlohmann::json;

struct upstreamRig {
  upstreamRig() : srv(gateway.handler()) {
    // Port 0 lets the system pick a free port, which is then read back for the address. A
    // constructor cannot use ASSERT, so a failure to listen aborts.
    if (!srv.Listen("127.0.0.1:0")) std::abort();
    url = "http://127.0.0.1:" + std::to_string(srv.port());
  }
  json call(const std::string& method, const std::string& path, const std::string& body = "") {
    base::http::ClientRequest req;
    req.method = method;
    req.url = url + path;
    req.body = body;
    auto resp = http.Do(base::Background(), std::move(req));
    // A failed call gives null and a body that is not JSON gives a discarded value; neither
    // throws.
    return resp ? json::parse(resp->ReadAll().value_or(""), nullptr, false) : json();
  }
  // The next answer of the chat route.
  void answer(int status, const std::string& body) {
    // Scripted answers queue up: a test pushes one for each expected call before it measures, and
    // they are used in that order.
    call("POST", "/standin/script",
         json{{"path", "/v1/chat/completions"}, {"status", status}, {"body", body}}.dump());
  }
  std::vector<json> calls() {
    const json seen = call("GET", "/standin/requests");
    return seen["requests"].get<std::vector<json>>();
  }

  standin::gateway::Gateway gateway;
  base::http::Server srv;
  std::string url;
  base::http::Client http;
};

// prompt(3) is {"usage":{"prompt_tokens":3}}, the one part of a chat answer that the measurement
// reads.
std::string prompt(int n) { return json{{"usage", {{"prompt_tokens", n}}}}.dump(); }

TEST(Fingerprint, MeasuresEachProbeAgainstItsBase) {
  upstreamRig rig;
  // Base and probe counts in table order; the last probe counts fewer than its base.
  const std::vector<std::pair<int, int>> counts = {{3, 17}, {3, 9}, {4, 20}, {3, 8}, {3, 21}, {5, 4}};
  // Base first, then probe, as the calls are made. The first pair, 3 and 17, has to come out as
  // digits 14, and the last, 5 and 4, as rare -1.
  for (const auto& [base, probe] : counts) {
    rig.answer(200, prompt(base));
    rig.answer(200, prompt(probe));
  }
  // The address ends in a slash here, yet the path checked below has no doubled slash; the other
  // test passes it without one.
  auto fp = measureFingerprint(base::Background(), rig.http, rig.url + "/v1/", "fp-key", "tiny");
  ASSERT_TRUE(fp) << fp.error().message();
  EXPECT_EQ(*fp, (std::map<std::string, int64_t>{
                     {"digits", 14}, {"emoji", 6}, {"cjk", 16}, {"punct", 5}, {"code", 18}, {"rare", -1}}));

  // Written out again instead of being taken from kProbePairs, so that a change to the table fails
  // here. The escapes spell the same characters: F0 9F 98 80 is U+1F600 in UTF-8.
  const std::vector<std::string> texts = {
      "Number:", "Number: 1234567890123456789012345678901234567890",
      "Mood:",   "Mood: \xF0\x9F\x98\x80\xF0\x9F\x9A\x80\xF0\x9F\xA7\xA0\xF0\x9F\x94\xA5\xF0\x9F\x90\x8D",
      "Text:",   "Text: \u91cf\u5b50\u8ba1\u7b97\u673a\u7684\u7ea0\u9519\u7801\u4e0e\u5206\u5e03\u5f0f\u5b58\u50a8\u7684"
                 "\u7ea0\u5220\u7801",
      "Mark:",   R"(Mark: !!!???...---___***///\\\)",
      "Code:",   "Code: for(i=0;i<n;i++){a[i]=b[i]>>2;}",
      "Word:",   "Word: Donaudampfschifffahrtsgesellschaft"};
  auto calls = rig.calls();
  // Must stop the test on a mismatch, as the loop uses the index of a call to look up its text.
  ASSERT_EQ(calls.size(), texts.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_EQ(calls[i]["method"], "POST");
    EXPECT_EQ(calls[i]["path"], "/v1/chat/completions");
    EXPECT_EQ(calls[i]["header"]["Authorization"], "Bearer fp-key");
    EXPECT_EQ(calls[i]["header"]["Content-Type"], "application/json");
    // Compared as parsed JSON, so the order of the members does not matter.
    EXPECT_EQ(json::parse(calls[i]["body"].get<std::string>()),
              (json{{"model", "tiny"},
                    {"messages", json::array({{{"role", "user"}, {"content", texts[i]}}})},
                    {"max_tokens", 1},
                    {"temperature", 0}}));
  }
}

TEST(Fingerprint, TheFirstFailureEndsIt) {
  struct failCase {
    std::string name;
    std::vector<std::pair<int, std::string>> answers;
    std::string error;
    // The requests made up to and including the failing one. In the emoji row the digits pair
    // takes two and the emoji base a third, and the probe that gets 503 is the fourth.
    size_t calls;
  };
  const std::vector<failCase> cases = {
      {"401 at once", {{401, "no"}}, "pair digits: the upstream said 401 Unauthorized", 1},
      {"200 without usage", {{200, R"({"choices":[]})"}}, "pair digits: the upstream reported no prompt token count",
       1},
      {"a count of 0", {{200, prompt(0)}}, "pair digits: the upstream reported no prompt token count", 1},
      {"not JSON", {{200, "<html>"}}, "pair digits: the upstream reported no prompt token count", 1},
      {"the emoji probe fails", {{200, prompt(3)}, {200, prompt(9)}, {200, prompt(3)}, {503, ""}},
       "pair emoji: the upstream said 503 Service Unavailable", 4},
  };
  for (const failCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    upstreamRig rig;
    for (const auto& [status, body] : tc.answers) rig.answer(status, body);
    auto fp = measureFingerprint(base::Background(), rig.http, rig.url + "/v1", "k", "tiny");
    ASSERT_FALSE(fp);
    EXPECT_EQ(fp.error().message(), tc.error);
    EXPECT_EQ(rig.calls().size(), tc.calls) << "nothing is retried";
  }
}

}  // namespace
}  // namespace garnock
