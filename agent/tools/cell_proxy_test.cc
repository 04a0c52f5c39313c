#include "agent/tools/cell_proxy.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/tools/model_rig_test.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/http/unix_listener.h"
#include "base/proc.h"
#include "testing/standin/closed_port.h"
#include "testing/test_model/real_llama.h"

namespace agent {
namespace {

using nlohmann::json;
const base::Context bg = base::Background();

// Waits pass at once and are remembered.
struct proxyWaits : base::Clock {
  base::Time Now() const override { return base::SystemClock().Now(); }
  // Returns at once with whether the context has ended, which post() reads as the order to give
  // up. The lock is needed because the proxy's handlers run beside the test's own thread.
  bool Sleep(const base::Context& ctx, base::Duration d) const override {
    std::lock_guard lock(mu);
    waits.push_back(d);
    return ctx.Done();
  }
  // Mutable because Clock's methods are const, yet the waits must be recorded.
  mutable std::mutex mu;
  mutable std::vector<base::Duration> waits;
};

// What curl saw of one request; status is -1 when curl itself failed.
struct cellAnswer {
  int status = 0;
  std::string body, contentType;
};

// An unstreamed answer. The usage adds up, as 7 gives 6 prompt tokens and 1 completion token,
// though the proxy counts total_tokens alone. A null toolCalls leaves the member out.
json chatAnswer(const std::string& content, int total = 7, const json& toolCalls = nullptr) {
  json msg = {{"role", "assistant"}, {"content", content}};
  if (!toolCalls.is_null()) msg["tool_calls"] = toolCalls;
  return {{"choices", {{{"message", msg}, {"finish_reason", "stop"}}}},
          {"usage", {{"prompt_tokens", total - 1}, {"completion_tokens", 1}, {"total_tokens", total}}}};
}

// A streamed cellAnswer: one chunk per piece, a usage line, [DONE].
std::string streamOf(const std::vector<std::string>& pieces, int total = 5, bool toolCall = false) {
  std::string out;
  for (const auto& p : pieces) {
    json delta = {{"content", p}};
    // With toolCall set, every piece carries a call, so the first one already settles the proxy's
    // decision.
    if (toolCall) delta["tool_calls"] = json::array({{{"index", 0}, {"id", "t1"}, {"function", {{"name", "bash"}}}}});
    out += "data: " + json{{"choices", {{{"index", 0}, {"delta", delta}}}}}.dump() + "\n\n";
  }
  // The usage chunk has an empty "choices", so it adds tokens but no text.
  out += "data: " + json{{"choices", json::array()}, {"usage", {{"total_tokens", total}}}}.dump() + "\n\n";
  return out + "data: [DONE]\n\n";
}

// A request needs a non-empty "tools" array before the proxy will hold back or retry an answer.
const json kProxyTools = json::array({{{"type", "function"}, {"function", {{"name", "bash"}}}}});

cellAnswer cellCall(const std::string& sock, const std::string& method, const std::string& path,
                    const std::string& body) {
  // -N turns off curl's output buffering. -w adds a last line with the status and content type,
  // which is taken off again below. The Authorization value is the cell's own and must not turn up
  // at the gateway.
  std::vector<std::string> args = {"-sS", "-N", "--unix-socket", sock, "-X", method, "-H",
                                   "Authorization: Bearer cell-secret", "-H", "Content-Type: application/json",
                                   "-w", "\n%{http_code} %{content_type}", "http://cell" + path};
  // Inserted before the last argument, the URL. The body goes through standard input, which keeps
  // very large bodies off the command line, and --data-binary leaves its line ends alone.
  if (method != "GET") args.insert(args.end() - 1, {"--data-binary", "@-"});
  auto r = base::proc::Run(bg, {.path = "curl", .args = args, .input = base::proc::Input::kBytes, .stdinBytes = body});
  if (!r.ok()) return {-1, r.output, ""};
  // The body may hold line ends of its own, so the last one marks where the -w line begins.
  const size_t nl = r.output.rfind('\n');
  cellAnswer a;
  a.body = r.output.substr(0, nl);
  const std::string tail = r.output.substr(nl + 1);
  a.status = std::atoi(tail.c_str());
  a.contentType = tail.substr(tail.find(' ') + 1);
  return a;
}

struct ProxyRig {
  // Starts a proxy with zero limits, meaning none, unless a test sets them. A socket is served
  // from a nested folder that does not exist yet, so serve() has to make the whole path.
  explicit ProxyRig(int64_t calls = 0, int64_t tokens = 0, bool media = false, TokenExtend extend = {},
                    std::string base = "") {
    proxy.BaseURL = base.empty() ? gw.url + "/v1/" : base.starts_with("/") ? gw.url + base : base;
    proxy.Key = "gw-key";
    proxy.Class = "agent";
    proxy.Media = media;
    proxy.Clock = &clock;
    auto s = proxy.serve(dir.Path("state/model"), "run-model", calls, tokens, std::move(extend));
    EXPECT_TRUE(s) << s.error().message();
    if (s) served = std::move(*s);
  }
  ~ProxyRig() {
    // stop is empty when serve() failed, and calling an empty std::function would throw.
    if (served.stop) served.stop();
  }
  std::string sock() const { return dir.Path("state/model") + "/model.sock"; }

