// The provider against the gateway stand-in, which is also the upstream for the answers
// the real llama-server cannot give (a 429, a body without usage): what reaches the
// upstream and the gateway, what is counted, and the poll loop on a moved clock.
#include "garnock/apishare/provider.h"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "base/http/server.h"
#include "base/log_capture.h"
#include "base/strconv.h"
#include "garnock/apishare/token_counter.h"
#include "testing/gateway/gateway.h"
#include "testing/standin/free_port.h"

namespace garnock {
namespace {

using nlohmann::json;

// Expected in every 502 case of the table below, whether the offer was refused or the connection
// failed: the gateway gets the same text each time, and the cause appears only in the log.
constexpr const char* kUnreachable = R"({"error":{"message":"the provider's upstream could not be reached"}})";

// The gateway stand-in on a port of its own, with a provider pointed at it for both ends.
struct providerRig {
  // Listens before it builds any address, because port 0 lets the system choose the port and
  // port() is read afterwards. Both addresses carry extra trailing slashes, so the provider's
  // joining of paths is exercised with something to trim: "/v1//" has to end up as
  // "/v1/chat/completions".
  providerRig() : srv(gateway.handler()) {
    if (!srv.Listen("127.0.0.1:0")) std::abort();
    url = "http://127.0.0.1:" + std::to_string(srv.port());
    p.Gateway = url + "/";
    p.GatewayKey = "gw-key";
    p.Upstream = url + "/v1//";
    p.UpstreamKey = "up-key";
    p.Models = {{.Name = "chat", .Upstream = "up-model", .Tier = 3}};
    // The provider gets a pointer to the rig's clock. The clock is declared before the provider,
    // so it is destroyed after it.
    p.clock = &clock;
  }
  // Joins the loop before the members it uses are destroyed, also when a failed ASSERT leaves a
  // test early. Destroying a std::thread that is still joinable would end the whole program.
  ~providerRig() { stop(); }

  // Gives a null value when the request itself fails and a discarded one when the answer is not
  // JSON. The parser is told not to throw, so a bad answer shows up as a failed expectation in the
  // test.
  json call(const std::string& method, const std::string& path, const std::string& body = "") {
    base::http::ClientRequest req;
    req.method = method;
    req.url = url + path;
    req.body = body;
    auto resp = http.Do(base::Background(), std::move(req));
    if (!resp) return json();
    return json::parse(resp->ReadAll().value_or(""), nullptr, false);
  }
  void script(const json& s) { call("POST", "/standin/script", s.dump()); }
  json replies(const std::string& wait = "") { return call("GET", "/standin/apishare/replies" + wait); }
  // Looks the reply up by offer ID without waiting, so the reply must already have been delivered.
  // The result is null when the gateway has none for that ID, which callers can check with
  // is_object().
  json reply(const std::string& id) {
    const json seen = replies();
    for (const json& r : seen["replies"]) {
      if (r["id"] == id) return r;
    }
    return json();
  }
  // The upstream calls the stand-in received, in order.
  std::vector<json> upstreamCalls() {
    std::vector<json> out;
    const json seen = call("GET", "/standin/requests");
    for (const json& r : seen["requests"]) {
      if (r["path"] == "/v1/chat/completions") out.push_back(r);
    }
    return out;
  }

  // Runs the provider's loop on its own thread and keeps the cancel function for stop(). The
  // thread writes `result`, so a test may read it only after stop() has joined the thread.
  void start() {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    this->cancel = cancel;
    loop = std::thread([this, ctx] { result = p.Run(ctx); });
  }
  // Can be called repeatedly, and without start(): the thread is not joinable then, and the empty
  // cancel function is not touched. Tests that stop the loop themselves rely on this when the
  // destructor calls it again.
  void stop() {
    if (!loop.joinable()) return;
    cancel();
    loop.join();
  }

