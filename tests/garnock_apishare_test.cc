// `garnock api-share` and `garnock api-fingerprint` as programs. The upstream on the main
// road is the real llama-server on the tiny model, started with an API key so that the
// owner's upstream key is checked for real; the gateway is the stand-in's provider desk,
// which is also the held upstream for pieces relayed as they come.
#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/proc.h"
#include "testing/gateway/gateway.h"
#include "testing/test_model/real_llama.h"
#include "tests/garnock_program.h"

namespace {

using nlohmann::json;

constexpr const char* kUpstreamKey = "sk-upstream-owner-7f3a";
constexpr const char* kAccountKey = "sk-account-owner-2b9c";

// One llama-server for every test here: it loads in a second but is the slow part. It is
// destroyed at exit, which kills it, so that no engine outlives the test process.
testmodel::Server& llama() {
  static testmodel::Server s = [] {
    testmodel::QuietThreads();
    auto started = testmodel::StartServer(testmodel::TestModel(), {"-c", "1024", "--api-key", kUpstreamKey});
    if (!started) {
      ADD_FAILURE() << started.error().message();
      return testmodel::Server();
    }
    return std::move(*started);
  }();
  return s;
}

struct gatewayRig {
  gatewayRig() : srv(gateway.handler()) {
    if (!srv.Listen("127.0.0.1:0")) std::abort();
    url = "http://127.0.0.1:" + std::to_string(srv.port());
    (void)base::fs::WriteAtomic(dir.Path("k"), std::string(kAccountKey) + "\n", 0600);
    (void)base::fs::WriteAtomic(dir.Path("u"), std::string("  ") + kUpstreamKey + "\n", 0600);
    (void)base::fs::WriteAtomic(dir.Path("wrong"), "sk-not-the-key\n", 0600);
  }
  ~gatewayRig() {
    // A held upstream stream gives up its thread at once.
    for (int i = 0; i < 4; ++i) call("POST", "/standin/release");
  }
  json call(const std::string& method, const std::string& path, const std::string& body = "") {
    base::http::ClientRequest req;
    req.method = method;
    req.url = url + path;
    req.body = body;
    auto resp = http.Do(base::Background(), std::move(req));
    return resp ? json::parse(resp->ReadAll().value_or(""), nullptr, false) : json();
  }
  void offer(const json& o) { call("POST", "/standin/apishare/offer", o.dump()); }
  json replies(const std::string& wait = "") { return call("GET", "/standin/apishare/replies" + wait); }

  base::fs::TempDir dir;
  standin::gateway::Gateway gateway;
  base::http::Server srv;
  std::string url;
  base::http::Client http;
};

json chatOffer(const std::string& id, bool stream) {
  return {{"id", id},
          {"path", "/v1/chat/completions"},
          {"stream", stream},
          {"body",
           {{"model", "chat"},
            {"messages", json::array({{{"role", "user"}, {"content", "Say hello."}}})},
            {"max_tokens", 8},
            {"stream", stream}}}};
}

std::vector<std::string> shareArgs(gatewayRig& g, const std::string& upstream, const std::string& upstreamKeyFile) {
  return {"api-share", "-gateway", g.url + "/", "-api-key-file", g.dir.Path("k"), "-upstream", upstream,
          "-upstream-key-file", upstreamKeyFile, "-model", "chat=tiny:3"};
}

std::string llamaV1() { return llama().url + "/v1//"; }

TEST(APIShareProgram, ServesTheRealServerWithTheOwnersKey) {
  ASSERT_FALSE(llama().url.empty());
  gatewayRig g;
  garnocktest::program p(g.dir.path(), shareArgs(g, llamaV1(), g.dir.Path("u")));
  ASSERT_TRUE(p.await("api-share: connecting")) << p.output();
  EXPECT_EQ(p.field("api-share: connecting", "models"), "1");
  EXPECT_EQ(p.field("api-share: connecting", "gateway"), g.url + "/");

  json seen = g.replies("?polls=1");
  ASSERT_FALSE(seen["polls"].empty());
  EXPECT_EQ(seen["polls"][0]["authorization"], std::string("Bearer ") + kAccountKey);
  EXPECT_EQ(seen["polls"][0]["claims"], json::parse(R"({"models":[{"name":"chat","tier":3,"max_parallel":2}]})"));

  g.offer(chatOffer("o1", false));
  seen = g.replies("?replies=1");
  ASSERT_EQ(seen["replies"].size(), 1u) << p.output();
  json r = seen["replies"][0];
  EXPECT_EQ(r["id"], "o1");
  EXPECT_EQ(r["upstream_status"], "200");
  EXPECT_EQ(r["authorization"], std::string("Bearer ") + kAccountKey);
  EXPECT_TRUE(r["content_type"].get<std::string>().starts_with("application/json")) << r["content_type"];
  json answer = json::parse(r["body"].get<std::string>(), nullptr, false);
  ASSERT_TRUE(answer.is_object()) << r["body"];
  EXPECT_EQ(answer["object"], "chat.completion");
  EXPECT_GT(answer["usage"]["total_tokens"].get<int>(), 0);

  g.offer(chatOffer("o2", true));
  seen = g.replies("?replies=2");
  ASSERT_EQ(seen["replies"].size(), 2u);
  r = seen["replies"][1];
  EXPECT_EQ(r["upstream_status"], "200");
  EXPECT_TRUE(r["content_type"].get<std::string>().starts_with("text/event-stream")) << r["content_type"];
  const std::string events = r["body"];
  EXPECT_TRUE(events.starts_with("data: ")) << events;
  EXPECT_NE(events.find("data: [DONE]"), std::string::npos) << events;

  // The owner's upstream key went to the upstream only.
  EXPECT_EQ(g.replies().dump().find(kUpstreamKey), std::string::npos);
  EXPECT_EQ(g.call("GET", "/standin/requests").dump().find(kUpstreamKey), std::string::npos);
  EXPECT_EQ(p.output().find(kUpstreamKey), std::string::npos);

  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0) << p.output();
}