  // A request from inside the cell, made as the cell's relay would pass it on: curl on
  // the socket file.
  cellAnswer call(const std::string& method, const std::string& path, const std::string& body) {
    return cellCall(sock(), method, path, body);
  }
  cellAnswer chat(const json& body) { return call("POST", "/v1/chat/completions", body.dump()); }

  void script(const json& s) {
    base::http::Client http;
    auto r = http.Post(bg, gw.url + "/standin/script", "application/json", s.dump());
    ASSERT_TRUE(r && r->status() == 200);
  }
  // Queues an unstreamed answer for count requests in a row.
  void whole(const json& body, int count = 1, int status = 200) {
    script({{"path", "/v1/chat/completions"}, {"status", status}, {"body", body.dump()}, {"count", count},
            {"content_type", "application/json"}});
  }
  void streamed(const std::string& events) {
    script({{"path", "/v1/chat/completions"}, {"action", "stream"}, {"body", events}});
  }
  // What reached the gateway on `path`.
  std::vector<json> upstream(const std::string& path = "/v1/chat/completions") {
    std::vector<json> out;
    base::http::Client http;
    auto r = http.Get(bg, gw.url + "/standin/requests");
    auto doc = json::parse(r ? r->ReadAll().value_or("") : "", nullptr, false);
    for (const auto& q : doc["requests"]) {
      if (q["path"] == path) out.push_back(q);
    }
    return out;
  }

