#include "client/pages/server.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <regex>

#include "base/http/server.h"
#include "client/platform/failover.h"
#include "client/settings/brand.h"
#include "client/system/lan_name.h"
#include "client/test_support/gpu_rig.h"
#include "client/test_support/gateway_test_support.h"
#include "client/test_support/page_server_rig.h"

namespace client {
namespace {

using testing::Fields;
using testing::Reply;
using PageServer = testing::PageServer;

// The root page is fetched without any cookie and answers with one; that cookie is what the later
// API calls are judged by.
TEST_F(PageServer, RootPageHandsOutTheSession) {
  Reply root = call("GET", "/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(root.body.find("<title>Tembra</title>"), std::string::npos) << root.body;
  // regex_match has to cover the whole field, so an added, missing or reordered attribute fails
  // here, not just a wrong session value.
  EXPECT_TRUE(std::regex_match(root.header.Get("Set-Cookie"),
                               std::regex("tamsel_session=[0-9a-f]{48}; Path=/; HttpOnly; SameSite=Strict")))
      << root.header.Get("Set-Cookie");
  EXPECT_EQ(cookie(), "tamsel_session=" + server->session());
  // Both servers use the same store, so differing sessions also show that the value is not read
  // back from saved settings.
  EXPECT_NE(NewServer(*store, nullptr, nullptr, "x")->session(), server->session()) << "a fresh session every start";

  // Sent without a cookie. The body is compared as text, so the member order and the final newline
  // count as well.
  Reply health = call("GET", "/healthz");
  EXPECT_EQ(health.body, "{\"active\":0,\"draining\":false,\"ok\":true,\"version\":\"1.2.3\"}\n");
}

// Each row is one request and the guard's verdict. The refusals also fix the order of the checks:
// a POST with neither session nor X-Tamsel gets the 401 for the session, while one with only the
// session gets the 403 for the missing field.
TEST_F(PageServer, GuardAdmitsOnlyThisComputersPagesWithTheirSession) {
  const std::string c = cookie();
  const std::string p = port;
  struct Case {
    std::string name, method, path;
    Fields fields;
    int status;
    std::string body;  // for the guard's own refusals
  };
  const std::string noSession = "页面的会话已失效：请重新打开客户端的页面；别的程序要带上本机 API 令牌\n";
  const std::string notHere = "这个地址只给这台电脑上的客户端用\n";
  for (const Case& k : std::vector<Case>{
           {"no cookie", "GET", "/api/state", {}, 401, noSession},
           {"cookie", "GET", "/api/notify", {{"Cookie", c}}, 200, ""},
           {"a stale cookie", "GET", "/api/state", {{"Cookie", "tamsel_session=" + std::string(48, '0')}}, 401, noSession},
           {"the cookie among others", "GET", "/api/notify", {{"Cookie", "a=1; " + c + "; b=2"}}, 200, ""},
           {"another name", "GET", "/api/state", {{"Cookie", c}, {"Host", "evil.example:" + p}}, 403, notHere},
           {"upper case", "GET", "/healthz", {{"Host", "LOCALHOST:" + p}}, 403, notHere},
           {"no port", "GET", "/healthz", {{"Host", "localhost"}}, 403, notHere},
           {"IPv6 loopback", "GET", "/healthz", {{"Host", "[::1]:" + p}}, 200, ""},
           {"origin of another name", "GET", "/healthz", {{"Origin", "http://localhost:" + p}}, 403,
            "不接受别的网站发来的请求\n"},
           {"origin of the same name", "GET", "/healthz",
            {{"Origin", "http://localhost:" + p}, {"Host", "localhost:" + p}}, 200, ""},
           {"post without X-Tamsel", "POST", "/api/signout", {{"Cookie", c}}, 403, "请求缺少 X-Tamsel 头：只有客户端自己的页面能这样调用\n"},
           {"post with X-Tamsel", "POST", "/api/notify", {{"Cookie", c}, {"X-Tamsel", "1"}}, 404, ""},
           {"post without session", "POST", "/api/signout", {{"X-Tamsel", "1"}}, 401, noSession},
           {"chat files are open", "GET", "/chat/app.js", {}, 200, ""},
           {"console files are open", "GET", "/console/hive.js", {}, 200, ""},
           {"but not to posts", "POST", "/chat/app.js", {}, 401, noSession},
           {"the chat settings", "GET", "/chat/config.json", {}, 200, ""},
           {"model API without session", "POST", "/v1/chat/completions", {}, 401, noSession},
       }) {
    Reply r = call(k.method, k.path, k.fields);
    EXPECT_EQ(r.status, k.status) << k.name;
    // An empty expected body means the body is not compared, so rows that get past the guard are
    // checked by status alone.
    if (!k.body.empty()) {
      EXPECT_EQ(r.body, k.body) << k.name;
    }
    EXPECT_EQ(r.header.Get("X-Duvra"), "1") << k.name << ": every reply carries the mark";
    // Only the start of the policy is fixed here. Refused rows run through this check too, so
    // refusals must carry the same policy as pages.
    EXPECT_TRUE(r.header.Get("Content-Security-Policy").starts_with("default-src 'none'; script-src 'self';")) << k.name;
  }
  EXPECT_EQ(call("GET", "/chat/config.json").body, "{\"embedded\":true,\"gateway\":\"\",\"quorum\":0,\"verifiers\":{}}\n");
}

// The page files may be kept: at the versioned addresses the pages name for good, elsewhere
// revalidated by their tag. Everything else, the pages that hand out the session, the API
// and every refusal, is never stored.
TEST_F(PageServer, OnlyThePageFilesAreKept) {
  // Filled by the loop and read by path afterwards. Indexing a path that was not fetched would
  // quietly give an empty tag, so paths compared below must be in the loop's list.
  std::map<std::string, std::string> tags;
  for (const char* path : {"/app.js", "/style.css", "/logo.svg", "/chat/app.js", "/chat/logo.svg", "/console/hive.js"}) {
    Reply r = call("GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.header.Get("Cache-Control"), "no-cache") << path;
    // The tag is a strong one: 32 lower-case hex digits inside double quotes, 34 characters in
    // all. Later steps cut it by those positions.
    EXPECT_TRUE(std::regex_match(r.header.Get("ETag"), std::regex("\"[0-9a-f]{32}\""))) << path << r.header.Get("ETag");
    EXPECT_EQ(r.header.Get("X-Duvra"), "1") << path;
    EXPECT_EQ(r.header.Get("X-Frame-Options"), "DENY") << path;
    EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(r.header.Get("Referrer-Policy"), "no-referrer") << path;
    EXPECT_TRUE(r.header.Get("Content-Security-Policy").starts_with("default-src 'none';")) << path;
    tags[path] = r.header.Get("ETag");
  }
  // Equal tags at two addresses mean the tag follows from the content and not from the path.
  EXPECT_EQ(tags["/chat/logo.svg"], tags["/logo.svg"]) << "the same bytes, the same tag";
  EXPECT_NE(tags["/chat/app.js"], tags["/app.js"]);

  const std::string tag = tags["/chat/app.js"];
  struct Case {
    std::string ifNoneMatch;
    int status;
  };
  // A match may be weak, or stand anywhere in a list with or without a space after the comma. The
  // quotes belong to the tag: substr(1, 32) leaves the bare digits and substr(0, 33) loses the
  // closing quote, and neither matches, so the full file is sent.
  for (const Case& c : std::vector<Case>{
           {tag, 304},
           {"W/" + tag, 304},
           {"\"1\", " + tag, 304},
           {"\"1\",W/" + tag, 304},
           {"*", 304},
           {tags["/app.js"], 200},
           {"\"1\"", 200},
           {tag.substr(1, tag.size() - 2), 200},
           {tag.substr(0, tag.size() - 1), 200},
           {"", 200},
       }) {
    Reply r = call("GET", "/chat/app.js", {{"If-None-Match", c.ifNoneMatch}});
    EXPECT_EQ(r.status, c.status) << c.ifNoneMatch;
    EXPECT_EQ(r.header.Get("ETag"), tag) << c.ifNoneMatch;
    EXPECT_EQ(r.header.Get("Cache-Control"), "no-cache") << c.ifNoneMatch;
    // Compares two truths: a 304 must have no body, and a 200 must have one.
    EXPECT_EQ(r.body.empty(), c.status == 304) << c.ifNoneMatch;
  }
  EXPECT_EQ(call("HEAD", "/chat/app.js", {{"If-None-Match", tag}}).status, 304);

  // The pages name each of their files at an address with its version, which is kept for
  // good; any other version, or more in the query, is asked about again.
  for (const char* page : {"/", "/chat/"}) {
    const std::string doc = call("GET", page).body;
    // The character class stops at a question mark, so "/chat/app.js" is found and reported while
    // "/chat/app.js?v=..." is not.
    EXPECT_FALSE(std::regex_search(doc, std::regex("(src|href)=\"/[^\"?]*\""))) << page << ": a file without version";
    // Group 2 is the path and group 3 the version digits; group 1 is there just for the
    // alternation.
    const std::regex named("(src|href)=\"(/[^\"?]*)\\?v=([0-9a-f]{32})\"");
    int files = 0;
    // The iterator points into both doc and named, so they have to be named objects that live as
    // long as the loop.
    for (auto it = std::sregex_iterator(doc.begin(), doc.end(), named); it != std::sregex_iterator(); ++it, ++files) {
      const std::string path = (*it)[2], digits = (*it)[3];
      Reply plain = call("GET", path);
      // The version in the address is the file's tag without its quotes. A changed file therefore
      // gets a new address, which is what makes it sound to keep the old one for good.
      EXPECT_EQ(plain.header.Get("ETag"), "\"" + digits + "\"") << path;
      Reply kept = call("GET", path + "?v=" + digits);
      EXPECT_EQ(kept.status, 200) << path;
      // 31536000 seconds are 365 days of 86400 seconds.
      EXPECT_EQ(kept.header.Get("Cache-Control"), "max-age=31536000, immutable") << path;
      EXPECT_EQ(kept.body, plain.body) << path;
      EXPECT_EQ(call("GET", path + "?v=" + digits + "&x=1").header.Get("Cache-Control"), "no-cache") << path;
    }
    // Without a lower bound, a page whose links no longer fit the pattern would run the loop zero
    // times and pass.
    EXPECT_GE(files, 6) << page;
  }
  // A version of the right form that is not the file's own must not be kept for good, or a browser
  // could hold the current bytes under a wrong version.
  EXPECT_EQ(call("GET", "/chat/app.js?v=" + std::string(32, '0')).header.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(call("GET", "/chat/app.js?v=" + tag.substr(1, tag.size() - 2)).header.Get("ETag"), tag);

  // The pass-through turns callers away while no key is stored, so one is set before /v1/account
  // is asked for below.
  ASSERT_TRUE(store->SetKey("sk-user"));
  const std::string c = cookie();
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/"},
           {"GET", "/chat/"},
           {"GET", "/console/hive"},
           {"GET", "/chat/config.json"},
           {"GET", "/healthz"},
           {"GET", "/api/state"},
           {"GET", "/v1/account"},
           {"POST", "/api/signout"},  // refused: no X-Tamsel
       }) {
    // An asterisk matches whatever tag exists, so a 304 here would show that the path had started
    // to take part in revalidation.
    Reply r = call(method, path, {{"Cookie", c}, {"If-None-Match", "*"}});
    EXPECT_NE(r.status, 304) << path;
    EXPECT_EQ(r.header.Get("Cache-Control"), "no-store") << path;
    EXPECT_FALSE(r.header.Has("ETag")) << path;
  }
  // The same question without the session: the guard's refusal comes first and must not be stored
  // either.
  Reply refused = call("GET", "/api/state", {{"If-None-Match", "*"}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.header.Get("Cache-Control"), "no-store");
}

// Follows one token through both fields that may carry it, Authorization and x-api-key, and checks
// where it opens a path and where it does not.
TEST_F(PageServer, ProgramsWithTheLocalTokenReachOnlyTheModelAPI) {
  ASSERT_TRUE(store->SetKey("sk-user"));
  // The file ends in a newline, yet the token is sent without one below, so the newline is not
  // part of it.
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("data/local-api.token"), "tok-123\n"));
  const Fields token = {{"Authorization", "Bearer tok-123"}};
  EXPECT_EQ(call("GET", "/v1/models/m", token).status, 401) << "the local API is off";
  // The same running server accepts the token right after this update; no restart is involved.
  ASSERT_TRUE(store->Update([](Config& c) { c.LocalAPI = true; }));

  Reply models = call("GET", "/v1/models/m", token);
  EXPECT_EQ(models.status, 200) << models.body;
  EXPECT_EQ(testing::Requests(gateway).back()["header"]["Authorization"], "Bearer sk-user") << "the user's key, not the token";
  Reply byKeyField = call("GET", "/v1/models/m", {{"x-api-key", "tok-123"}});
  EXPECT_EQ(byKeyField.status, 200) << byKeyField.body;
  // Taken as a copy of the last recorded request's fields, so both checks below look at the same
  // request.
  auto seen = testing::Requests(gateway).back()["header"];
  EXPECT_EQ(seen["Authorization"], "Bearer sk-user");
  EXPECT_FALSE(seen.contains("X-Api-Key")) << "the token stays on this computer";
  EXPECT_EQ(call("POST", "/api/chat", {{"x-api-key", "tok-123"}}).status, 400) << "the Ollama paths take the token, and the empty body is read";
  // The token is accepted here but the path is closed to it, which is why the reply is the path
  // error and not the session refusal. The last line of the test gets 200 from the same path with
  // the page's cookie.
  EXPECT_EQ(call("GET", "/v1/account", token).body, "{\"error\":{\"message\":\"这个地址在本机客户端上用不了\"}}\n");
  EXPECT_EQ(call("GET", "/api/state", token).status, 401) << "the pages' API needs the session";
  // One character too many: the whole token is compared, not its beginning.
  EXPECT_EQ(call("GET", "/v1/models/m", {{"Authorization", "Bearer tok-1234"}}).status, 401);
  EXPECT_EQ(call("GET", "/v1/account", {{"Cookie", cookie()}}).status, 200) << "the page may";
}

TEST_F(PageServer, PassThroughAddsTheKeyAndDropsThePagesFields) {
  // The cookie is what admits these requests. The other fields are there to be dropped or replaced
  // on the way, including an Authorization and an X-Api-Key that must not reach the gateway as
  // they are.
  const Fields page = {{"Cookie", cookie()},
                       {"Origin", "http://127.0.0.1:" + port},
                       {"Referer", "http://127.0.0.1:" + port + "/"},
                       {"X-Tamsel", "1"},
                       {"X-Forwarded-For", "10.0.0.1"},
                       {"Authorization", "Basic dXNlcjpwYXNz"},
                       {"X-Api-Key", "tok-123"}};
  // No key is stored yet, so the client itself answers; both pass-through roads are tried before
  // SetKey.
  EXPECT_EQ(call("GET", "/v1/models/x", page).body, "{\"error\":{\"message\":\"请先登录\"}}\n");
  EXPECT_EQ(call("GET", "/hive/v1/tasks", page).status, 401);
  ASSERT_TRUE(store->SetKey("sk-user"));

  Reply r = call("GET", "/v1/models/x?full=1", page);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"id\":\"x\",\"object\":\"model\"}\n");
  EXPECT_EQ(r.header.Get("X-Duvra"), "1");
  auto seen = testing::Requests(gateway).back();
  // The gateway records path and query separately, so the query must arrive intact without
  // becoming part of the path.
  EXPECT_EQ(seen["path"], "/v1/models/x");
  EXPECT_EQ(seen["query"], "full=1");
  EXPECT_EQ(seen["header"]["Authorization"], "Bearer sk-user");
  // Host is rewritten to the gateway's own name; the loopback name the page used would mean
  // nothing there.
  EXPECT_EQ(seen["header"]["Host"], gateway.host);
  // Authorization is not in this list because it is replaced by the user's key instead of being
  // removed.
  for (const char* gone : {"Cookie", "Origin", "Referer", "X-Tamsel", "X-Forwarded-For", "X-Api-Key"}) {
    EXPECT_FALSE(seen["header"].contains(gone)) << gone;
  }
  Reply hive = call("POST", "/hive/v1/tasks", page, "{}");
  EXPECT_EQ(hive.status, 400) << "the gateway's own answer comes back unchanged";
  EXPECT_EQ(hive.body, "{\"error\":{\"message\":\"the task ID must be 24 lower-case hex digits\"}}\n");

