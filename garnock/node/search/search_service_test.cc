#include "garnock/node/search/search_service.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "base/fs.h"
#include "base/http/server.h"
#include "testing/standin/child.h"

namespace garnock {
namespace {

using json = nlohmann::ordered_json;

// The result-page stand-in, a service that asks it, and the service mounted before a
// handler that records what reaches it.
struct fixture {
  base::fs::TempDir dir;
  standin::Child pages;
  // Declared before search, which keeps a reference to it, so it is destroyed after the service.
  base::FakeClock clock;
  std::unique_ptr<searchService> search;
  std::vector<std::string> passed;
  // Guards passed, which the handler fills outside the test's own thread.
  std::mutex mu;
  std::unique_ptr<base::http::Server> srv;
  base::http::Client client;
  std::string url;

  fixture() {
    auto c = standin::Start(SEARCH_PAGES, {"-ca-out", dir.Path("ca.pem")});
    EXPECT_TRUE(c) << c.error().message();
    pages = std::move(*c);
    // Both engines share this host and are told apart by path, "/search" for Bing and "/html/" for
    // DuckDuckGo.
    std::string host = "127.0.0.1:" + std::to_string(pages.port);
    search = std::make_unique<searchService>(
        searchSettings{.bingHost = host, .duckHost = host, .extraRootsPEM = *base::fs::ReadFile(dir.Path("ca.pem"))},
        clock);
    // The grace runs on the fake clock: no engine is left behind unless a test moves it.
    base::http::Handler next = [this](base::http::ResponseWriter& w, base::http::Request& r) {
      std::lock_guard lock(mu);
      passed.push_back(r.path());
      (void)w.Write("next");
    };
    srv = std::make_unique<base::http::Server>(withSearch(next, search.get()));
    EXPECT_TRUE(srv->Listen("127.0.0.1:0"));
    // Port 0 lets the system choose, so the address is known only after Listen.
    url = "http://127.0.0.1:" + std::to_string(srv->port());
  }
  ~fixture() { srv.reset(); }

  struct answer {
    // Stays 0 when no response came; body then holds the error message.
    int status = 0;
    std::string body, retryAfter;
    json reply;
  };
  answer postBody(const std::string& body) {
    auto resp = client.Post({}, url + "/svc/search/v1/search", "application/json", body);
    answer a;
    if (!resp) {
      a.body = resp.error().message();
      return a;
    }
    a.status = resp->status();
    a.body = *resp->ReadAll();
    a.retryAfter = resp->header().Get("Retry-After");
    if (a.status == 200) a.reply = json::parse(a.body);
    return a;
  }
  answer ask(const std::string& q) { return postBody(json{{"input", q}}.dump()); }
  // Waits for every engine request to end, so the next query sees the back-off this one left. An
  // answer other than 200 comes back as its status, which makes a comparison of engines fail with
  // the number shown.
  json engines(const std::string& q) {
    answer a = ask(q);
    search->waitIdle();
    return a.status == 200 ? a.reply["engines"] : json{{"status", a.status}};
  }
};

std::vector<std::string> urls(const json& reply) {
  std::vector<std::string> out;
  for (const auto& r : reply["results"]) out.push_back(r["url"]);
  return out;
}

TEST(SearchService, MergesBothPagesAndOnlySearchPathsReachTheService) {
  fixture f;
  auto a = f.ask("fish");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.reply["object"], "search.results");
  EXPECT_EQ(a.reply["model"], "web-search");
  EXPECT_EQ(a.reply["engines"], json::parse(R"({"bing":"ok","duckduckgo":"ok"})"));
  EXPECT_EQ(urls(a.reply), (std::vector<std::string>{"https://www.example.com/fish/", "https://Shop.Example.org/Cod#reviews",
                                                     "https://tide.example/times", "https://example.net/q?a=1",
                                                     "https://example.net/q?a=2"}));
  // A page found by both engines appears once and names both.
  EXPECT_EQ(a.reply["results"][0]["engines"], json::parse(R"(["bing","duckduckgo"])"));
  EXPECT_EQ(a.reply["results"][2]["engines"], json::parse(R"(["duckduckgo"])"));
  EXPECT_EQ(a.body.find("javascript"), std::string::npos);