  rig::Standin gw;
  // The running proxy keeps a bare pointer to this clock. The destructor stops the server before
  // any member is destroyed, so the pointer stays valid for as long as requests are served.
  proxyWaits clock;
  base::fs::TempDir dir;
  CellProxy proxy;
  CellProxy::Served served;
};

json cellAsk(const json& extra = json::object()) {
  json b = {{"model", "cell-asked"}, {"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}};
  // update() overwrites members of the same name, so extra can replace the defaults as well as add
  // to them.
  b.update(extra);
  return b;
}

TEST(CellProxy, RewritesTheRequestAndSendsOnlyItsBodyWithTheGatewaysKey) {
  struct row {
    json maxTokens;
    json want;
  };
  // The rows cover zero, a negative, a number above the bound, a non-number and a value within the
  // bound; null stands for a request without "max_tokens".
  for (const row& c : {row{0, 16384}, row{-5, 16384}, row{20000, 16384}, row{"x", 16384}, row{1000, 1000},
                       row{nullptr, 16384}}) {
    ProxyRig r;
    // The cell's own include_usage is false and must be overridden, or the tokens of the stream
    // would go uncounted.
    json body = cellAsk({{"max_completion_tokens", 50}, {"stream", true}, {"stream_options", {{"include_usage", false}}}});
    if (!c.maxTokens.is_null()) body["max_tokens"] = c.maxTokens;
    // The query must not travel on: the proxy builds the upstream address from its own base and a
    // fixed path.
    r.call("POST", "/v1/chat/completions?key=leak", body.dump());
    auto up = r.upstream();
    ASSERT_EQ(up.size(), 1u);
    json sent = json::parse(up[0]["body"].get<std::string>());
    EXPECT_EQ(sent["model"], "run-model");
    EXPECT_EQ(sent["max_tokens"], c.want) << c.maxTokens;
    EXPECT_FALSE(sent.contains("max_completion_tokens"));
    EXPECT_EQ(sent["stream_options"], json({{"include_usage", true}}));
    EXPECT_EQ(up[0]["query"], "");
    EXPECT_EQ(up[0]["header"]["Authorization"], "Bearer gw-key");
    EXPECT_EQ(up[0]["header"]["X-Service-Class"], "agent");
  }
}

TEST(CellProxy, AsksAgainAtMostFourTimesWhenTheModelWritesCommandsAsText) {
  ProxyRig r;
  // The answers are numbered so that the text shows which attempt reached the cell. The fifth
  // does, although it too is a command, because no retry is left.
  for (int i = 1; i <= 5; i++) r.whole(chatAnswer("<bash>ls " + std::to_string(i) + "</bash>", 10));
  cellAnswer a = r.chat(cellAsk({{"tools", kProxyTools}}));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(json::parse(a.body)["choices"][0]["message"]["content"], "<bash>ls 5</bash>");
  auto up = r.upstream();
  ASSERT_EQ(up.size(), 5u);
  for (size_t i = 0; i < up.size(); i++) {
    json msgs = json::parse(up[i]["body"].get<std::string>())["messages"];
    // Attempts 0 and 1 carry the one original message, attempts 2 to 4 have the nudge after it.
    // The count stays at 2 because the nudged request is made once and sent again, not extended
    // each time.
    ASSERT_EQ(msgs.size(), i < 2 ? 1u : 2u) << "attempt " << i;
    if (i >= 2) {
      EXPECT_EQ(msgs[1]["role"], "user");
    }
  }
  ProxyUse used = r.served.run->get();
  EXPECT_EQ(used.calls, 1) << "retries are not counted as calls";
  // Five attempts of 10 tokens each make 50, although the cell saw one answer.
  EXPECT_EQ(used.tokens, 50) << "every attempt's tokens count";
}

TEST(CellProxy, CommandsWrittenAsTextAreFoundThroughAnyWhiteSpace) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"<bash>ls</bash>", true},
      {"< tool\t_call >", true},
      {"<\u00a0invoke", true},                 // a non-breaking space
      {"<\u3000shell>", true},                 // an ideographic space
      {"\uff5c DSML\u2028\uff5c", true},    // full-width bars across a line separator
      {"\"bash\">", true},
      {"<Bash>", false},                        // markers are case-sensitive
      {"<bas\xff" "h>", false},                // a broken byte is kept, not dropped
      {"plain words about bash", false},
  };
  // The text is printed on failure, since rows differ by characters that are hard to tell apart in
  // a message.
  for (const auto& [text, want] : rows) EXPECT_EQ(looksTextTool(text), want) << text;
}

TEST(CellProxy, HoldsBackOnlyWhatMayBeACommandWrittenAsText) {
  struct row {
    std::string name;
    bool tools;
    // Queues the first gateway answer; the loop below queues "fine" as the second, which is used
    // only if the proxy asks again.
    std::function<void(ProxyRig&)> first;
    bool stream;
    size_t upstream;        // calls the gateway saw
    std::string wantStart;  // what the cell's cellAnswer begins with, or holds
  };
  // In the first row "Hello" releases the stream, so the marker in the next piece is passed on. In
  // the second, "<", " tool" and "_ call>" join and squeeze to "<tool_call>", which is held to the
  // end and retried. A real tool call lets a marker through in either form.
  const std::vector<row> rows = {
      {"ordinary first text passes through", true,
       [](ProxyRig& r) { r.streamed(streamOf({"Hello", " <bash>ls</bash>"})); }, true, 1, "Hello"},
      {"a marker spread over chunks with blanks", true,
       [](ProxyRig& r) { r.streamed(streamOf({"<", " tool", "_ call>", "{}"})); }, true, 2, "fine"},
      {"a real tool call with a marker", true,
       [](ProxyRig& r) { r.streamed(streamOf({"<bash>ls</bash>"}, 5, true)); }, true, 1, "<bash>"},
      {"whole cellAnswer with a real tool call", true,
       [](ProxyRig& r) {
         r.whole(chatAnswer("<bash>ls</bash>", 7, json::array({{{"id", "t"}, {"type", "function"}}})));
       },
       false, 1, "<bash>"},
      {"no tools, no retry", false, [](ProxyRig& r) { r.whole(chatAnswer("<bash>ls</bash>")); }, false, 1, "<bash>"},
      {"whole cellAnswer retried", true, [](ProxyRig& r) { r.whole(chatAnswer("<command>ls</command>")); }, false, 2,
       "fine"},
  };
  for (const auto& c : rows) {
    ProxyRig r;
    c.first(r);
    if (c.stream) {
      r.streamed(streamOf({"fine"}));
    } else {
      r.whole(chatAnswer("fine"));
    }
    json body = cellAsk({{"stream", c.stream}});
    if (c.tools) body["tools"] = kProxyTools;
    cellAnswer a = r.chat(body);
    EXPECT_EQ(a.status, 200) << c.name;
    // One upstream request means that the first answer was relayed; two mean that it was held back
    // and replaced.
    EXPECT_EQ(r.upstream().size(), c.upstream) << c.name;
    std::string text;
    if (c.stream) {
      for (const auto& line : base::Split(a.body, "\n")) {
        // Matching the brace skips "data: [DONE]", which is not JSON. The usage chunk passes this
        // test but has no choices, so it is skipped below.
        if (line.starts_with("data: {")) {
          json d = json::parse(line.substr(6));
          if (!d["choices"].empty()) text += d["choices"][0]["delta"].value("content", "");
        }
      }
      EXPECT_NE(a.body.find("data: [DONE]"), std::string::npos) << c.name;
    } else {
      text = json::parse(a.body)["choices"][0]["message"]["content"];
    }
    EXPECT_TRUE(text.starts_with(c.wantStart)) << c.name << ": " << text;
  }
}

TEST(CellProxy, AFailedRetryGivesTheHeldBackAnswer) {
  // Two ways for the retry to fail. Three resets use up the three tries inside one post() call,
  // which then returns an error. A 500 counts as an answer for post() and is not tried again
  // there, but chat() does not accept it for a retry.
  for (const json& second : {json{{"action", "reset"}, {"count", 3}}, json{{"status", 500}, {"body", "down"}}}) {
    ProxyRig r;
    r.whole(chatAnswer("<bash>ls</bash>"));
    json s = second;
    s["path"] = "/v1/chat/completions";
    r.script(s);
    cellAnswer a = r.chat(cellAsk({{"tools", kProxyTools}}));
    // The status and content type must be those of the first answer, not of the failed retry.
    EXPECT_EQ(a.status, 200) << second;
    EXPECT_EQ(a.contentType, "application/json");
    EXPECT_EQ(json::parse(a.body)["choices"][0]["message"]["content"], "<bash>ls</bash>") << second;
  }
}

TEST(CellProxy, Refusals) {
  // Uses up a limit of three calls, so the request under test is the fourth.
  const auto calls3 = [](ProxyRig& r) {
    for (int i = 0; i < 3; i++) EXPECT_EQ(r.chat(cellAsk()).status, 200);
  };
  // Spends exactly the limit of 100. Reaching the limit is enough for a refusal, since the check
  // is "used >= limit".
  const auto spend = [](ProxyRig& r) {
    r.whole(chatAnswer("hi", 100));
    EXPECT_EQ(r.chat(cellAsk()).status, 200);
  };
  struct row {
    std::string name;
    int64_t calls = 0, tokens = 0;
    bool media = false;
    std::function<void(ProxyRig&)> before;
    std::string method, path, body;
    int status;
    std::string message;
  };
  const std::string chat = cellAsk().dump();
  // Code in the cell may send anything; a body that nests 100,000 levels must not end the host.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The limits in a row are calls, then tokens, with 0 for none. "cut body" also leaves out "/v1",
  // so it shows that the short path reaches the chat handler.
  const std::vector<row> rows = {
      {"not POST", 0, 0, false, {}, "GET", "/v1/models", "", 404, "only POST /v1/chat/completions here"},
      {"embeddings", 0, 0, false, {}, "POST", "/v1/embeddings", chat, 404,
       "not here: the cell may only call /v1/chat/completions"},
      {"pictures without media", 0, 0, false, {}, "POST", "/v1/images/generations", "{}", 404,
       "not here: the cell may only call /v1/chat/completions"},
      {"not an object", 0, 0, false, {}, "POST", "/v1/chat/completions", "[1]", 400, "the body must be JSON"},
      {"cut body", 0, 0, false, {}, "POST", "/chat/completions", "{\"model\":", 400, "the body must be JSON"},
      {"fourth call", 3, 0, false, calls3, "POST", "/v1/chat/completions", chat, 429,
       "this run may make 3 model calls and has made them all"},
      {"tokens used", 0, 100, false, spend, "POST", "/v1/chat/completions", chat, 429,
       "this run may use 100 tokens and has used them"},
      {"media body not JSON", 0, 0, true, {}, "POST", "/v1/audio/speech", "x", 400, "the body must be JSON"},
      {"nested too deep", 0, 0, false, {}, "POST", "/v1/chat/completions", R"({"model":"m","messages":)" + deep + "}",
       400, "the body must be JSON"},
      {"media nested too deep", 0, 0, true, {}, "POST", "/v1/images/generations", R"({"prompt":)" + deep + "}", 400,
       "the body must be JSON"},
  };
  for (const auto& c : rows) {
    ProxyRig r(c.calls, c.tokens, c.media);
    if (c.before) c.before(r);
    // Counted after the row's preparation, whose own requests did reach the gateway; the refused
    // one must leave the number unchanged.
    const size_t before = r.upstream().size();
    cellAnswer a = r.call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.contentType, "application/json") << c.name;
    // Compared as text, so the order of members matters too: "type" comes before "message".
    EXPECT_EQ(a.body, nlohmann::ordered_json({{"error", {{"type", "agent_proxy"}, {"message", c.message}}}}).dump()) << c.name;
    EXPECT_EQ(r.upstream().size(), before) << c.name << ": nothing went upstream";
  }
}

