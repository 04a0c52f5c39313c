// The shopping bridge's routes on a running `tembramesh-core`: offers collected, ranked,
// deleted and kept in "~/.duvra" across a restart, the refusals, and the shops' search
// pages handed to the desktop's opener, a recording `xdg-open` first on PATH.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/client.h"
#include "base/strings.h"
#include "tests/core_support.h"

namespace {

using coretest::Core;

// Drives the shopping routes of a real core over HTTP and checks the answers, the stored file and
// the addresses given to a recording opener. Bridge owns one core: its constructor waits for the
// start-up lines and takes the session cookie, its requests carry that cookie, and its destructor
// ends the core and waits for it. Two Bridges in a row on one home therefore make a restart, with
// the offers file as the only link between them. Seen collects the replies of the first test for
// one check at its end, and readLines takes in what the openers write to a named pipe.
struct Reply {
  int status = 0;
  std::string body;
  bool corsHeaders = false;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

class Bridge {
 public:
  // A desktop-mode core in `home`; its page session is taken the way the command line
  // takes it, from "/".
  explicit Bridge(const base::fs::TempDir& home)
      : port_(standin::FreePort()),
        core_(home, {"-desktop", "-data", home.Path("d"), "-listen", "127.0.0.1:" + std::to_string(port_)}, 0,
              {"PATH=" + home.Path("bin") + ":" + std::getenv("PATH"), "TEMBRA_NO_HEARTBEAT=1",
               "TEMBRA_TELEMETRY=off"}) {
    // ASSERT macros return from the function and cannot be used in a constructor, so these are
    // EXPECT checks.
    EXPECT_TRUE(core_.proc);
    EXPECT_TRUE(core_.Line().starts_with("page "));
    EXPECT_EQ(core_.Line(), "auto-update on");
    // Health is the last of the three start-up lines; the session request waits for it.
    EXPECT_EQ(core_.Line(), "health-ok");
    auto root = client_.Get(base::Background(), base() + "/");
    std::string set = root ? root->header().Get("Set-Cookie") : "";
    // Keeps the part before the first ';', so "k=v; Path=/" becomes "k=v". Without an answer the
    // cookie stays empty.
    cookie_ = set.substr(0, set.find(';'));
  }
  ~Bridge() {
    if (!core_.proc) return;
    // The end of its input stops the core. Waiting for the exit means that a later Bridge on the
    // same home, or a look at its files, does not overlap with this process.
    core_.proc->CloseInput();
    EXPECT_EQ(core_.proc->Wait().code, 0);
  }