  const std::string notHere = "{\"error\":{\"message\":\"这个地址在本机客户端上用不了\"}}\n";
  // These are refused even with a valid session and a stored key. The last one shows that
  // "/v1/models" is matched up to the end of a segment, since "/v1/modelsx" does not count as
  // lying below it.
  EXPECT_EQ(call("POST", "/v1/account/merge", page).body, notHere);
  EXPECT_EQ(call("GET", "/v1/keys", page).body, notHere);
  EXPECT_EQ(call("GET", "/v1/modelsx", page).body, notHere);

  server->platform->SetBase("https://127.0.0.1:1");
  Reply down = call("GET", "/v1/models/x", page);
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body, "{\"error\":{\"message\":\"连不上平台：它没有接受连接，可能暂时停了，或者网络拦住了它\"}}\n");
  server->platform->SetBase("http://gateway.example");
  Reply plain = call("GET", "/v1/models/x", page);
  EXPECT_EQ(plain.status, 502);
  // Only a part of the message is looked for. The status is the same 502 as for a gateway that
  // does not answer, so the text is what tells the two cases apart.
  EXPECT_NE(plain.body.find("网关地址要以 https:// 开头"), std::string::npos) << plain.body;
}

// What is checked is what the gateway gets: a path that the gateway, or a server on the
// way, could read as another one is refused before anything is sent.
TEST_F(PageServer, PassThroughForwardsThePathItChecked) {
  // The key, the token and the setting are all in place, so a 404 below can come only from the
  // path and not from a missing sign-in.
  ASSERT_TRUE(store->SetKey("sk-user"));
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("data/local-api.token"), "tok-123\n"));
  ASSERT_TRUE(store->Update([](Config& c) { c.LocalAPI = true; }));
  const Fields token = {{"Authorization", "Bearer tok-123"}};
  const Fields session = page();
  struct Case {
    std::string name, method, path;
    // A reference, not a copy: rows must name sets that outlive the loop, as token and session do.
    const Fields& fields;
  };
  // Counted after the setup and before the first row, so one forwarded request is enough to change
  // the total.
  const size_t before = testing::Requests(gateway).size();
  // Each path turns into a closed one if somebody decodes or tidies it later.
  // "/v1/models/%2e%2e/account" becomes "/v1/models/../account" and then "/v1/account", which the
  // token may not use. In the last row two escaped parent segments climb out of "/hive/v1" and end
  // at "/v1/account/merge".
  for (const Case& c : std::vector<Case>{
           {"an escaped dot segment", "GET", "/v1/models/%2e%2e/account", token},
           {"in capitals", "GET", "/v1/models/%2E%2E/account", token},
           {"half escaped", "GET", "/v1/models/.%2e/account", token},
           {"an escaped single dot", "GET", "/v1/models/%2e/x", token},
           {"escaped slashes", "GET", "/v1/models/x%2f..%2f..%2faccount", token},
           {"backslashes", "GET", "/v1/models/x%5c..%5c..%5caccount", token},
           {"merge with a trailing slash", "POST", "/v1/account/merge/", session},
           {"merge with an escaped slash", "POST", "/v1/account/merge%2f", session},
           {"merge with a semicolon", "POST", "/v1/account/merge;", session},
           {"merge with parameters", "POST", "/v1/account/merge;x=1", session},
           {"merge with a NUL", "POST", "/v1/account/merge%00", session},
           {"merge escaped", "POST", "/v1/account/m%65rge", session},
           {"merge in capitals", "POST", "/v1/account/Merge", session},
           {"merge all in capitals", "POST", "/v1/account/MERGE", session},
           {"merge with a trailing space", "POST", "/v1/account/merge%20", session},
           {"merge with a trailing dot", "POST", "/v1/account/merge.", session},
           {"merge with dots and spaces", "POST", "/v1/account/merge.%20.", session},
           {"merge in capitals with a slash", "POST", "/v1/account/mErGe./", session},
           // What a gateway that normalises Unicode, or routes by a name without its
           // extension, reads as merge.
           {"merge with an extension", "POST", "/v1/account/merge.json", session},
           {"merge with a no-break space", "POST", "/v1/account/merge%C2%A0", session},
           {"merge with a zero width space", "POST", "/v1/account/merge%E2%80%8B", session},
           {"merge with a soft hyphen inside", "POST", "/v1/account/mer%C2%ADge", session},
           {"merge with a fullwidth full stop", "POST", "/v1/account/merge%EF%BC%8E", session},
           {"merge with a fullwidth m", "POST", "/v1/account/%EF%BD%8Derge", session},
           {"merge all fullwidth capitals", "POST", "/v1/account/%EF%BC%AD%EF%BC%A5%EF%BC%B2%EF%BC%A7%EF%BC%A5", session},
           {"merge with a mathematical m", "POST", "/v1/account/%F0%9D%90%A6erge", session},
           {"merge with an ideographic space", "POST", "/v1/account/merge%E3%80%80", session},
           {"below merge in capitals", "POST", "/v1/account/MERGE/x", session},
           {"below merge", "POST", "/v1/account/merge/x", session},
           {"merge behind an escaped dot segment", "POST", "/v1/account/%2e/merge", session},
           {"merge through the hive road", "POST", "/hive/v1/%2e%2e/%2e%2e/v1/account/merge", session},
       }) {
    Reply r = call(c.method, c.path, c.fields, "{}");
    // The 404 with a JSON body differs from the guard's plain 401 and 403, so it shows that the
    // caller was admitted and the path was what failed.
    EXPECT_EQ(r.status, 404) << c.name;
    EXPECT_EQ(r.body, "{\"error\":{\"message\":\"这个地址在本机客户端上用不了\"}}\n") << c.name;
  }
  EXPECT_EQ(testing::Requests(gateway).size(), before) << "nothing reached the gateway";

  // Plain names pass, and escapes arrive as the segments that were checked.
  struct Passed {
    // The path as the client writes it, and the path as the gateway records it.
    std::string path, seen;
  };
  // The last literal is split in two because a hex escape takes every hex digit that follows it:
  // in "\x8Derge" the letter e would be read as part of the number. The row also shows that a
  // fullwidth m is fine in a model name, though it is refused below /v1/account.
  for (const Passed& c : std::vector<Passed>{{"/v1/models/llama-3.1", "/v1/models/llama-3.1"},
                                            {"/v1/models/a%20b", "/v1/models/a b"},
                                            {"/v1/models/%6d", "/v1/models/m"},
                                            {"/v1/models/%EF%BD%8Derge.json", "/v1/models/\xEF\xBD\x8D" "erge.json"}}) {
    Reply r = call("GET", c.path, token);
    EXPECT_EQ(r.status, 200) << c.path << ": " << r.body;
    EXPECT_EQ(testing::Requests(gateway).back()["path"], c.seen) << c.path;
  }
}