// With a cap of one token the first answer uses up the day. Polls are held until an offer
// comes, so the second poll, sent while the first answer ran, takes the second offer; no
// poll is sent after that. (When the second offer is handed out before the first answer
// was counted, one more poll is rightly sent: it takes the third offer and is the last.)
TEST(APIShareProgram, TheDailyCapStopsThePolls) {
  ASSERT_FALSE(llama().url.empty());
  gatewayRig g;
  g.call("POST", "/standin/apishare/hold", R"({"ms":30000})");
  std::vector<std::string> args = shareArgs(g, llamaV1(), g.dir.Path("u"));
  args.insert(args.end(), {"-daily-tokens", "1"});
  garnocktest::program p(g.dir.path(), args);
  g.replies("?polls=1");
  g.offer(chatOffer("o1", false));
  json seen = g.replies("?replies=1");
  ASSERT_EQ(seen["replies"].size(), 1u) << p.output();
  EXPECT_EQ(seen["replies"][0]["upstream_status"], "200");
  g.offer(chatOffer("o2", false));
  seen = g.replies("?replies=2");
  ASSERT_EQ(seen["replies"].size(), 2u) << p.output();
  g.offer(chatOffer("o3", false));
  if (seen["polls"].size() == 3) g.replies("?replies=3");
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0) << p.output();
  seen = g.replies();
  EXPECT_LE(seen["polls"].size(), 3u);
  EXPECT_EQ(seen["polls"].size(), seen["replies"].size()) << "no poll after the answer that reached the cap";
}

// A wrong upstream key: the server's 401 goes to the gateway as it is, and counts nothing,
// so even a one-token cap keeps polling.
TEST(APIShareProgram, AWrongUpstreamKeyIsRelayedAndNotCounted) {
  ASSERT_FALSE(llama().url.empty());
  gatewayRig g;
  std::vector<std::string> args = shareArgs(g, llamaV1(), g.dir.Path("wrong"));
  args.insert(args.end(), {"-daily-tokens", "1"});
  garnocktest::program p(g.dir.path(), args);
  g.offer(chatOffer("o1", false));
  json seen = g.replies("?replies=1");
  ASSERT_EQ(seen["replies"].size(), 1u) << p.output();
  json r = seen["replies"][0];
  EXPECT_EQ(r["upstream_status"], "401");
  EXPECT_NE(r["body"].get<std::string>().find("Invalid API Key"), std::string::npos) << r["body"];
  const size_t polls = g.replies()["polls"].size();
  EXPECT_GT(g.replies("?ended_polls=" + std::to_string(polls + 1))["polls"].size(), polls) << "still polling";
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
}

// The stand-in as a held upstream: each event reaches the gateway before the next is
// released, and an interrupt while the answer streams ends the program with 0 once that
// answer has returned.
TEST(APIShareProgram, StreamsPiecesAsTheyComeAndStopsAfterTheAnswerInFlight) {
  gatewayRig g;
  g.call("POST", "/standin/script",
         json{{"path", "/v1/chat/completions"}, {"action", "stream"}, {"hold", true}}.dump());
  (void)base::fs::WriteAtomic(g.dir.Path("standin-key"), "sk-standin\n", 0600);
  garnocktest::program p(g.dir.path(), shareArgs(g, g.url + "/v1", g.dir.Path("standin-key")));
  g.offer(chatOffer("s1", true));
  json seen = g.replies("?text=" + std::string("%22piece%22:0"));
  ASSERT_EQ(seen["replies"].size(), 1u) << p.output();
  EXPECT_EQ(seen["replies"][0]["body"], "data: {\"piece\":0}\n\n") << "the second event is not released yet";
  g.call("POST", "/standin/release");
  seen = g.replies("?text=" + std::string("%22piece%22:1"));
  EXPECT_EQ(seen["replies"][0]["body"], "data: {\"piece\":0}\n\ndata: {\"piece\":1}\n\n");
  EXPECT_GE(seen["replies"][0]["pieces"].size(), 2u);
  EXPECT_FALSE(seen["replies"][0]["ended"].get<bool>());

  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0) << p.output();
  // The interrupt abandoned the upload, and the answer said so before the program ended.
  EXPECT_NE(p.output().find("api-share: could not deliver an answer"), std::string::npos) << p.output();
  EXPECT_TRUE(g.replies("?replies=1")["replies"][0]["ended"].get<bool>());
}

