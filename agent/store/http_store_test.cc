#include <atomic>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/store/journal.h"
#include "agent/store/store_fixture.h"
#include "testing/standin/child.h"
#include "base/strconv.h"

namespace agent {
namespace {

using standin::hive_store::Script;
using store_testing::StoreFixture;

using store_testing::kCtx;

// Success gives an empty string, so a call that should have failed shows up as a plain mismatch
// with the expected text.
std::string errorOf(const base::Result<void>& r) { return r ? "" : r.error().message(); }
template <typename T>
std::string errorOf(const base::Result<T>& r) {
  return r ? "" : r.error().message();
}

TEST(HTTPStore, AnswersOtherThanTheTableAreErrors) {
  StoreFixture f("http");
  HTTPStore& s = *f.http;
  // Stored before any script is added, so the later cases have a real blob to ask for.
  const std::string stored = *s.PutBlob(kCtx, "stored blob");
  const std::string kb2(2048, 'e');

  struct Case {
    const char* name;
    Script script;
    // A function and not a result, because the request must go out after the case's script is in
    // place.
    std::function<std::string()> call;
    std::string want;
  };
  // The expected texts follow from how failure builds them. The body " fine\n" is trimmed to
  // "fine"; of two spaces and 2048 letters, 300 bytes are read and 298 letters remain; an empty
  // body leaves the final colon and space. The appended "xy" keeps status 200, so the hash check
  // is what fails.
  const std::vector<Case> cases = {
      {"200 to HEAD", {.method = "HEAD", .status = 200}, [&] { return errorOf(s.HasBlob(kCtx, stored)); },
       "store: 200 OK"},
      {"200 to PUT", {.method = "PUT", .status = 200, .body = " fine\n"},
       [&] { return errorOf(s.PutBlob(kCtx, "new")); }, "store: 200 OK: fine"},
      {"a 2 KB error body", {.method = "GET", .status = 500, .body = "  " + kb2},
       [&] { return errorOf(s.GetBlob(kCtx, stored)); },
       "store: 500 Internal Server Error: " + std::string(298, 'e')},
      {"an answer longer than the blob", {.method = "GET", .append = "xy"},
       [&] { return errorOf(s.GetBlob(kCtx, stored)); }, "blob " + stored + " came back different"},
      {"a head that fails", {.method = "GET", .path = "/heads/", .status = 503, .body = "later"},
       [&] { return errorOf(s.GetHead(kCtx, "a.journal")); }, "store: 503 Service Unavailable: later"},
      {"a compare-and-swap that fails", {.method = "POST", .status = 500},
       [&] { return errorOf(s.CASHead(kCtx, "a.journal", 0, "x")); }, "store: 500 Internal Server Error: "},
      {"a delete that fails", {.method = "DELETE", .status = 500, .body = "no"},
       [&] { return errorOf(s.DeleteBlob(kCtx, stored)); }, "store: 500 Internal Server Error: no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.hive->AddScript(c.script);
    EXPECT_EQ(c.call(), c.want);
  }

  f.hive->AddScript({.method = "DELETE", .status = 405});
  auto keeps = s.DeleteBlob(kCtx, stored);
  ASSERT_FALSE(keeps);
  // Compared by identity and not by text, since Journal::prune tells this error from others with
  // is().
  EXPECT_TRUE(keeps.error().is(ErrKeepsEveryBlob));
  EXPECT_EQ(*s.GetBlob(kCtx, stored), "stored blob") << "a refused delete deleted";

  // Comes last, because every later request through this store would carry the wrong token.
  s.Token = "wrong";
  EXPECT_EQ(errorOf(s.GetHead(kCtx, "a.journal")), "store: 401 Unauthorized: unknown token");
}

TEST(HTTPStore, ABlobBeyondTheLimitComesBackDifferent) {
  StoreFixture f("http");
  // That is 67,108,866 bytes, while GetBlob reads at most 67,108,865. The last byte is lost, so
  // the hash differs from the ID; with one byte fewer the blob would be read whole.
  const std::string big((size_t(64) << 20) + 2, 'b');
  auto id = f.http->PutBlob(kCtx, big);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(errorOf(f.http->GetBlob(kCtx, *id)), "blob " + *id + " came back different");
}

TEST(HTTPStore, SendsTheTokenAndTheTask) {
  StoreFixture f("http");
  HTTPStore& s = *f.http;
  std::atomic<int> asked{0};
  // A wrong Token next to a TokenFunc that gives the right one shows which of the two is used.
  s.Token = "not this one";
  s.TokenFunc = [&] {
    ++asked;
    return std::string(store_testing::kStandinToken);
  };
  s.Task = "t-42";
  auto id = s.PutBlob(kCtx, "x");
  ASSERT_TRUE(id) << id.error().message();
  ASSERT_TRUE(s.HasBlob(kCtx, *id));
  ASSERT_TRUE(s.CASHead(kCtx, "hive-t-42.lease", 0, "lease"));
  // One call of TokenFunc for each of the three requests: the put, the existence check and the
  // swap.
  EXPECT_EQ(asked.load(), 3);

  auto reqs = f.hive->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(reqs[i].method + " " + reqs[i].path);
    EXPECT_EQ(reqs[i].header["Authorization"], std::string("Bearer ") + store_testing::kStandinToken);
    EXPECT_EQ(reqs[i].header["X-Hive-Task"], "t-42");
    EXPECT_FALSE(reqs[i].header.contains("Content-Type"));
  }
  EXPECT_EQ(reqs.back().path, "/heads/hive-t-42.lease");
  EXPECT_EQ(reqs.back().query, "prev=0");
}

TEST(HTTPStore, SendsTheBearerEvenWithoutAToken) {
  StoreFixture f("http");
  f.http->Token = "";
  (void)f.http->GetHead(kCtx, "a");
  auto reqs = f.hive->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header["Authorization"], "Bearer");  // HTTP drops the trailing space
  EXPECT_FALSE(reqs[0].header.contains("X-Hive-Task"));
}

TEST(HTTPStore, RefusesHeadNamesThatWouldLeaveTheirRoute) {
  StoreFixture f("http");
  // Put into a path unescaped, these could climb a level, start a query or a fragment, or add a
  // segment; "%2e%2e" is ".." in percent-encoding.
  for (std::string name : std::vector<std::string>{"../x", "a?b", "a/b", "", "a#b", "%2e%2e"}) {
    auto got = f.http->GetHead(kCtx, name);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().message(), "bad head name " + base::Quote(name));
    auto cas = f.http->CASHead(kCtx, name, 0, "x");
    ASSERT_FALSE(cas) << name;
    EXPECT_EQ(cas.error().message(), "bad head name " + base::Quote(name));
  }
  // Shows that the names were refused before anything was sent, not by the service.
  EXPECT_TRUE(f.hive->Requests().empty());
}