// Shows that the server hands a stream on as it comes instead of collecting it, and that the
// request counts as active while it runs.
TEST_F(PageServer, StreamsArriveAPieceAtATimeAndCountAsWork) {
  ASSERT_TRUE(store->SetKey("sk-user"));
  testing::Script(gateway, {{"path", "/v1/videos"}, {"action", "stream"}});
  // Built by hand because call() returns a finished reply, while this test has to read in the
  // middle of one.
  base::http::ClientRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + port + "/v1/videos";
  req.body = "{}";
  req.header.Set("Cookie", cookie());
  req.header.Set("X-Tamsel", "1");
  req.header.Set("X-Standin-Hold", "1");
  auto resp = client.Do(base::Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->header().Get("Content-Type"), "text/event-stream");
  char buf[256];
  // Each round reads one piece and only then releases the next. A server that waited for the whole
  // reply would never return the first piece, as the release comes after the read.
  for (int i = 0; i < 3; i++) {
    // The gateway sends the next piece only after this one has arrived here.
    auto n = resp->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "data: {\"piece\":" + std::to_string(i) + "}\n\n");
    if (i == 0) {
      // The first 11 characters are exactly {"active":1 so the rest of the health reply does not
      // matter. The health request itself is not counted.
      EXPECT_EQ(call("GET", "/healthz").body.substr(0, 11), "{\"active\":1") << "the stream is work in progress";
    }
    (void)testing::Call(gateway, "POST", "/standin/release");
  }
  // After three releases only the end mark is left.
  EXPECT_EQ(*resp->ReadAll(), "data: [DONE]\n\n");
}

