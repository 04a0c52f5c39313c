// The fetch tool against real sites: HTTPS stand-ins under test authorities, reached by
// test names through the fetcher's own dial, with a real journal for the writes' intents.
#include "agent/tools/fetch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/loop/runner.h"
#include "agent/tools/journal_rig_test.h"
#include "agent/tools/web_rig_test.h"
#include "testing/fileserver/fileserver.h"

namespace agent {
namespace {

using nlohmann::json;

using webrig::admitAll;
using webrig::testNames;

// Counts characters by skipping UTF-8 continuation bytes, those of the form 10xxxxxx: "xé" is
// three bytes and two characters. The text must be valid UTF-8.
size_t chars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Two HTTPS sites, a fetcher that reaches them by test name, a journal and one task's state. Each
// call goes through callRaw, which keeps the task's counts, so a test can run a sequence of calls
// against the limits.
struct Sites {
  Sites() {
    // The constructor body runs after the members below are built, so both servers can already
    // give their authority. The two PEM texts are joined because each site is signed under its
    // own. The admitting check is needed because the default one refuses these servers, as
    // FetchGuard shows.
    fetcher = std::make_shared<HTTPFetcher>(FetcherOptions{
        .Block = {"blocked.test"}, .check = admitAll, .resolve = testNames, .rootsPEM = a.caPEM() + b.caPEM()});
    st.manifest.emplace();
  }
  // "https://a.test:P" + path
  std::string A(std::string_view path) const { return a.url(path); }
  std::string B(std::string_view path) const { return b.url(path); }

  base::Result<FetchOutcome> call(const json& args) { return callRaw(args.dump()); }
  // Takes the arguments as text, so that a test can also pass malformed JSON.
  base::Result<FetchOutcome> callRaw(std::string args) {
    ToolCall c{.id = "c1", .function = {"fetch", std::move(args)}};
    // The environment is put together anew for each call, so a hook that a test assigns to the
    // member between calls takes effect on the next one.
    auto out = fetchCall(base::Background(), {.fetcher = fetcher.get(), .journal = &*journal.journal, .hook = hook}, st, c);
    if (out) {
      // fetchCall reads the counts but cannot change them, as its state is const; the caller adds
      // them up. Without these two lines the limits of 40 requests and 20 writes would not be
      // reached.
      st.fetches += out->fetched;
      st.fetchWrites += out->wrote;
    }
    return out;
  }
  // For calls that must not return an error. An error is reported as a test failure and an empty
  // outcome comes back, so the checks after it still run instead of reading a missing value.
  FetchOutcome ok(json args) {
    auto out = call(std::move(args));
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : FetchOutcome{};
  }
  Manifest& manifest() { return *st.manifest; }