TEST(CellProxy, AnIdleHostRaisesTheTokenBudgetForGood) {
  // With 100 tokens used of 100, a raise to 100 changes nothing and is refused, while a raise to
  // 200 admits the second request.
  for (int64_t raise : {100, 200}) {
    ProxyRig r(0, 100, false, [&](int64_t limit, int64_t) { return raise; });
    r.whole(chatAnswer("hi", 100));
    ASSERT_EQ(r.chat(cellAsk()).status, 200);
    EXPECT_EQ(r.chat(cellAsk()).status, raise > 100 ? 200 : 429) << raise;
  }
  ProxyRig r(0, 100, false, [](int64_t limit, int64_t) { return limit + 100; });
  // Two answers of 150 tokens each, more than the whole first limit. The first request is admitted
  // at 0 used, the second at 150 and the third at 300, so the limit has to be raised twice.
  r.whole(chatAnswer("hi", 150), 2);
  EXPECT_EQ(r.chat(cellAsk()).status, 200);
  EXPECT_EQ(r.chat(cellAsk()).status, 200);  // 150 used: raised to 200
  EXPECT_EQ(r.chat(cellAsk()).status, 200);  // 300 used: raised to 300
  EXPECT_EQ(r.served.run->get().calls, 3);
}

TEST(CellProxy, PicturesAndSpeechHaveTwelveEach) {
  ProxyRig r(0, 0, true);
  for (int i = 0; i < 12; i++) {
    // Asks for another model and four pictures; the upstream body checked below must show the
    // proxy's model and n of 1.
    cellAnswer a = r.call("POST", "/v1/images/generations", R"({"prompt":"kite","size":"256x256","model":"big","n":4})");
    ASSERT_EQ(a.status, 200) << a.body;
  }
  cellAnswer a = r.call("POST", "/v1/images/generations", R"({"prompt":"kite"})");
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(json::parse(a.body)["error"]["message"], "this run may make 12 of these");
  // Speech is still admitted after pictures have run out, because the two are counted apart.
  cellAnswer s = r.call("POST", "/v1/audio/speech", R"({"input":"hi","model":"big"})");
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.contentType, "audio/wav");
  EXPECT_EQ(s.body.substr(0, 4), "RIFF");
  auto pic = r.upstream("/v1/images/generations");
  ASSERT_EQ(pic.size(), 12u);
  json sent = json::parse(pic[0]["body"].get<std::string>());
  EXPECT_EQ(sent["model"], "z-image-turbo");
  EXPECT_EQ(sent["n"], 1);
  EXPECT_EQ(sent["response_format"], "b64_json");
  EXPECT_EQ(json::parse(r.upstream("/v1/audio/speech")[0]["body"].get<std::string>())["model"], "kokoro-82m");
  // Busy time is measurable here because the test clock fakes only Sleep; Now is the system's.
  EXPECT_GT(r.served.run->get().busy, base::Duration{});
  EXPECT_EQ(r.served.run->get().calls, 0) << "media requests are not model calls";
}