// The requests carry a valid session and X-Tamsel, so the 503 replies are due to the drain and not
// to the guard.
TEST_F(PageServer, ADrainRefusesNewWorkOnly) {
  const Fields page = {{"Cookie", cookie()}, {"X-Tamsel", "1"}};
  int ready = 0;
  // The callback adds to a plain local that is read on the next line, so with nothing active it
  // must have run by the time StartDrain returns.
  server->Drain->StartDrain([&ready] { ready++; });
  EXPECT_EQ(ready, 1) << "nothing was active";
  Reply work = call("POST", "/v1/chat/completions", page, "{}");
  EXPECT_EQ(work.status, 503);
  EXPECT_EQ(work.body, "{\"error\":{\"message\":\"客户端正在为更新做准备，请稍等一会儿再试\"}}\n");
  EXPECT_EQ(call("POST", "/api/hive/agents", page, "{}").status, 503);
  EXPECT_EQ(call("POST", "/api/notify", page, "{}").status, 404) << "not work: still served";
  // Health stays reachable during a drain, and the refused requests have left nothing behind in
  // the active count.
  EXPECT_EQ(call("GET", "/healthz").body, "{\"active\":0,\"draining\":true,\"ok\":true,\"version\":\"1.2.3\"}\n");
}

TEST_F(PageServer, QuitAnswersFirstAndOnlyOnce) {
  const Fields page = {{"Cookie", cookie()}, {"X-Tamsel", "1"}};
  // The call returns once the reply has been read, so the answer is known to have arrived before
  // the quit signal is looked at.
  Reply first = call("POST", "/api/quit", page);
  EXPECT_EQ(first.body, "{\"ok\":true}\n");
  EXPECT_TRUE(server->Quit().Done());
  // A repeated quit gets the same answer, although the signal has already been given.
  EXPECT_EQ(call("POST", "/api/quit", page).body, "{\"ok\":true}\n");

  // A second server is needed because the first one's quit signal is already done.
  auto later = NewServer(*store, nullptr, nullptr, "x");
  later->StepAside();
  EXPECT_FALSE(later->Quit().Done()) << "a successor gets a moment to take over";
  // The 30 seconds are an upper bound for a slow machine, not the delay that is expected.
  EXPECT_TRUE(later->Quit().Wait(base::kSecond * 30));
}