  // The second certificate name lets a sub-domain of a.test reach this same server with a valid
  // handshake.
  standin::FileServer a{{.tls = true, .host = "a.test", .certNames = {"a.test", "x.a.test"}}};
  standin::FileServer b{{.tls = true, .host = "b.test", .certNames = {"b.test", "a.test.b.test"}}};
  std::shared_ptr<HTTPFetcher> fetcher;
  JournalRig journal;
  StepHook hook;
  state st;
};

TEST(FetchRead, HTMLBecomesLinesWithItsLinks) {
  Sites s;
  // The script holds a link of its own, which stays out of the text only if hidden parts are
  // removed before links are rewritten. The title has blanks and an entity, to be trimmed and
  // decoded.
  s.a.page("/page", R"(<!doctype html><html><head><title> Fish &amp; chips </title><style>p{}</style></head>
<body><script>var x = "<a href='/no'>no</a>";</script><!-- gone -->
<h1>Menu</h1><p>Read the <a href="/docs#top">Docs</a> first.</p>
<ul><li>one<li>two</ul>
<p><a href=")" + s.A("/self") + R"(">)" + s.A("/self") + R"(</a> <a href="mailto:x@a.test">write to us</a>
<a href="#top">up</a></p><div>-</div><div></div><p>end</p></body></html>)",
               "text/html; charset=utf-8");
  auto out = s.ok({{"url", s.A("/page")}});
  // A link whose text equals its address is printed once, a mailto link keeps only its text, and
  // "#top" resolves to the page itself with the fragment dropped. The lone "-" and the empty div
  // count as blank lines, and the run of them becomes one blank line before "end".
  const std::string text = "# Fish & chips\n\nMenu\n\nRead the Docs (" + s.A("/docs") + ") first.\n\n- one\n- two\n\n" +
                           s.A("/self") + " write to us\nup (" + s.A("/page") + ")\n\nend";
  // The header counts characters; text.size() counts bytes, which is the same here because the
  // expected text is plain ASCII.
  EXPECT_EQ(out.result.Output,
            fmt::format("HTTP 200, {}, text/html, characters 0-{} of {}\n\n{}", s.A("/page"), text.size(), text.size(), text));
  EXPECT_EQ(out.result.ExitCode, 0);
  EXPECT_TRUE(out.fetched);
  EXPECT_FALSE(out.wrote);
  // The fragment never leaves, and the reader names itself.
  auto seen = s.a.exchanges();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header.Get("User-Agent"), "Mozilla/5.0 (compatible; TembraAgent/1.0; +https://tembra.app)");
  EXPECT_EQ(seen[0].header.Get("Accept"), "text/html,application/xhtml+xml,application/json,text/plain;q=0.9,*/*;q=0.5");
}

TEST(FetchRead, LongTextsComeInParts) {
  Sites s;
  // Multi-byte characters, so that a part cut by bytes would show.
  auto text = [](size_t n) {
    std::string t;
    // Alternates one-byte and two-byte characters: 12,001 characters are 18,001 bytes. A part cut
    // at 12,000 bytes would hold only 8,000 characters and fail the count below.
    for (size_t i = 0; i < n; i++) t += i % 2 ? "é" : "x";
    return t;
  };
  s.a.page("/12000", text(12000), "text/plain");
  s.a.page("/12001", text(12001), "text/plain");
  s.a.page("/25000", text(25000), "text/plain");
  // 3 MiB of one-byte characters. Reading stops at 2 MiB, so the total reported is the 2,097,152
  // characters that were read, not the page's full length.
  s.a.page("/3m", std::string(3 << 20, 'z'), "text/plain");
  // The cases sit on the edges: exactly one part, one character more, and the last part of one
  // character. A start past the end gives an empty part at the end (30000 becomes 25000), and a
  // negative start counts as 0.
  struct tc {
    std::string path;
    int64_t start;
    std::string head;
    size_t partChars;
  } cases[] = {
      {"/12000", 0, "characters 0-12000 of 12000", 12000},
      {"/12001", 0, "characters 0-12000 of 12001; for more, ask again with start 12000", 12000},
      {"/12001", 12000, "characters 12000-12001 of 12001", 1},
      {"/25000", 30000, "characters 25000-25000 of 25000", 0},
      {"/25000", -7, "characters 0-12000 of 25000; for more, ask again with start 12000", 12000},
      {"/3m", 0,
       "characters 0-12000 of 2097152 (the page is longer than 2 MB; the rest was not read); for more, ask again with "
       "start 12000",
       12000},
  };
  for (const auto& c : cases) {
    auto out = s.ok({{"url", s.A(c.path)}, {"start", c.start}});
    const std::string want = fmt::format("HTTP 200, {}, text/plain, {}\n\n", s.A(c.path), c.head);
    // Must stop the test on a mismatch: the substr below throws when the output is shorter than
    // the expected head.
    ASSERT_TRUE(out.result.Output.starts_with(want)) << out.result.Output.substr(0, 300);
    std::string part = out.result.Output.substr(want.size());
    EXPECT_EQ(chars(part), c.partChars) << c.path << " " << c.start;
  }
}