  auto models = f.client.Get({}, f.url + "/svc/search/v1/models");
  EXPECT_EQ(*models->ReadAll(), R"({"data":[{"id":"web-search","object":"model"}],"object":"list"})" "\n");
  EXPECT_EQ(f.client.Get({}, f.url + "/svc/search/v1/search")->status(), 405);
  // The 404 comes from the service's own mux, while "/svc/search" without the last slash misses
  // the prefix and reaches next.
  EXPECT_EQ(f.client.Get({}, f.url + "/svc/search/nothing")->status(), 404);
  EXPECT_EQ(*f.client.Get({}, f.url + "/svc/search")->ReadAll(), "next");
  EXPECT_EQ(*f.client.Post({}, f.url + "/v1/chat/completions", "application/json", "{}")->ReadAll(), "next");
  EXPECT_EQ(f.passed, (std::vector<std::string>{"/svc/search", "/v1/chat/completions"}));

  base::http::Handler same = [](base::http::ResponseWriter&, base::http::Request&) {};
  EXPECT_TRUE(withSearch(same, nullptr));
}

TEST(SearchService, RedirectsAreFollowedAndOnlyTwoMiBOfAPageIsRead) {
  fixture f;
  auto moved = f.ask("fish all:redirect");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.reply["results"].size(), 5u);
  auto huge = f.ask("fish all:huge");
  ASSERT_EQ(huge.status, 200) << huge.body;
  EXPECT_EQ(huge.reply["results"].size(), 5u);
  EXPECT_EQ(huge.body.find("late.example"), std::string::npos);
  // The pages refuse a request without the browser's header fields.
  auto bare = f.client.Get({}, "https://127.0.0.1:" + std::to_string(f.pages.port) + "/search?q=x");
  EXPECT_FALSE(bare);  // the stand-in's authority is not trusted by a plain client
}

TEST(SearchService, BlocksBackOffAndDoubleUntilASuccess) {
  fixture f;
  // Every query in this test is different, since a cached answer would show old engine states. The
  // first block, at second 0, lasts to 120.
  EXPECT_EQ(f.engines("one bing:429"), json::parse(R"({"bing":"blocked","duckduckgo":"ok"})"));
  EXPECT_EQ(f.engines("two")["bing"], "suspended");
  f.clock.Advance(base::Duration::Seconds(121));
  // At second 121 the wait has lapsed, and the new block doubles it to 240, up to second 361. Bing
  // is therefore still suspended at 321 and asked again at 362.
  EXPECT_EQ(f.engines("three bing:403")["bing"], "blocked");
  f.clock.Advance(base::Duration::Seconds(200));
  EXPECT_EQ(f.engines("four")["bing"], "suspended");  // 4 minutes the second time
  f.clock.Advance(base::Duration::Seconds(41));
  EXPECT_EQ(f.engines("five")["bing"], "ok");
  EXPECT_EQ(f.engines("six bing:429")["bing"], "blocked");
  f.clock.Advance(base::Duration::Seconds(121));  // the success started the back-off over
  EXPECT_EQ(f.engines("seven")["bing"], "ok");

  EXPECT_EQ(f.engines("nine bing:500")["bing"], "failed");
  // Asked at the same clock time as the failure, so even the shortest back-off would show.
  EXPECT_EQ(f.engines("ten")["bing"], "ok");  // a plain failure leaves no back-off
  EXPECT_EQ(f.engines("eleven bing:empty")["bing"], "ok");
  EXPECT_EQ(f.engines("twelve bing:blocked")["bing"], "blocked");
  f.clock.Advance(base::Duration::Seconds(121));
  // 202 is a block status for DuckDuckGo only; Bing's list holds 429 and 403.
  EXPECT_EQ(f.engines("thirteen duck:202")["duckduckgo"], "blocked");
}