TEST(ReadJSON, OneValueFromTheFirst64KiB) {
  struct Case {
    std::string name, body;
    bool ok;
  };
  // 70 KiB are 71680 bytes, more than the limit of 65536. Spaces are legal around a JSON value, so
  // a value behind this padding fails because of the limit alone.
  const std::string pad(70 * 1024, ' ');
  for (const Case& c : std::vector<Case>{{"object", R"({"a":1})", true},
                                         {"trailing text is not read", R"({"a":1} and more)", true},
                                         {"value inside the limit, body beyond it", R"({"a":1})" + pad, true},
                                         {"value past the limit", pad + R"({"a":1})", false},
                                         {"empty", "", false},
                                         {"malformed", R"({"a":)", false}}) {
    auto r = base::http::NewRequest("POST", "/api/x", c.body);
    base::http::ResponseRecorder w(r.get());
    nlohmann::json dest;
    // On failure readJSON writes the 400 itself, which lets a route simply return when it gets
    // false.
    EXPECT_EQ(readJSON(w, *r, dest), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(dest["a"], 1) << c.name;
    } else {
      EXPECT_EQ(w.status(), 400) << c.name;
      EXPECT_EQ(w.body(), "{\"error\":{\"message\":\"请求的内容读不懂（格式不对或太长）\"}}\n") << c.name;
    }
  }
}