TEST(FetchRead, WhatIsNotTextIsNotRead) {
  Sites s;
  // The length is given because the bytes contain NULs; built from the literal alone, the string
  // would end at the first one.
  s.a.page("/pic", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "image/png");
  s.a.page("/gone", "<html><body><p>No such page</p></body></html>", "text/html", 404);
  // Sent without a content type, so the body decides: it is recognised as HTML and its tags are
  // gone from the result.
  s.a.page("/bare", "<!doctype html><html><body><b>hi</b> there</body></html>", "");
  // Also without a type, but a NUL in the body marks it as not text.
  s.a.page("/nul", std::string("abc\0def", 7), "");
  s.a.page("/json", R"({"a":1})", "application/problem+json", 500);
  struct tc {
    std::string path, output;
    // 0 for a readable page with a success status, 1 when an answer came but was an error status
    // or not text. An error page's text is still handed over. Refusals and failed requests give -1
    // in the other tests.
    int exit;
  } cases[] = {
      {"/pic", "HTTP 200, " + s.A("/pic") + ", image/png: not text, so it cannot be read here", 1},
      {"/gone", "HTTP 404, " + s.A("/gone") + ", text/html, characters 0-12 of 12\n\nNo such page", 1},
      {"/bare", "HTTP 200, " + s.A("/bare") + ", no type, characters 0-8 of 8\n\nhi there", 0},
      {"/nul", "HTTP 200, " + s.A("/nul") + ", no type: not text, so it cannot be read here", 1},
      {"/json", "HTTP 500, " + s.A("/json") + ", application/problem+json, characters 0-7 of 7\n\n{\"a\":1}", 1},
  };
  for (const auto& c : cases) {
    auto out = s.ok({{"url", s.A(c.path)}});
    EXPECT_EQ(out.result.Output, c.output);
    EXPECT_EQ(out.result.ExitCode, c.exit) << c.path;
    // The request went out even when its answer could not be read, so it counts towards the task's
    // limit.
    EXPECT_TRUE(out.fetched);
  }
}