TEST(SearchService, SlowEngineIsLeftAfterTheGraceAndBackedOff) {
  fixture f;
  // DuckDuckGo's stand-in holds its answer; Bing's hits start the grace, which ends when
  // the clock is moved past it.
  fixture::answer a;
  // The search blocks until the grace ends, so it needs a thread of its own while this one moves
  // the clock.
  std::thread asking([&] { a = f.ask("fish duck:held"); });
  // The timer must be asleep before the clock moves; an earlier advance would not count towards
  // the grace, and the join would hang.
  f.clock.AwaitSleepers(1);
  f.clock.Advance(f.search->grace);
  asking.join();
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.reply["engines"], json::parse(R"({"bing":"ok","duckduckgo":"slow"})"));
  // One fewer than with both engines, as one of the five hits comes from DuckDuckGo alone.
  EXPECT_EQ(a.reply["results"].size(), 4u);
  f.search->waitIdle();  // its request was cancelled with the answer
  // The cancelled request counts as a failure without a response, which suspends the engine for
  // 120 seconds.
  EXPECT_EQ(f.engines("other")["duckduckgo"], "suspended");
  f.clock.Advance(base::Duration::Seconds(121));
  EXPECT_EQ(f.engines("again")["duckduckgo"], "ok");  // back after the back-off

  auto none = f.ask("nothing all:500");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body, R"({"error":{"message":"no engine gave results"}})" "\n");
}

TEST(SearchService, RequestsLimitsAndTheCache) {
  fixture f;
  struct tc {
    std::string body;
    int status;
    std::string err;
  } cases[] = {
      {"not json", 400, "bad request"},
      {R"({"input": 3})", 400, "bad request"},
      {"[]", 400, "bad request"},
      {R"({"input": "   "})", 400, "the query is empty or longer than 200 characters"},
      {json{{"input", [] {
         std::string s;
         for (int i = 0; i < 201; ++i) s += "é";
         return s;
       }()}}.dump(), 400,
       "the query is empty or longer than 200 characters"},
      {R"({"input": "  ", "query": "fish"})", 200, ""},
      {R"({"query": "fish"} and then anything)", 200, ""},
      {R"({"input": "fish", "query": "all:500"})", 200, ""},
      {"{\"input\": \"fish\"" + std::string(16400, ' ') + "}", 400, "bad request"},
  };
  // In the last case the closing brace lies beyond the 16384 bytes read, so the object is
  // unfinished. The three good cases share the key "fish" and the clock stands still, so only the
  // first asks the engines.
  for (const auto& c : cases) {
    auto a = f.postBody(c.body);
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 60);
    const std::string want = json{{"error", {{"message", c.err}}}}.dump() + "\n";
    if (!c.err.empty()) {
      EXPECT_EQ(a.body, want);
    }
  }
  std::string wide;
  // 200 characters but 400 bytes: the limit counts code points, and exactly 200 still pass.
  for (int i = 0; i < 200; ++i) wide += "é";
  EXPECT_EQ(f.ask(wide).status, 200);

  // Two searches so far missed the cache ("fish" and the 200 characters); 18 more fill the minute.
  for (int i = 0; i < 18; ++i) ASSERT_EQ(f.ask("fish " + std::to_string(i)).status, 200) << i;
  // The 21st search to miss the cache within the minute, one over perMin.
  auto limited = f.ask("fish 18");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.retryAfter, "30");
  EXPECT_EQ(limited.body, R"({"error":{"message":"this node is searching as much as it allows"}})" "\n");
  // The key becomes "fish 3", stored by the loop above, so it is answered although the minute is
  // used up.
  EXPECT_EQ(f.ask("  FISH \t 3 ").status, 200);  // cached
  // Entries exactly 60 seconds old are dropped, which frees all 20 places at once. The refused
  // "fish 18" was not cached, so it is now really searched.
  f.clock.Advance(base::Duration::Seconds(60));
  EXPECT_EQ(f.ask("fish 18").status, 200);
}

}  // namespace
}  // namespace garnock