TEST(PageRules, WorkAndOllamaPaths) {
  struct Case {
    std::string method, path;
    bool work;
  };
  // Method and path decide together. "/api/chatx" shows that a name has to match as a whole, while
  // "/api/blobs/" takes a digest behind it.
  for (const Case& c : std::vector<Case>{{"POST", "/v1/chat/completions", true},
                                         {"GET", "/v1/models", false},
                                         {"POST", "/api/hive/agents", true},
                                         {"POST", "/api/blobs/sha256-1", true},
                                         {"POST", "/api/chat", true},
                                         {"POST", "/api/chatx", false},
                                         {"POST", "/api/consent", false}}) {
    auto r = base::http::NewRequest(c.method, c.path);
    EXPECT_EQ(isActiveWorkRequest(*r), c.work) << c.method << " " << c.path;
  }
  EXPECT_TRUE(isPublicUIAsset("/style.css"));
  // Public files are matched by their exact path, so nothing below such a path becomes public with
  // it.
  EXPECT_FALSE(isPublicUIAsset("/style.css/x"));
  // Without a digest this is not one of the Ollama paths, although the longer form counts as work
  // in the table.
  EXPECT_FALSE(ollamaPath("/api/blobs"));
}

// Describes several machines to the same running server in turn and checks how cards are grouped
// into islands and which note goes with each.
TEST_F(PageServer, MachineProfileOfTheStandInCards) {
  testing::GPURig rig(NVIDIA_SMI_STANDIN);
  // 32 << 20 is 33554432 KiB, or 32 GiB, the value expected as ram_gib below; it is the second
  // figure that gets reported, not the first.
  rig.Meminfo(64LL << 20, 32LL << 20);
  const std::string card = R"({"name": "NVIDIA GeForce RTX 3090", "memory_mib": 24576})";
  const std::string page = cookie();
  auto machine = [&](const std::string& json) {
    rig.Machine(json);
    server->Machine = std::make_shared<machineCache>(rig.tools);  // a new cache collects at once
    Reply r = call("GET", "/api/machine", {{"Cookie", page}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
    return nlohmann::json::parse(r.body);
  };

  // With no readable links, every card becomes an island of its own; the second island holds just
  // the card with index 1.
  nlohmann::json two = machine(R"({"topo": "unreadable", "gpus": [)" + card + "," + card + "]}");
  ASSERT_EQ(two["islands"].size(), 2u);
  EXPECT_EQ(two["islands"][1]["gpus"], nlohmann::json::array({1}));
  EXPECT_EQ(two["islands"][1]["link"], "单卡");
  EXPECT_EQ(two["note"], "读不到显卡之间的连接方式，按每张卡单独算");
  EXPECT_EQ(two["ram_gib"], 32);
  EXPECT_EQ(two["gpus"][0]["pcie"], "gen4 x16");

  // A single card has no links to read, so the same label comes without a note.
  nlohmann::json one = machine(R"({"gpus": [)" + card + "]}");
  ASSERT_EQ(one["islands"].size(), 1u);
  EXPECT_EQ(one["islands"][0]["link"], "单卡");
  EXPECT_FALSE(one.contains("note"));

  // The matrix gives the link from each row's card to each column's card. Linked both ways, the
  // two form one island with 2 × 24576 MiB, which is 48 GiB.
  nlohmann::json joined = machine(R"({"topo": [["X", "NV12"], ["NV12", "X"]], "gpus": [)" + card + "," + card + "]}");
  ASSERT_EQ(joined["islands"].size(), 1u);
  EXPECT_EQ(joined["islands"][0]["link"], "NVLink");
  EXPECT_EQ(joined["islands"][0]["mem_gib"], 48);
  // The largest fit is the last in the list, and back() needs that list to have at least one
  // entry.
  EXPECT_EQ(joined["islands"][0]["largest"], joined["islands"][0]["fits"].back());

  rig.NoSMI();
  nlohmann::json none = machine(R"({"gpus": []})");
  // Without cards these members are null and not empty lists, so a reader of this reply has to
  // cope with both.
  EXPECT_TRUE(none["gpus"].is_null());
  EXPECT_TRUE(none["islands"].is_null());
  EXPECT_EQ(none["note"], "没有找到显卡：这台电脑只能用处理器，只适合很小的模型");

  EXPECT_EQ(call("GET", "/api/machine").status, 401) << "the page session is needed";
}

}  // namespace
}  // namespace client