TEST(FetchRefusals, NothingIsSentAndNothingCounted) {
  Sites s;
  // Entries that must not open the writes tried below: an upper-case host, and one that gets too
  // many headers. b.test is a sound entry, but it covers only that exact host, so a POST to
  // a.test.b.test is refused.
  s.manifest().fetch_sites = {{.host = "A.test"}, {.host = "x.a.test", .header = {}}, {.host = "b.test"}};
  // Nine headers, X-H0 to X-H8, make the x.a.test entry unfit.
  for (int i = 0; i < 9; i++) s.manifest().fetch_sites[1].header["X-H" + std::to_string(i)] = "v";
  s.manifest().fetch_sites.push_back({.host = "plain.test", .header = {{"Authorization", "Bearer k"}}});
  struct tc {
    std::string args;
    std::string output;
    // The task's fetch_only list for this case. The machine owner's block list wins over it:
    // blocked.test is refused although listed. a.test.b.test is not under a.test, since a
    // sub-domain is matched at the end of the name. Of six listed hosts the message names five.
    std::vector<std::string> only{};
  } cases[] = {
      {"[1", "the arguments must be JSON with url"},
      {json{{"url", "ftp://x"}}.dump(), "only http and https URLs can be read"},
      {json{{"url", "https://u:p@a.test/"}}.dump(), "a URL with a user name or password cannot be read"},
      {json{{"url", "https:///x"}}.dump(), "the URL has no host"},
      {json{{"url", "https://a.test/%zz"}}.dump(), "that is not a URL"},
      {json{{"url", "  "}}.dump(), "the arguments must be JSON with url"},
      {json{{"url", 7}}.dump(), "the arguments must be JSON with url"},
      {R"({"url":"https://a.test/","start":1.5})", "the arguments must be JSON with url"},
      {json{{"url", s.A("/")}, {"method", "HEAD"}}.dump(), "method must be GET, POST, PUT, PATCH or DELETE"},
      {json{{"url", "https://a.test.b.test/x"}, {"method", "POST"}}.dump(),
       "the person did not allow writing to a.test.b.test; only reading (GET) is open there"},
      // A site entry with an upper-case host, or nine headers, never matches.
      {json{{"url", s.A("/x")}, {"method", "PUT"}}.dump(), "the person did not allow writing to a.test; only reading (GET) is open there"},
      {json{{"url", "https://x.a.test/x"}, {"method", "PUT"}}.dump(),
       "the person did not allow writing to x.a.test; only reading (GET) is open there"},
      {json{{"url", "http://plain.test/x"}, {"method", "POST"}}.dump(), "writes go over https only"},
      {json{{"url", "https://plain.test/x"}, {"method", "POST"}, {"body", std::string(65537, 'b')}}.dump(), "the body is over 64 KB"},
      {json{{"url", "https://plain.test/x"}, {"method", "POST"}, {"body", "{}"}, {"content_type", "a/b\r\nX: y"}}.dump(),
       "that content_type is not valid"},
      {json{{"url", "https://a.test.b.test/"}}.dump(), "the person kept this task to a.test; a.test.b.test is not one of them", {"a.test"}},
      {json{{"url", "https://blocked.test/"}}.dump(), "this machine's owner does not let it visit blocked.test", {"blocked.test"}},
      {json{{"url", "https://in.blocked.test/"}}.dump(), "this machine's owner does not let it visit in.blocked.test"},
      {json{{"url", "https://z.test/"}}.dump(), "the person kept this task to a.test, b.test, c.test, d.test, e.test; z.test is not one of them",
       {"a.test", "b.test", "c.test", "d.test", "e.test", "f.test"}},
  };
  for (const auto& c : cases) {
    // Set anew for each case, so that one case's list does not leak into the next. An empty list
    // leaves reading open to hosts in general.
    s.manifest().fetch_only = c.only;
    auto out = s.callRaw(c.args);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->result.Output, c.output) << c.args;
    EXPECT_EQ(out->result.ExitCode, -1);
    EXPECT_FALSE(out->fetched);
    EXPECT_FALSE(out->wrote);
  }
  // The outcome flags are the tool's own word; the servers and the journal confirm that no request
  // and no intent record was made.
  EXPECT_TRUE(s.a.exchanges().empty());
  EXPECT_TRUE(s.b.exchanges().empty());
  EXPECT_TRUE(s.journal.entries().empty());
  EXPECT_EQ(s.st.fetches, 0);

  // What the refusals passed over goes through: a sub-domain of "fetch_only", a method in
  // lower case, a body of exactly 64 KB.
  s.manifest().fetch_only = {"a.test"};
  s.manifest().fetch_sites = {{.host = "a.test", .header = {{"X-Key", "k"}}}};
  s.a.page("/x", "hi", "text/plain");
  // The name x.a.test leads to server a's port, so this read passes fetch_only as a sub-domain and
  // completes.
  EXPECT_EQ(s.ok({{"url", "https://x.a.test:" + std::to_string(s.a.port()) + "/x"}}).result.ExitCode, 0);
  // 65,536 bytes is the largest body admitted; the case above with 65,537 was refused. The server
  // must see the method in upper case.
  auto w = s.ok({{"url", s.A("/echo/w")}, {"method", "post"}, {"body", std::string(65536, 'b')}});
  EXPECT_EQ(w.result.ExitCode, 0) << w.result.Output;
  EXPECT_TRUE(w.wrote);
  ASSERT_EQ(s.a.exchanges().size(), 2u);
  EXPECT_EQ(s.a.exchanges()[1].method, "POST");
  EXPECT_EQ(s.a.exchanges()[1].body.size(), 65536u);
}