  standin::gateway::Gateway gateway;
  base::http::Server srv;
  std::string url;
  base::http::Client http;
  base::FakeClock clock{base::Time::Unix(1765000000)};
  APIProvider p;
  std::thread loop;
  base::CancelFunc cancel;
  base::Result<void> result;
};

// The cases pin down that the value is read from its right end, because an upstream ID may hold
// colons itself. In "x=a:b:c:2" the last field is the tier and "a:b:c" the ID; in "x=a:b:2:fam"
// the last field is no tier, so it is the family and the 2 before it is the tier.
TEST(ModelFlag, ParsesNameUpstreamTierFamily) {
  struct parseCase {
    std::string value;
    std::string error;  // empty: parses
    // Stays at its default in the rows that expect an error, where it is not compared.
    apiShareModel want{};
  };
  const std::vector<parseCase> cases = {
      {"chat=small:3", "", {"chat", "small", 3, ""}},
      {"chat=org/m:beta:4:llama", "", {"chat", "org/m:beta", 4, "llama"}},
      {"x=a:b:2:fam", "", {"x", "a:b", 2, "fam"}},
      {"x=a:2:fam", "", {"x", "a", 2, "fam"}},
      {"x=a:b:c:2", "", {"x", "a:b:c", 2, ""}},
      {"x=:2", "", {"x", "", 2, ""}},
      {"x=m:0", R"(-model "x=m:0": the tier is 1 to 4)"},
      {"x=m:5", R"(-model "x=m:5": the tier is 1 to 4)"},
      {"chat=a:b:c", R"(-model "chat=a:b:c": the tier is 1 to 4)"},
      {"x=m", R"(-model "x=m": want name=upstream-id:tier[:family])"},
      {"=m:2", R"(-model "=m:2": want name=upstream-id:tier[:family])"},
      {"chat", R"(-model "chat": want name=upstream-id:tier[:family])"},
      {"x=3:fam", R"(-model "x=3:fam": the tier is 1 to 4)"},
  };
  for (const parseCase& tc : cases) {
    SCOPED_TRACE(tc.value);
    multiModel m;
    auto ok = m.Set(tc.value);
    if (!tc.error.empty()) {
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().message(), tc.error);
      // A refused value must leave the list untouched, not add a half-read model.
      EXPECT_TRUE(m.models.empty());
      continue;
    }
    ASSERT_TRUE(ok) << ok.error().message();
    ASSERT_EQ(m.models.size(), 1u);
    EXPECT_EQ(m.models[0], tc.want);
  }
}

TEST(TokenCounter, ReadsTheLastTotalAcrossWritesElseBytesOverFour) {
  tokenCounter split;
  // The piece stops inside the number 123, so the first reading is 1. The next write completes the
  // digits in the kept tail and the reading is replaced, not added to.
  split.Write(R"(data: {"usage":{"total_tokens":1)");
  EXPECT_EQ(split.tokens(), 1) << "the digits so far";
  split.Write(R"(23}})");
  EXPECT_EQ(split.tokens(), 123) << "read again whole once the rest arrived";
  split.Write(R"(data: {"usage":{"total_tokens" :  57}})");
  EXPECT_EQ(split.tokens(), 57) << "the last figure counts";
  // 5,000 bytes are more than the 4,096 kept, so the tail now holds nothing but x and the key
  // cannot be found again. The 57 survives because it is stored apart from the tail.
  split.Write(std::string(5000, 'x'));
  EXPECT_EQ(split.tokens(), 57) << "kept once its text has left the tail";

  tokenCounter plain;
  plain.Write(std::string(4000, 'a'));
  plain.Write("abc");
  // 4,000 + 3 bytes divided by 4 is 1,000 with the remainder dropped.
  EXPECT_EQ(plain.tokens(), 1000);
  tokenCounter empty;
  empty.Write(R"("total_tokens": null)");
  // No digits follow the key, so there is no figure to use and the size decides: the text is 20
  // bytes long, which gives 5.
  EXPECT_EQ(empty.tokens(), 5);
}

// One offer answered straight through `answer`; the upstream is the stand-in's own chat
// route, scripted where the case needs it.
struct answerCase {
  std::string name;
  std::string path = "/v1/chat/completions";
  std::string body = R"({"model":"chat","messages":[{"role":"user","content":"hi"}]})";
  // Null scripts nothing, which suits the cases that are expected to fail before any upstream
  // answers.
  json upstreamScript = nullptr;
  std::string status;  // X-Upstream-Status at the gateway
  std::string replyBody;  // empty: not compared
  int64_t counted;
  // Changes the fresh provider before it gets the offer, for example to add a model or to move the
  // upstream.
  std::function<void(APIProvider&)> setup = nullptr;
};

// Each case gets a new provider, so usedToday() starts at nothing and shows what this one answer
// added. The gateway is shared by all the cases, and the IDs o1 to o8 keep their replies apart.
TEST(Provider, AnswersReachTheGatewayAndAreCounted) {
  const std::string usage57 = R"({"id":"c1","usage":{"prompt_tokens":50,"completion_tokens":7,"total_tokens":57}})";
  const std::string bytes4003(4003, 'z');
  const std::string tooMany = R"({"error":{"message":"slow down"}})";
  const std::vector<answerCase> cases = {
      {.name = "total_tokens 57",
       .upstreamScript = {{"status", 200}, {"body", usage57}, {"content_type", "application/json"}},
       .status = "200", .replyBody = usage57, .counted = 57},
      {.name = "4,003 bytes without total_tokens", .upstreamScript = {{"status", 200}, {"body", bytes4003}, {"content_type", "application/json"}},
       .status = "200", .replyBody = bytes4003, .counted = 1000},
      {.name = "a 429 is relayed and counts nothing", .upstreamScript = {{"status", 429}, {"body", tooMany}, {"content_type", "application/json"}},
       .status = "429", .replyBody = tooMany, .counted = 0},
      {.name = "embeddings", .path = "/v1/embeddings", .status = "502", .replyBody = kUnreachable, .counted = 0},
      {.name = "a model not offered", .body = R"({"model":"other","messages":[]})", .status = "502",
       .replyBody = kUnreachable, .counted = 0},
      {.name = "a model without an upstream ID", .body = R"({"model":"x","messages":[]})", .status = "502",
       .replyBody = kUnreachable, .counted = 0,
       .setup = [](APIProvider& p) { p.Models.push_back({.Name = "x", .Upstream = "", .Tier = 2}); }},
      {.name = "a body that is no object", .body = R"(["chat"])", .status = "502", .replyBody = kUnreachable,
       .counted = 0},
      {.name = "an upstream that cannot be reached", .status = "502", .replyBody = kUnreachable, .counted = 0,
       .setup = [](APIProvider& p) {
         // The key is placed in the address on purpose: the connection error names the address,
         // and the log checks after the loop need a key there to see it hidden.
         p.Upstream = "http://127.0.0.1:" + std::to_string(standin::FreePort()) + "/" + p.UpstreamKey + "/v1";
       }},
  };
  providerRig rig;
  base::log::CapturedDefaultLog log;
  int n = 0;
  for (const answerCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    APIProvider p;
    p.Gateway = rig.p.Gateway;
    p.GatewayKey = rig.p.GatewayKey;
    p.Upstream = rig.p.Upstream;
    p.UpstreamKey = rig.p.UpstreamKey;
    p.Models = rig.p.Models;
    if (tc.setup) tc.setup(p);
    if (!tc.upstreamScript.is_null()) {
      json s = tc.upstreamScript;
      s["path"] = "/v1/chat/completions";
      rig.script(s);
    }
    const std::string id = "o" + std::to_string(++n);
    // Called directly, without the poll loop. The reply is looked up right afterwards with no
    // waiting, so answer() must not return before the gateway has the whole reply.
    p.answer(base::Background(), id, tc.path, false, tc.body);
    json r = rig.reply(id);
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["upstream_status"], tc.status);
    EXPECT_EQ(r["authorization"], "Bearer gw-key");
    EXPECT_EQ(r["content_type"], "application/json");
    if (!tc.replyBody.empty()) {
      EXPECT_EQ(r["body"], tc.replyBody);
    }
    EXPECT_TRUE(r["ended"].get<bool>());
    EXPECT_EQ(p.usedToday(), tc.counted);
  }
  // Five of the eight cases fail: embeddings, the model not offered, the one without an upstream
  // ID, the body that is no object and the unreachable upstream. The 429 is not among them,
  // because there the upstream did answer.
  EXPECT_EQ(log.count("api-share: the upstream call failed"), 5);
  // The backslashes belong to the text looked for, since the log escapes the quotes inside a
  // quoted value.
  EXPECT_TRUE(log.has(R"(only chat completions go to the upstream, not \"/v1/embeddings\")"));
  EXPECT_TRUE(log.has(R"(this provider does not offer \"other\")"));
  EXPECT_TRUE(log.has(R"(this provider does not offer \"x\")"));
  EXPECT_TRUE(log.has("/***/v1/chat/completions")) << "the key in the address is hidden";
  EXPECT_FALSE(log.has("up-key"));
  // The 502 replies have to reach the gateway too; a failed upstream call must not look like a
  // failed delivery.
  EXPECT_FALSE(log.has("could not deliver"));
}