TEST(CellProxy, TriesTheGatewayThreeTimesThenAnswers502) {
  // A port where nothing listens, so every try fails while connecting.
  const standin::ClosedPort gone;
  const std::string url = gone.url() + "/v1";
  ProxyRig r(0, 0, false, {}, url);
  cellAnswer a = r.chat(cellAsk());
  EXPECT_EQ(a.status, 502);
  EXPECT_TRUE(json::parse(a.body)["error"]["message"].get<std::string>().starts_with("the gateway: ")) << a.body;
  // Two waits for three tries: none before the first and none after the last. One pair also shows
  // that chat() does not start another attempt after post() has failed.
  EXPECT_EQ(r.clock.waits, (std::vector<base::Duration>{base::kSecond * 2, base::kSecond * 4}));
  // The call is counted when it is admitted, before anything goes upstream.
  EXPECT_EQ(r.served.run->get().calls, 1) << "a call that failed upstream still counts";
}

TEST(CellProxy, BaseWithOrWithoutTrailingSlashReachesOneAddress) {
  for (const char* tail : {"/v1", "/v1/"}) {
    ProxyRig r(0, 0, false, {}, tail);
    EXPECT_EQ(r.chat(cellAsk()).status, 200) << tail;
    EXPECT_EQ(r.upstream().size(), 1u) << tail;
  }
}