TEST(FetchLimits, FortyRequestsAndTwentyWrites) {
  Sites s;
  s.manifest().fetch_sites = {{.host = "a.test"}};
  s.a.page("/r", "ok", "text/plain");
  // Writes count as requests too, so these 20 use up half of the 40.
  for (int i = 0; i < 20; i++) {
    auto w = s.ok({{"url", s.A("/echo/w")}, {"method", "DELETE"}});
    ASSERT_TRUE(w.wrote) << w.result.Output;
  }
  // The refusal for too many writes leaves the request count at 20, which is why exactly 20 reads
  // still fit below.
  auto refused = s.ok({{"url", s.A("/echo/w")}, {"method", "PATCH"}, {"body", "{}"}});
  EXPECT_EQ(refused.result.Output, "this task has sent 20 writes already; no more can be sent");
  EXPECT_FALSE(refused.fetched);
  for (int i = 0; i < 20; i++) ASSERT_EQ(s.ok({{"url", s.A("/r")}}).result.ExitCode, 0);
  EXPECT_EQ(s.st.fetches, 40);
  auto more = s.ok({{"url", s.A("/r")}});
  EXPECT_EQ(more.result.Output, "this task has read 40 pages already; work with what you have");
  EXPECT_EQ(more.result.ExitCode, -1);
  // The server's own count: the refused write and the refused read never arrived.
  EXPECT_EQ(s.a.exchanges().size(), 40u);
}

TEST(FetchWrite, TheIntentIsJournalledBeforeTheSiteSeesTheRequest) {
  Sites s;
  // The site's header name is in lower case and must still arrive as Authorization. Its Accept
  // must give way to the fetcher's own value, which is checked below.
  s.manifest().fetch_sites = {{.host = "a.test", .header = {{"authorization", "Bearer site-key"}, {"Accept", "x/y"}}}};
  std::vector<std::string> stages;
  s.hook = [&](std::string_view stage) -> base::Result<void> {
    stages.emplace_back(stage);
    return {};
  };
  // A starting value that a single write would not produce, so the check below fails if the server
  // never sees a request.
  size_t intentsWhenSeen = 99;
  // Runs when the request reaches the server and notes how many journal entries exist by then. One
  // entry means that the intent was recorded before the site saw anything.
  s.a.onRequest = [&](const standin::FileServer::seen&) { intentsWhenSeen = s.journal.entries().size(); };
  auto out = s.ok({{"url", s.A("/echo/x#frag")}, {"method", "POST"}, {"body", R"({"n":1})"}});
  EXPECT_EQ(out.result.ExitCode, 0) << out.result.Output;
  EXPECT_TRUE(out.fetched && out.wrote);
  EXPECT_EQ(intentsWhenSeen, 1u);
  EXPECT_EQ(stages, std::vector<std::string>{"intent"});
  auto entries = s.journal.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Kind, "intent");
  // The recorded command is the method and the address as sent, without "#frag".
  EXPECT_EQ(json::parse(entries[0].Body.bytes()),
            (json{{"call_id", "c1"}, {"command", "POST " + s.A("/echo/x")}, {"tool", "fetch"}}));
  auto seen = s.a.exchanges().at(0);
  EXPECT_EQ(seen.header.Get("Authorization"), "Bearer site-key");
  // The call gave no content_type, yet its JSON body goes out as application/json.
  EXPECT_EQ(seen.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen.header.Get("Accept"), "application/json, text/plain;q=0.9, */*;q=0.5");
  EXPECT_EQ(seen.body, R"({"n":1})");

  // A hook that refuses the intent stops the write: the error is the call's, nothing goes out.
  s.hook = [](std::string_view) -> base::Result<void> { return base::Error("held by the person"); };
  // Uses call and not ok, because here the error is the expected result and ok would report it as
  // a failure.
  auto held = s.call({{"url", s.A("/echo/y")}, {"method", "PUT"}});
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(), "held by the person");
  EXPECT_EQ(s.a.exchanges().size(), 1u);

  // Through the runner the intent is applied to the state as replaying it would be: the
  // write is the dangling call until its result is recorded.
  Runner r;
  // The runner shares the journal and the fetcher but is not given the refusing hook set above, so
  // this write goes through.
  r.Journal = &*s.journal.journal;
  r.Fetcher = s.fetcher;
  auto w = r.fetchCall(base::Background(), s.st, {.id = "c9", .function = {"fetch", json{{"url", s.A("/echo/z")}, {"method", "PUT"}}.dump()}});
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_TRUE(w->fetched && w->wrote);
  // The call's id and the tool's name are kept in the state, so the unfinished write can be
  // recognised.
  EXPECT_EQ(s.st.dangling, "c9");
  EXPECT_EQ(s.st.dangling2, "fetch");
  EXPECT_EQ(s.journal.entries().back().Kind, "intent");
}