// Compares the upstream body as text, not as parsed JSON, because parsing would hide a change in
// how a member is written.
TEST(Provider, ReplacesTheModelAndPassesEveryOtherMemberAsItCame) {
  providerRig rig;
  rig.p.Models.push_back({.Name = "chat", .Upstream = "org/m:beta", .Tier = 4});  // the last entry of a name wins
  rig.script({{"path", "/v1/chat/completions"}, {"action", "stream"}});
  rig.p.answer(base::Background(), "s1", "/v1/chat/completions", true,
               R"({"model":"chat","temperature":1.50,"temperature":0.70,"stream":true,"messages":[ {"role": "user"} ]})");
  auto calls = rig.upstreamCalls();
  ASSERT_EQ(calls.size(), 1u);
  // The members come out sorted by name, and of the two temperatures the last one stays. Its value
  // is still written 0.70, and the spaces inside messages are kept, so the values were not parsed
  // and printed anew.
  EXPECT_EQ(calls[0]["body"],
            R"({"messages":[ {"role": "user"} ],"model":"org/m:beta","stream":true,"temperature":0.70})");
  EXPECT_EQ(calls[0]["header"]["Authorization"], "Bearer up-key");
  EXPECT_EQ(calls[0]["header"]["Content-Type"], "application/json");
  EXPECT_EQ(calls[0]["header"]["Accept"], "text/event-stream");
  json r = rig.reply("s1");
  EXPECT_EQ(r["content_type"], "text/event-stream");
  EXPECT_EQ(r["body"], "data: {\"piece\":0}\n\ndata: {\"piece\":1}\n\ndata: {\"piece\":2}\n\ndata: [DONE]\n\n");
  // Nothing the gateway saw holds the upstream key.
  EXPECT_EQ(rig.replies().dump().find("up-key"), std::string::npos);
}