TEST(CellProxy, ReplacesAStaleSocketAndStopRemovesItEvenWithARequestOpen) {
  base::fs::TempDir dir;
  const std::string folder = dir.Path("model"), sock = folder + "/model.sock";
  {
    // An earlier run's socket file, left behind by a crash.
    ASSERT_TRUE(base::fs::MkdirAll(folder, 0700));
    // The listener ends with this block while its file stays, which is the state serve() must cope
    // with; the check below makes sure the file is really there.
    auto l = base::http::ListenUnix(sock);
    ASSERT_TRUE(l);
  }
  ASSERT_TRUE(base::fs::Exists(sock));
  rig::Standin gw;
  CellProxy p{.BaseURL = gw.url + "/v1"};
  auto s = p.serve(folder, "m", 0, 0);
  ASSERT_TRUE(s) << s.error().message();
  struct stat sb{};
  ASSERT_EQ(::stat(folder.c_str(), &sb), 0);
  // The folder existed before serve(), and its mode must still be open to the owner alone.
  EXPECT_EQ(sb.st_mode & 0777, 0700u);

  base::http::Client http;
  // The gateway holds its answer for 600,000 ms, ten minutes, far beyond the 2 s of grace, so the
  // request is certain to be open when stop() is called.
  ASSERT_TRUE(http.Post(bg, gw.url + "/standin/script", "application/json",
                        json{{"path", "/v1/chat/completions"}, {"delay_ms", 600000}}.dump()));
  // On its own thread because curl blocks until the proxy ends the connection.
  std::thread open([&] { (void)cellCall(sock, "POST", "/v1/chat/completions", cellAsk().dump()); });
  // The request is open once the gateway holds it.
  for (;;) {
    // Asks every 10 ms whether the request has arrived. Stopping earlier could end the run before
    // the call was counted.
    auto r = http.Get(bg, gw.url + "/standin/requests");
    if (r && r->ReadAll().value_or("").find("/v1/chat/completions") != std::string::npos) break;
    ASSERT_FALSE(bg.Wait(base::kMillisecond * 10));
  }
  s->stop();
  EXPECT_FALSE(base::fs::Exists(sock));
  // Joined after stop(), which is what ends curl's wait; joining first would block for the whole
  // delay.
  open.join();
  s->stop();  // a second stop does nothing
  // The counters outlive the server, as Served shares ownership of the run, and a call cut off by
  // stop() still counts.
  EXPECT_EQ(s->run->get().calls, 1);
}