TEST(FetchWrite, SiteHeadersGoThroughTheWriteClientToTheirSiteOnly) {
  Sites s;
  // Both sites are listed, but only a.test has a header to carry. That difference decides which
  // client a read uses.
  s.manifest().fetch_sites = {{.host = "a.test", .header = {{"X-Key", "site-key"}}}, {.host = "b.test"}};
  int viaClient = 0, viaWrite = 0;
  // Counts the requests that pass through the plain client and hands each on with next; without
  // that call the request would not be sent. The wrapper on the write client does the same.
  s.fetcher->client->Use([&](const base::Context& ctx, base::http::ClientRequest r, const base::http::RoundTripFunc& next) {
    viaClient++;
    return next(ctx, std::move(r));
  });
  s.fetcher->write->Use([&](const base::Context& ctx, base::http::ClientRequest r, const base::http::RoundTripFunc& next) {
    viaWrite++;
    return next(ctx, std::move(r));
  });
  EXPECT_EQ(s.ok({{"url", s.A("/echo/get")}}).result.ExitCode, 0);
  EXPECT_EQ(s.a.exchanges().back().header.Get("X-Key"), "site-key");
  // A GET, yet it went through the write client, because it carries the site's header.
  EXPECT_EQ(viaWrite, 1);
  EXPECT_EQ(s.ok({{"url", s.B("/echo/get")}}).result.ExitCode, 0);  // listed, without headers
  EXPECT_EQ(viaClient, 1);

  // The listed site sends the read on to b.test: the site's header stays behind.
  s.a.redirect("/away", s.B("/echo/landed"));
  auto moved = s.ok({{"url", s.A("/away")}});
  // The result names the address the read ended at, not the one asked for.
  EXPECT_TRUE(moved.result.Output.starts_with("HTTP 200, " + s.B("/echo/landed") + ", application/json")) << moved.result.Output;
  EXPECT_EQ(s.b.exchanges().back().target, "/echo/landed");
  EXPECT_FALSE(s.b.exchanges().back().header.Has("X-Key"));
  // ... and to its own other path it goes along.
  s.a.redirect("/here", "/echo/here", 301);
  EXPECT_EQ(s.ok({{"url", s.A("/here")}}).result.ExitCode, 0);
  EXPECT_EQ(s.a.exchanges().back().header.Get("X-Key"), "site-key");

  // A write answered 307 is not followed: the answer is its result.
  s.a.redirect("/w", s.A("/echo/w"), 307);
  // Taken before the write so that the check below can show exactly one more exchange: the 307 was
  // answered and no second request followed.
  const size_t before = s.a.exchanges().size();
  auto w = s.ok({{"url", s.A("/w")}, {"method", "POST"}, {"body", "x"}});
  EXPECT_EQ(w.result.Output, "HTTP 307, " + s.A("/w") + ", no type, characters 0-0 of 0\n\n");
  EXPECT_EQ(s.a.exchanges().size(), before + 1);

  // A redirect out of "fetch_only", or round and round, is refused.
  s.manifest().fetch_only = {"a.test"};
  auto out = s.ok({{"url", s.A("/away")}});
  EXPECT_EQ(out.result.Output, "could not read it: the person kept this task to a.test; b.test is not one of them");
  EXPECT_EQ(out.result.ExitCode, -1);
  // Counted as sent although it failed: the first hop did reach a.test, and only the hop to b.test
  // was refused.
  EXPECT_TRUE(out.fetched);
  // The page redirects to itself on an allowed host, so it is the limit on redirects that ends the
  // read, not the policy.
  s.a.redirect("/loop", "/loop");
  EXPECT_EQ(s.ok({{"url", s.A("/loop")}}).result.Output, "could not read it: stopped after 5 redirects");
}