namespace client {
namespace {

using testing::Reply;
using PageServer = testing::PageServer;

// On the LAN name the token is the one thing that admits a caller, and only to the model API. The
// requests below vary one part at a time around the first, accepted one.
TEST_F(PageServer, TheLANHostNameNeedsTheLocalAPIToken) {
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("data/local-api.token"), "tok-123\n"));
  ASSERT_TRUE(store->Update([](Config& c) { c.LocalAPI = true; }));
  ASSERT_TRUE(store->SetKey("sk-user"));  // the network's models come along
  const std::string lan = std::string(LANHostName()) + ":" + port;
  const std::string notHere = "这个地址只给这台电脑上的客户端用\n";
  Reply models = call("GET", "/v1/models", {{"Host", lan}, {"Authorization", "Bearer tok-123"}});
  EXPECT_EQ(models.status, 200) << models.body;
  // The page's cookie is valid, yet the answer is 403 and not 401: on this name a session does not
  // count.
  Reply noToken = call("GET", "/v1/models", {{"Host", lan}, {"Cookie", cookie()}});
  EXPECT_EQ(noToken.status, 403);
  EXPECT_EQ(noToken.body, notHere);
  // Adding the right token does not open the pages' API either, as the path is closed on this
  // name.
  Reply pages = call("GET", "/api/state", {{"Host", lan}, {"Cookie", cookie()}, {"Authorization", "Bearer tok-123"}});
  EXPECT_EQ(pages.status, 403) << "the pages stay on the loopback names";
  EXPECT_EQ(pages.body, notHere);
  // Even with the token, a request that names another site as its origin is refused.
  Reply crossSite = call("GET", "/v1/models", {{"Host", lan}, {"Authorization", "Bearer tok-123"}, {"Origin", "http://evil.example"}});
  EXPECT_EQ(crossSite.status, 403);
  // A longer name that merely ends in the LAN name is not accepted.
  Reply upper = call("GET", "/v1/models", {{"Host", "LOCAL." + lan}, {"Authorization", "Bearer tok-123"}});
  EXPECT_EQ(upper.status, 403) << "compared byte for byte";
}