TEST(HTTPStore, TrustsOnlyTheGivenAuthority) {
  StoreFixture f("http");
  ASSERT_TRUE(base::fs::WriteAtomic(f.dir.Path("none.pem"), "no certificate here\n"));
  // A copy, so the changes of client below leave the fixture's own store alone.
  HTTPStore other = *f.http;
  auto ok = other.UseCA(f.dir.Path("none.pem"));
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(), f.dir.Path("none.pem") + " holds no certificate");
  EXPECT_TRUE(other.UseCA(f.dir.Path("missing.pem")).error().is(base::fs::ErrNotExist));

  other.Client = NewStoreClient();  // the system's roots
  auto head = other.GetHead(kCtx, "a");
  ASSERT_FALSE(head) << "a client with the system's roots trusted the stand-in";
  // The connection fails during the TLS handshake, before an HTTP request could be recorded.
  EXPECT_TRUE(f.hive->Requests().empty());
}

// The stand-in as a program, the way the hive's tests start it: HTTPS, its own token, and its
// faults and records over HTTP.
TEST(HiveStoreStandin, ServesAJournalAndTakesScriptsOverHTTP) {
  base::fs::TempDir dir;
  auto child = standin::Start(HIVE_STORE_STANDIN, {"-tls", "-ca-out", dir.Path("ca.pem"), "-token", "t0k"});
  ASSERT_TRUE(child) << child.error().message();
  const std::string url = "https://127.0.0.1:" + std::to_string(child->port);
  auto s = std::make_shared<HTTPStore>();
  s->BaseURL = url;
  s->Token = "t0k";
  s->Task = "t1";
  ASSERT_TRUE(s->UseCA(dir.Path("ca.pem")));

  auto keys = *NewKeyring(std::string(32, 'm'), "hive-t1");
  auto j = OpenJournal(kCtx, s, keys, "hive-t1");
  ASSERT_TRUE(j) << j.error().message();
  ASSERT_TRUE(j->append(kCtx, "start", nlohmann::ordered_json{{"task", "x"}}));
  ASSERT_TRUE(j->append(kCtx, "done", nullptr));
  // Opens the journal again instead of using j, so the entries are found through the head in the
  // store and not through what j remembers.
  auto rec = OpenJournal(kCtx, s, keys, "hive-t1")->Recover(kCtx);
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(rec->entries.size(), 2u);

  auto steer = [&](std::string method, std::string path, std::string body) {
    base::http::ClientRequest req;
    req.method = std::move(method);
    req.url = url + path;
    req.body = std::move(body);
    auto resp = s->Client->Do(kCtx, std::move(req));
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? *base::json::Parse(*resp->ReadAll(1 << 20)) : nlohmann::ordered_json();
  };
  steer("POST", "/standin/script", R"({"method":"DELETE","status":405,"count":-1})");
  // This blob was never stored, so without the script the answer would be 404 and the error
  // ErrNotFound.
  auto del = s->DeleteBlob(kCtx, BlobID("any"));
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().is(ErrKeepsEveryBlob));

  auto reqs = steer("GET", "/standin/requests", "")["requests"];
  ASSERT_FALSE(reqs.empty());
  // The delete is expected to be the newest record although the request for the list came after
  // it, so the steering requests must stay out of the records.
  EXPECT_EQ(reqs.back()["method"], "DELETE");
  EXPECT_EQ(reqs.back()["header"]["X-Hive-Task"], "t1");
  EXPECT_EQ(reqs.back()["header"]["Authorization"], "Bearer t0k");
}

}  // namespace
}  // namespace agent