TEST(FetchGuard, TheDefaultCheckRefusesPrivateNetworks) {
  standin::FileServer site({.tls = true, .certNames = {"a.test"}});
  site.page("/", "hi", "text/plain");
  // No check is given, so refusePrivateAddress applies, unlike in Sites. The resolver and the
  // authority are in place, which leaves the address as the reason for refusal.
  HTTPFetcher f({.resolve = testNames, .rootsPEM = site.caPEM()});
  state st;
  st.manifest.emplace();
  // Two routes to one server: its own URL, and the name a.test, which the resolver turns into an
  // address. A public-looking name must not get past the check.
  for (std::string url : {site.url("/"), "https://a.test:" + std::to_string(site.port()) + "/"}) {
    // No journal is passed: a read records no intent, so it needs none.
    auto out = fetchCall(base::Background(), {.fetcher = &f}, st, {.id = "c", .function = {"fetch", json{{"url", url}}.dump()}});
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->result.Output.starts_with("could not read it: ")) << out->result.Output;
    // Only the start and the end of the message are compared; what the client puts between them is
    // left open.
    EXPECT_TRUE(out->result.Output.ends_with("that address is on a private network and cannot be reached"))
        << out->result.Output;
    EXPECT_EQ(out->result.ExitCode, -1);
  }
  // The refusal comes before any request reaches the server.
  EXPECT_TRUE(site.exchanges().empty());
}

TEST(PrivateAddress, TheDefaultCheckKnowsThePrivateRanges) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", false},     {"10.1.2.3", false},         {"172.16.0.1", false},    {"172.31.255.255", false},
      {"192.168.1.1", false},   {"100.64.0.1", false},       {"100.127.255.254", false}, {"169.254.169.254", false},
      {"0.0.0.0", false},       {"224.0.0.251", false},      {"::1", false},           {"::", false},
      {"fe80::1", false},       {"fd12:3456::1", false},     {"ff02::1", false},       {"::ffff:10.0.0.1", false},
      {"::ffff:127.0.0.1", false}, {"8.8.8.8", true},        {"172.32.0.1", true},     {"100.128.0.1", true},
      {"2606:4700::1111", true}, {"::ffff:8.8.8.8", true},   {"not an address", false},
  };
  for (const auto& [ip, admitted] : cases) {
    auto r = refusePrivateAddress(ip, 443);
    EXPECT_EQ(bool(r), admitted) << ip;
    if (!r) {
      EXPECT_TRUE(r.error().is(ErrPrivateAddress));
    }
  }
  // The error is built from text alone, so the refusal has to be recognised by its message inside
  // a longer one.
  EXPECT_TRUE(isPrivateAddressRefusal(base::Error("Get \"https://x/\": " + ErrPrivateAddress.message())));
  EXPECT_FALSE(isPrivateAddressRefusal(base::Error("connection refused")));
}