// The provider answers one offer more at once than it announces per model: Parallel 0 announces 1
// and runs 2, Parallel 2 announces 2 and runs 3. The limit holds for the provider as a whole,
// while each model is announced with the full number.
TEST(Provider, ClaimsAndAnswersAtOnce) {
  struct parallelCase {
    int64_t parallel;
    int64_t announced, atOnce;
  };
  for (const parallelCase& tc : {parallelCase{0, 1, 2}, parallelCase{2, 2, 3}}) {
    SCOPED_TRACE(tc.parallel);
    providerRig rig;
    rig.p.Parallel = tc.parallel;
    rig.p.Models.push_back({.Name = "fam-model", .Upstream = "u2", .Tier = 1, .Family = "llama"});
    // One offer too many, 3 or 4 in all, so that one has to wait and the limit can be seen.
    const int64_t offers = tc.atOnce + 1;
    // Held answers stay open until they are released, which keeps the places taken while the test
    // counts them. The script has to cover every offer, hence the count.
    rig.script({{"path", "/v1/chat/completions"}, {"action", "stream"}, {"hold", true}, {"count", offers}});
    json list = json::array();
    for (int64_t i = 0; i < offers; ++i) {
      list.push_back({{"id", "p" + std::to_string(i)}, {"path", "/v1/chat/completions"}, {"stream", true},
                      {"body", {{"model", "chat"}, {"messages", json::array()}}}});
    }
    // Queued before the loop starts, so all the offers are there at the first poll.
    rig.call("POST", "/standin/apishare/offer", list.dump());
    rig.start();
    json seen = rig.replies("?max_open=" + std::to_string(tc.atOnce));
    EXPECT_EQ(seen["max_open"], tc.atOnce);
    EXPECT_EQ(seen["replies"].size(), size_t(tc.atOnce)) << "the last offer waits for a place";
    EXPECT_EQ(seen["polls"][0]["authorization"], "Bearer gw-key");
    // The family is left out for "chat", which has none, and sent for "fam-model".
    EXPECT_EQ(seen["polls"][0]["claims"],
              json::parse(R"({"models":[{"name":"chat","tier":3,"max_parallel":)" + std::to_string(tc.announced) +
                          R"(},{"name":"fam-model","tier":1,"max_parallel":)" + std::to_string(tc.announced) +
                          R"(,"family":"llama"}]})"));
    // These releases let running answers finish and free a place. The test then waits until the
    // last offer has started, so that the second three releases find it open.
    for (int i = 0; i < 3; ++i) rig.call("POST", "/standin/release");
    seen = rig.replies("?started=" + std::to_string(offers));
    for (int i = 0; i < 3; ++i) rig.call("POST", "/standin/release");
    seen = rig.replies("?replies=" + std::to_string(offers));
    // Checked again at the end: taking the last offer must not have pushed the number of open
    // replies over the limit.
    EXPECT_EQ(seen["max_open"], tc.atOnce);
    for (const json& r : seen["replies"]) EXPECT_EQ(r["upstream_status"], "200");
    // Joins the thread first, which makes `result` readable. A loop ended by cancellation counts
    // as a success.
    rig.stop();
    EXPECT_TRUE(rig.result);
  }
}