  Reply send(const std::string& method, const std::string& path, const std::string& body = "") {
    base::http::ClientRequest req{.method = method, .url = base() + path};
    req.header.Set("Cookie", cookie_);
    req.header.Set("X-Tamsel", "1");
    req.body = body;
    auto resp = client_.Do(base::Background(), req);
    // A failed request gives status 0 and an empty body, which the callers' status checks reject.
    if (!resp) return {};
    Reply r{resp->status(), resp->ReadAll(1 << 20).value_or("")};
    for (const char* h : {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods", "Access-Control-Allow-Headers"})
      r.corsHeaders = r.corsHeaders || !resp->header().Get(h).empty();
    return r;
  }
  Reply collect(const nlohmann::json& offer) { return send("POST", "/api/shopping/collect", offer.dump()); }
  Reply offers() { return send("GET", "/api/shopping/offers"); }

 private:
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Members are initialised in the order they are declared: port_ must stay above core_, whose
  // arguments contain it.
  int port_;
  Core core_;
  base::http::Client client_;
  std::string cookie_;
};

// Every reply of the test so far, to check that none carries cross-origin headers.
struct Seen {
  std::vector<Reply> all;
  // The vector may move its elements when it grows, so a returned reference holds only until the
  // next call. Finish with one reply, or copy what is needed, before asking for the next.
  const Reply& operator()(Reply r) { return all.emplace_back(std::move(r)); }
};

TEST(CoreShopping, CollectRankDeleteAndKeepAcrossARestart) {
  base::fs::TempDir home;
  Seen seen;
  std::string firstID;
  {
    Bridge b(home);
    // A browser sends this request before a cross-origin call. It is answered, but the check at
    // the end of the test finds no header that would allow such a call.
    const Reply& pre = seen(b.send("OPTIONS", "/api/shopping/collect"));
    EXPECT_EQ(pre.status, 204);
    EXPECT_EQ(pre.body, "");
    EXPECT_TRUE(seen(b.offers()).json()["offers"].empty());

    // The discounts come off first, then the member rate applies, then shipping is added: 100 - 10
    // - 5 - 5 = 80, 80 * 0.95 = 76, 76 + 6 = 82. Applying the rate to the list price first would
    // give 81.
    const Reply& one = seen(b.collect({{"platform", " JD "}, {"title", "  phone "}, {"url", "https://item.jd.com/1.html"},
                                       {"list_price", 100}, {"cross_store_discount", 10}, {"subsidy", 5}, {"coupon", 5},
                                       {"member_rate", 0.95}, {"shipping", 6}, {"badges", {"sent"}}}));
    ASSERT_EQ(one.status, 200) << one.body;
    auto o = one.json();
    EXPECT_EQ(o["count"], 1);
    const auto& stored = o["offer"];
    firstID = stored["id"];
    // "shop-" takes 5 characters, which leaves 12 for the generated part.
    EXPECT_EQ(firstID.size(), 17u);
    EXPECT_TRUE(firstID.starts_with("shop-")) << firstID;
    EXPECT_EQ(stored["platform"], "jd");
    EXPECT_EQ(stored["title"], "phone");
    EXPECT_EQ(stored["net_landed_price"], 82);
    EXPECT_EQ(stored["badges"], nlohmann::json({"sent"}));
    EXPECT_EQ(stored["warnings"].size(), 3u);
    const std::string captured = stored["captured_at"];
    EXPECT_EQ(captured.size(), 20u) << captured;  // "2026-12-16T20:00:00Z"

    // The coupon is larger than the price. The discounted price stops at 0 before shipping is
    // added, so the landed price is 3 and not -7.
    const Reply& two = seen(b.collect({{"id", "mine"}, {"platform", "pdd"}, {"title", "case"},
                                       {"url", "https://mobile.yangkeduo.com/g.html"}, {"list_price", 10},
                                       {"coupon", 20}, {"shipping", 3}, {"official_store", true}}));
    ASSERT_EQ(two.status, 200) << two.body;
    EXPECT_EQ(two.json()["count"], 2);
    // The same product address again replaces the stored offer and keeps its ID.
    const Reply& again = seen(b.collect({{"title", "phone v2"}, {"url", "https://item.jd.com/1.html"}, {"list_price", 90}}));
    EXPECT_EQ(again.json()["offer"]["id"], firstID);
    EXPECT_EQ(again.json()["count"], 2);

    auto list = seen(b.offers()).json()["offers"];
    ASSERT_EQ(list.size(), 2u);
    // The phone was collected first, yet the cheaper offer leads, so the list is ranked and not in
    // order of arrival.
    EXPECT_EQ(list[0]["id"], "mine");
    EXPECT_EQ(list[0]["net_landed_price"], 3);
    // No badges were sent with this offer; the listing awards them, and one offer can hold both.
    EXPECT_EQ(list[0]["badges"], nlohmann::json({"最低到手价", "售后最稳"}));
    EXPECT_EQ(list[1]["title"], "phone v2");
    EXPECT_FALSE(list[1].contains("badges"));

    // Deleting an unknown ID succeeds as well, so a repeated delete does no harm.
    EXPECT_EQ(seen(b.send("DELETE", "/api/shopping/offers/unknown")).body, "{\"ok\":true}\n");
    EXPECT_EQ(seen(b.send("DELETE", "/api/shopping/offers/mine")).json()["ok"], true);
  }
  // The block above has ended its core, so these are the modes it left behind. The mask drops the
  // file type bits; what remains gives access to the owner alone.
  struct stat st {};
  ASSERT_EQ(::stat(home.Path(".duvra").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(home.Path(".duvra/shopping_offers.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  {
    Bridge again(home);
    auto list = seen(again.offers()).json()["offers"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], firstID);
  }

  // A damaged file starts empty, and the next collect overwrites it.
  ASSERT_TRUE(base::fs::WriteAtomic(home.Path(".duvra/shopping_offers.json"), "[{\"id\":", 0600));
  Bridge fresh(home);
  EXPECT_TRUE(seen(fresh.offers()).json()["offers"].empty());
  EXPECT_EQ(seen(fresh.collect({{"title", "t"}, {"list_price", 1}})).json()["count"], 1);
  // The core is still running, so the file must have been rewritten by the time collect answered,
  // not at exit.
  auto text = base::fs::ReadFile(home.Path(".duvra/shopping_offers.json"));
  ASSERT_TRUE(text);
  EXPECT_TRUE(nlohmann::json::parse(*text, nullptr, false).is_array()) << *text;

  for (const Reply& r : seen.all) EXPECT_FALSE(r.corsHeaders) << r.body;
}

TEST(CoreShopping, Refusals) {
  base::fs::TempDir home;
  Bridge b(home);
  const std::string required = "title and positive list_price are required";
  const std::string shopOnly = "url must be an official JD/Taobao/Tmall/PDD/Douyin domain";
  std::string big = nlohmann::json({{"title", "t"}, {"list_price", 1}, {"promo_text", ""}}).dump();
  // Keys are dumped in alphabetical order, so title comes last and the position two from the end
  // is its closing quote. The padding therefore lengthens the title, up to one byte over 32 KiB.
  big.insert(big.size() - 2, std::string(32 * 1024 + 1 - big.size(), 'x'));
  ASSERT_EQ(big.size(), 32u * 1024 + 1);
  std::string fits = big;
  // Removes one padding character before the closing quote, leaving valid JSON of exactly 32768
  // bytes, the largest size this test shows to be accepted.
  fits.erase(fits.size() - 3, 1);
  // The first two hosts merely end in the letters "jd.com" without a dot before them, and the ftp
  // address has a proper host but the wrong scheme. A price sent as a string and an object inside
  // an array count as invalid JSON, although both parse.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"title":" ","list_price":5})", required},
      {R"({"title":"t","list_price":0})", required},
      {R"({"title":"t"})", required},
      {R"({"title":"t","list_price":5,"url":"https://evil-jd.com/x"})", shopOnly},
      {R"({"title":"t","list_price":5,"url":"https://notjd.com/x"})", shopOnly},
      {R"({"title":"t","list_price":5,"url":"ftp://item.jd.com/x"})", shopOnly},
      {R"({"title":"t","list_price":"5"})", "invalid json"},
      {R"([{"title":"t","list_price":5}])", "invalid json"},
      {"{", "invalid json"},
      {big, "invalid json"},
  };
  for (const auto& [body, error] : cases) {
    Reply r = b.send("POST", "/api/shopping/collect", body);
    EXPECT_EQ(r.status, 400) << body.substr(0, 80);
    EXPECT_EQ(r.json(), nlohmann::json({{"ok", false}, {"error", error}})) << body.substr(0, 80);
    EXPECT_FALSE(r.corsHeaders);
  }
  EXPECT_EQ(b.send("POST", "/api/shopping/collect", fits).status, 200);
  Reply sub = b.collect({{"title", "t"}, {"list_price", 5}, {"url", "https://a.b.tmall.com/x"}});
  EXPECT_EQ(sub.status, 200) << sub.body;

  // Blank, absent, wrongly typed and oversized queries share one message. This test installs no
  // recording opener, so a body that is accepted does not belong here: it could start a real one
  // from PATH.
  for (const std::string& body : {std::string(R"({"query":"  "})"), std::string(R"({"platforms":["jd"]})"),
                                  std::string(R"({"query":5})"), std::string("{\"query\":\"") + std::string(4096, 'q') + "\"}"}) {
    Reply r = b.send("POST", "/api/shopping/open-search", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.json(), nlohmann::json({{"ok", false}, {"error", "query is required"}})) << body.substr(0, 40);
  }
}

// Lines the recording opener wrote into the named pipe at `path`, until `n` came: each
// opener writes one line of its own, and the pipe's end is reopened for the next.
std::vector<std::string> readLines(const std::string& path, size_t n) {
  std::vector<std::string> lines;
  // Carries an unfinished line over to the next read or reopening, so only complete lines are
  // returned.
  std::string pending;
  while (lines.size() < n) {
    // Waits until an opener has the pipe open for writing. Asking for more lines than there are
    // openers would wait for ever.
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) break;
    char buf[4096];
    ssize_t got;
    while ((got = ::read(fd, buf, sizeof buf)) > 0) pending.append(buf, size_t(got));
    ::close(fd);
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      lines.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  return lines;
}

TEST(CoreShopping, OpenSearchHandsEachAddressToTheOpener) {
  base::fs::TempDir home;
  const std::string record = home.Path("record");
  ASSERT_TRUE(base::fs::MkdirAll(home.Path("bin")));
  // The opener stand-in records how many arguments it got and the first, on one line.
  ASSERT_TRUE(base::fs::WriteAtomic(home.Path("bin/xdg-open"), "#!/bin/sh\necho \"$# $1\" > " + record + "\n", 0755));
  // An opener cannot finish before the test reads the pipe, and the test reads only after the
  // answer, so the route must reply without waiting for its openers.
  ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
  Bridge b(home);

  // The names are trimmed and lowercased, and the unknown "xyz" leads to JD. The query loses its
  // outer spaces, and its inner one becomes '+'.
  Reply r = b.send("POST", "/api/shopping/open-search", R"({"query":" red phone ","platforms":["PDD ","xyz"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::vector<std::string> want = {"https://mobile.yangkeduo.com/search_result.html?search_key=red+phone",
                                         "https://search.jd.com/Search?keyword=red+phone"};
  EXPECT_EQ(r.json(), nlohmann::json({{"ok", true}, {"opened", want}}));
  auto got = readLines(record, 2);
  std::sort(got.begin(), got.end());  // the two openers run side by side
  // The leading "1" is the argument count: the whole address reached the opener as one argument.
  EXPECT_EQ(got, (std::vector<std::string>{"1 " + want[0], "1 " + want[1]}));

  // Without platforms three shops are opened. The '&' must be escaped as %26, or it would end the
  // query parameter.
  r = b.send("POST", "/api/shopping/open-search", R"({"query":"a&b"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::vector<std::string> usual = {"https://search.jd.com/Search?keyword=a%26b", "https://s.taobao.com/search?q=a%26b",
                                          "https://list.tmall.com/search_product.htm?q=a%26b"};
  EXPECT_EQ(r.json()["opened"], nlohmann::json(usual));
  got = readLines(record, 3);
  std::sort(got.begin(), got.end());
  std::vector<std::string> wantLines;
  for (const auto& u : usual) wantLines.push_back("1 " + u);
  std::sort(wantLines.begin(), wantLines.end());
  EXPECT_EQ(got, wantLines);
}

}  // namespace