TEST(HTMLText, LinksHiddenPartsAndBlankLines) {
  // Has a port and a directory, so relative links show how they resolve: "/docs" keeps port 8443,
  // and "../api" from /docs/intro becomes /api.
  const std::string page = "https://a.test:8443/docs/intro";
  // Only http and https targets are printed. A script address, a mailto or an address that does
  // not parse leaves just the link's text, and a link with no text, such as one around an image,
  // drops its address too. Blanks are put around a link, so that "x" and "y" do not run into it.
  const std::pair<std::string, std::string> cases[] = {
      {R"(<a href="/docs#top">Docs</a>)", "Docs (https://a.test:8443/docs)"},
      {R"(x<a HREF='https://b.test/'>https://b.test/</a>y)", "x https://b.test/ y"},
      {R"(<a href=mailto:a@b.test>mail <b>us</b></a>)", "mail us"},
      {R"(<a href="../api?q=1&amp;r=2">API &amp; more</a>)", "API & more (https://a.test:8443/api?q=1&r=2)"},
      {R"(a<a href="/x"><img src=i.png></a>b)", "a b"},
      {R"x(<a href="javascript:go()">go</a>)x", "go"},
      {R"(<a href="http://[bad/">bad</a>)", "bad"},
      {"<p>one</p>\n\n\n<p>two</p><br><br>-<br>three", "one\n\ntwo\n\nthree"},
      {"<SCRIPT type=x>a<b>c</SCRIPT >seen<!-- a\n<p>b -->", "seen"},
      {"<head><title>T</title><meta></head><body>b</body>", "# T\n\nb"},
      {"tab\there&nbsp;&nbsp;nbsp", "tab here nbsp"},
  };
  for (const auto& [html, want] : cases) EXPECT_EQ(htmlText(html, page), want) << html;
}

TEST(FetchTool, TheWriteFormNeedsOneSoundSite) {
  Manifest m;
  EXPECT_EQ(fetchToolFor(&m), kFetchReadTool);
  // Three entries that each fail fetchSiteProblem: an upper-case host, a host with a port, and a
  // header that a site may not set. With only these the tool stays read-only.
  m.fetch_sites = {{.host = "A.test"}, {.host = "a.test:8443"}, {.host = "a.test", .header = {{"Host", "x"}}}};
  EXPECT_EQ(fetchToolFor(&m), kFetchReadTool);
  // One sound entry is enough for the write form, even though the unfit ones are still listed
  // before it.
  m.fetch_sites.push_back({.host = "api.a.test", .header = {{"X-Key", "k"}}});
  EXPECT_EQ(fetchToolFor(&m), kFetchWriteTool);
  EXPECT_EQ(fetchToolFor(nullptr), kFetchReadTool);
  for (auto def : {kFetchReadTool, kFetchWriteTool}) EXPECT_TRUE(json::accept(def));
  // A forbidden header name is reported as it stands, while a malformed name or value puts the
  // name in quotes. A line break in a value is refused, since it could otherwise start another
  // header.
  const std::pair<std::map<std::string, std::string>, std::string> problems[] = {
      {{{"te", "x"}}, "fetch site a.test: header te cannot be set"},
      {{{"Bad Name", "x"}}, "fetch site a.test: header \"Bad Name\" is not valid"},
      {{{"X-A", "a\nb"}}, "fetch site a.test: header \"X-A\" is not valid"},
  };
  for (const auto& [h, want] : problems) {
    auto r = fetchSiteProblem("a.test", h);
    // Stops here on success, because the next line reads the error, which exists only on failure.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), want);
  }
  EXPECT_EQ(fetchSiteProblem("a.test/x", {}).error().message(),
            "fetch site \"a.test/x\": a lower-case host name, with no port or path");

  // The runner offers the chosen form only with a web reader, and runs its calls.
  m.tools = {"fetch"};
  Runner r;
  // Without a fetcher, the manifest's "fetch" adds nothing to the list; setting one adds the
  // second entry checked below.
  EXPECT_EQ(r.tools(&m).size(), 1u);
  r.Fetcher = std::make_shared<HTTPFetcher>(FetcherOptions{.check = admitAll, .resolve = testNames});
  auto offered = r.tools(&m);
  ASSERT_EQ(offered.size(), 2u);
  EXPECT_EQ(offered[1], kFetchWriteTool);
  state st;
  st.manifest = m;
  // The URL is refused before anything is sent or recorded, so this runner works without a
  // journal.
  auto out = r.fetchCall(base::Background(), st, {.id = "c", .function = {"fetch", R"({"url":"ftp://x"})"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->output, "only http and https URLs can be read");
  EXPECT_EQ(out->exitCode, -1);
  EXPECT_FALSE(out->fetched);
}

}  // namespace
}  // namespace agent