TEST_F(PageServer, LocalAPIShowsTheLANNameWhileItResolvesHere) {
  // Each call asks the server anew, so the same helper shows the address before and after the
  // check.
  auto view = [&] { return asJSON(get("/api/localapi"))["base"].get<std::string>(); };
  EXPECT_EQ(view(), "http://127.0.0.1:" + port + "/v1") << "no LAN check at all";
  auto lan = std::make_shared<LanName>();
  // Replaces the real name lookup, so the result does not depend on the network; both answers are
  // loopback addresses and so point to this computer.
  lan->Lookup = [](const base::Context&, const std::string&) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{"127.0.0.1", "::1"};
  };
  auto background = std::make_shared<std::promise<void>>();
  std::future<void> checked = background->get_future();
  // A promise may be fulfilled once only, and a second set_value would throw. The exchange empties
  // the captured pointer on the first call, so later checks do nothing; changing the capture is
  // why the lambda is mutable.
  lan->Checked = [background](bool) mutable {
    if (background) std::exchange(background, nullptr)->set_value();
  };
  server->Lan = lan;
  // The first view starts the check but does not wait for it, so it still shows the loopback
  // address.
  EXPECT_EQ(view(), "http://127.0.0.1:" + port + "/v1") << "not checked yet";
  checked.wait();  // the check that the view started
  EXPECT_EQ(view(), "http://" + std::string(LANHostName()) + ":" + port + "/v1");
  // The loopback address stays available under its own member when the LAN name takes over the
  // main one.
  EXPECT_EQ(asJSON(get("/api/localapi"))["base_local"], "http://127.0.0.1:" + port + "/v1");
}

}  // namespace
}  // namespace client