// The wait doubles from 1 s and stops at 30 s, where doubling 16 would give 32. The script fails
// exactly seven polls, one for each wait in the list.
TEST(Provider, FailedPollsBackOffAndAGoodPollResets) {
  providerRig rig;
  base::log::CapturedDefaultLog log;
  const std::string page = "<html><body>" + std::string(300, 'x') + "</body></html>";
  rig.script({{"path", "/v1/apishare/poll"}, {"status", 503}, {"content_type", "text/html"}, {"body", page},
              {"count", 7}});
  rig.start();
  const char* kFailed = "api-share: the gateway did not answer";
  int failed = 0;
  for (int64_t seconds : {1, 2, 4, 8, 16, 30, 30}) {
    SCOPED_TRACE(seconds);
    // Waits until the loop sleeps. By then the failure is logged, and the clock cannot be moved
    // before the sleep has begun.
    rig.clock.AwaitSleepers(1);
    EXPECT_EQ(log.count(kFailed), ++failed);
    // Stops one millisecond short of the expected wait, so a shorter wait would show as an extra
    // failure; the last millisecond below then ends it.
    rig.clock.Advance(base::kSecond * seconds - base::kMillisecond);
    rig.clock.AwaitSleepers(1);
    EXPECT_EQ(log.count(kFailed), failed) << "still waiting";
    rig.clock.Advance(base::kMillisecond);
  }
  // The eighth poll reaches the desk and succeeds; the next failure waits 1 s again.
  rig.replies("?ended_polls=1");
  rig.script({{"path", "/v1/apishare/poll"}, {"status", 503}, {"body", page}});
  rig.clock.AwaitSleepers(1);
  EXPECT_EQ(log.count(kFailed), 8);
  rig.clock.Advance(base::kSecond - base::kMillisecond);
  rig.clock.AwaitSleepers(1);
  // Polls answered by the script do not reach the desk, so this counts only the good ones. One
  // more must arrive once the full second is over; without the reset the wait would still be 30 s
  // and none would come.
  const size_t desk = rig.replies()["polls"].size();
  rig.clock.Advance(base::kMillisecond);
  EXPECT_GT(rig.replies("?polls=" + std::to_string(desk + 1))["polls"].size(), desk);
  rig.stop();
  // The error keeps the first 200 characters of the page: the 12 of the opening tags and 188 x.
  // The closing quote right behind them shows the cut, and all eight failures carry the same text.
  EXPECT_EQ(log.count("err=\"503 Service Unavailable: " + page.substr(0, 200) + "\""), 8);
  EXPECT_FALSE(log.has(page.substr(0, 201)));
}

TEST(Provider, AtTheCapNothingIsAnnouncedUntilTheUTCDayChanges) {
  providerRig rig;
  // Set before the tokens are added, so that they belong to 16 December.
  rig.clock.Set(*base::ParseRFC3339("2026-12-16T23:59:00Z"));
  rig.p.DailyTokens = 1000;
  // Reaches the cap of 1,000 exactly, which already has to stop the announcing.
  rig.p.add(1000);
  rig.start();
  rig.clock.AwaitSleepers(1);
  rig.clock.Advance(base::kSecond * 59);
  rig.clock.AwaitSleepers(1);
  // It is 23:59:59 now, and the provider has not polled at all, not even with an empty list of
  // models.
  EXPECT_TRUE(rig.replies()["polls"].empty());
  rig.clock.Advance(base::kSecond);  // 2026-12-17T00:00:00Z
  json seen = rig.replies("?polls=1");
  ASSERT_EQ(seen["polls"].size(), 1u);
  EXPECT_EQ(seen["polls"][0]["claims"]["models"][0]["name"], "chat");
  EXPECT_EQ(rig.p.usedToday(), 0);
}

// Clears one of the five settings at a time and expects the same message, which names them all.
TEST(Provider, RunNeedsEverySetting) {
  const std::string want =
      "api-share: -gateway, -api-key-file, -upstream, -upstream-key-file and at least one -model are needed";
  for (auto blank : std::vector<std::function<void(APIProvider&)>>{
           [](APIProvider& p) { p.Gateway.clear(); }, [](APIProvider& p) { p.GatewayKey.clear(); },
           [](APIProvider& p) { p.Upstream.clear(); }, [](APIProvider& p) { p.UpstreamKey.clear(); },
           [](APIProvider& p) { p.Models.clear(); }}) {
    APIProvider p;
    p.Gateway = "http://127.0.0.1:1";
    p.GatewayKey = "k";
    p.Upstream = "http://127.0.0.1:1/v1";
    p.UpstreamKey = "u";
    p.Models = {{.Name = "chat", .Upstream = "m", .Tier = 1}};
    blank(p);
    // This context is never cancelled, so Run has to refuse before its loop begins; otherwise the
    // test would not end.
    auto ok = p.Run(base::Background());
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().message(), want);
  }
}

}  // namespace
}  // namespace garnock