TEST(APIShareProgram, RefusedSettings) {
  gatewayRig g;
  (void)base::fs::WriteAtomic(g.dir.Path("blank"), " \n\t", 0600);
  struct refusal {
    std::vector<std::string> args;
    int code;
    std::string has;
  };
  const std::vector<refusal> cases = {
      {{"api-share", "-model", "x=m:0"}, 2, "-model \"x=m:0\": the tier is 1 to 4"},
      {{"api-share", "-model", "=m:2"}, 2, "-model \"=m:2\": want name=upstream-id:tier[:family]"},
      {{"api-share", "-api-key-file", g.dir.Path("none")}, 1, "-api-key-file: open " + g.dir.Path("none")},
      {{"api-share", "-api-key-file", g.dir.Path("k"), "-upstream-key-file", ""}, 1, "-upstream-key-file: open"},
      {{"api-share", "-api-key-file", g.dir.Path("k"), "-upstream-key-file", g.dir.Path("blank"), "-upstream",
        "http://127.0.0.1:1/v1", "-model", "x=m:1"},
       1, "api-share: -gateway, -api-key-file, -upstream, -upstream-key-file and at least one -model are needed\n"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = base::proc::Run(base::Background(), {.path = GARNOCK_PATH, .args = c.args,
                                                  .output = base::proc::Output::kCombined});
    EXPECT_EQ(r.status.code, c.code) << r.output;
    EXPECT_NE(r.output.find(c.has), std::string::npos) << r.output;
  }
}

struct fingerprintRun {
  int code;
  std::string out;  // standard output alone
  std::string all;  // both streams
};

fingerprintRun fingerprint(const std::vector<std::string>& flags) {
  std::vector<std::string> args = {"api-fingerprint"};
  args.insert(args.end(), flags.begin(), flags.end());
  auto out = base::proc::Run(base::Background(), {.path = GARNOCK_PATH, .args = args,
                                                  .output = base::proc::Output::kStdout});
  auto all = base::proc::Run(base::Background(), {.path = GARNOCK_PATH, .args = args,
                                                  .output = base::proc::Output::kCombined});
  EXPECT_EQ(out.status.code, all.status.code);
  return {out.status.code, out.output, all.output};
}

TEST(APIFingerprintProgram, MeasuresTheRealServer) {
  ASSERT_FALSE(llama().url.empty());
  gatewayRig g;
  const std::vector<std::string> flags = {"-upstream", llama().url + "/v1/", "-key-file", g.dir.Path("u"),
                                          "-model", "tiny", "-family", "fam"};
  fingerprintRun first = fingerprint(flags);
  ASSERT_EQ(first.code, 0) << first.all;
  json fp = json::parse(first.out, nullptr, false);
  ASSERT_TRUE(fp.is_object()) << first.out;
  ASSERT_EQ(fp.size(), 1u);
  std::vector<std::string> names;
  for (const auto& [name, value] : fp["fam"].items()) {
    names.push_back(name);
    EXPECT_TRUE(value.is_number_integer()) << name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"cjk", "code", "digits", "emoji", "punct", "rare"}));
  EXPECT_TRUE(first.out.starts_with("{\n  \"fam\": {\n    \"cjk\": ")) << first.out;
  EXPECT_TRUE(first.out.ends_with("\n  }\n}\n")) << first.out;
  EXPECT_EQ(fingerprint(flags).out, first.out) << "the same bytes twice";
}

TEST(APIFingerprintProgram, Failures) {
  ASSERT_FALSE(llama().url.empty());
  gatewayRig g;
  struct failure {
    std::string name;
    std::vector<std::string> flags;
    std::string line;
  };
  const std::string needed = "api-fingerprint: -upstream, -key-file, -model and -family are needed\n";
  const std::vector<failure> cases = {
      {"wrong key", {"-upstream", llama().url + "/v1", "-key-file", g.dir.Path("wrong"), "-model", "tiny", "-family", "f"},
       "pair digits: the upstream said 401 Unauthorized\n"},
      {"200 without usage", {"-upstream", g.url + "/v1", "-key-file", g.dir.Path("k"), "-model", "m", "-family", "f"},
       "pair digits: the upstream reported no prompt token count\n"},
      {"no family", {"-upstream", g.url + "/v1", "-key-file", g.dir.Path("k"), "-model", "m"}, needed},
      {"no key file", {"-upstream", g.url + "/v1", "-key-file", g.dir.Path("none"), "-model", "m", "-family", "f"},
       needed},
  };
  for (const failure& c : cases) {
    SCOPED_TRACE(c.name);
    fingerprintRun r = fingerprint(c.flags);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.all, c.line);
    EXPECT_EQ(r.out, "") << "no failure prints on standard output";
  }
}

}  // namespace