TEST(CellProxy, StreamsTheRealLlamaServersAnswerOverTheSocket) {
  testmodel::QuietThreads();
  // Temperature 0 and a single slot keep the real server's answer steady and its load small.
  auto srv = testmodel::StartServer(testmodel::TestModel(), {"-c", "512", "--temp", "0", "-np", "1"});
  ASSERT_TRUE(srv) << srv.error().message();
  base::fs::TempDir dir;
  CellProxy p{.BaseURL = srv->url + "/v1"};
  auto s = p.serve(dir.Path("model"), "tiny", 0, 0);
  ASSERT_TRUE(s) << s.error().message();
  auto r = base::proc::Run(
      bg, {.path = "curl",
             .args = {"-sS", "-N", "--unix-socket", dir.Path("model") + "/model.sock", "-d",
                      R"({"model":"x","messages":[{"role":"user","content":"hi"}],"stream":true,"max_tokens":8})",
                      "http://cell/v1/chat/completions"}});
  ASSERT_TRUE(r.ok()) << r.output;
  // The model's words are not fixed, so the checks look for a JSON chunk and the closing line, not
  // for a given text.
  EXPECT_NE(r.output.find("data: {"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("data: [DONE]"), std::string::npos) << r.output;
  // Stopped before the counters are read: busy time is added as the handler returns, which may be
  // after curl has its last byte.
  s->stop();
  ProxyUse used = s->run->get();
  EXPECT_EQ(used.calls, 1);
  // Shows that the usage the proxy asks for arrives from a real server; the request itself did not
  // ask for it.
  EXPECT_GT(used.tokens, 0);
  EXPECT_GT(used.busy, base::Duration{});
}

}  // namespace
}  // namespace agent
