#include "garnock/node/models/model_fetcher.h"

#include <gtest/gtest.h>

#include <optional>

#include "artifact/manifest.h"
#include "base/log_capture.h"
#include "base/strconv.h"
#include "download/attempt.h"
#include "garnock/node/models/fetcher_testing.h"
#include "pki/ca.h"
#include "testing/hub/served.h"

namespace garnock {
namespace {

class ModelFetcherTest : public FetcherTest {
 protected:
  ModelFetcherTest() : data(patterned(300 * 1024)) { primary.put("m.gguf", data); }
  std::string data;
};

// With 307200 bytes in the file, the half-written partial asks for bytes=153600-. The complete one
// asks for bytes=307200-, one past the last byte, hence the 416. The over-long one has 307205
// bytes, which no Range could continue, so it starts again without one. The 5000 x's must be
// discarded when the server ignores Range, or the digest would not match.
TEST_F(ModelFetcherTest, DownloadsResumeRestartAndVerify) {
  const std::string size = std::to_string(data.size());
  struct Case {
    std::string name, path;
    std::optional<std::string> partial;
    std::string range;  // what the server must see
  } cases[] = {
      {"fresh", "/file/m.gguf", std::nullopt, ""},
      {"a half-written partial resumes", "/file/m.gguf", data.substr(0, data.size() / 2),
       fmt::format("bytes={}-", data.size() / 2)},
      {"a server that ignores Range restarts at byte 0", "/norange/m.gguf", std::string(5000, 'x'), "bytes=5000-"},
      {"a complete partial draws 416 and is renamed", "/file/m.gguf", data, "bytes=" + size + "-"},
      {"an over-long partial restarts without Range", "/file/m.gguf", data + "extra", ""},
  };
  for (const auto& c : cases) {
    // Captured anew for each case, so the count of 1 below belongs to this download alone.
    base::log::CapturedDefaultLog log;
    Assignment a = assignment(primary.url(c.path));
    (void)base::fs::Remove(a.File);
    if (c.partial) {
      ASSERT_TRUE(base::fs::WriteAtomic(a.File + ".part", *c.partial, 0644));
    }
    auto j = job();
    f.run(base::Background(), j, digestOf(data), int64_t(data.size()), a);
    ASSERT_TRUE(j->done) << c.name;
    ASSERT_FALSE(j->err) << c.name << ": " << j->err->message();
    EXPECT_EQ(read(a.File), data) << c.name;
    EXPECT_FALSE(base::fs::Exists(a.File + ".part")) << c.name;
    // Requests pile up over the cases; the last one is this case's.
    auto seen = primary.requests().back();
    EXPECT_EQ(seen.path, c.path) << c.name;
    EXPECT_EQ(seen.range, c.range) << c.name;
    EXPECT_EQ(seen.userAgent, "tamsel-node") << c.name;
    EXPECT_EQ(log.count("model downloaded and verified"), 1) << c.name;
  }
}

// The hub answers a file's resolve address with a 302 to its storage on another origin;
// the mirror answers 308 to the hub; a renamed repository adds a 307 of its own. Every
// hop keeps the Range, and more than five hops are refused.
TEST_F(ModelFetcherTest, DownloadsThroughTheHubsStorageRedirect) {
  standin::ServedHub hub;
  ASSERT_TRUE(hub.ok());
  // A redirect chain crosses origins with certificates from different CAs, so one client has to
  // trust all three.
  f.client = clientTrusting(primary.caPEM() + mirror.caPEM() + hub.caPEM);
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("src.gguf"), data, 0644));
  hub.steer("hf", {{"repo", "Owner/Tiny-GGUF"}, {"files", {{{"path", "m.gguf"}, {"file", tmp.Path("src.gguf")}}}}});
  hub.steer("rename", {{"from", "Old/Tiny-GGUF"}, {"to", "Owner/Tiny-GGUF"}});
  const std::string resolve = hub.url + "/Owner/Tiny-GGUF/resolve/main/m.gguf";
  // The catalog names the hub's address on "localhost", which fails; the host mirror
  // answers that address with 308 to the hub.
  const std::string onPrimary = "/Owner/Tiny-GGUF/resolve/main/m.gguf";
  primary.route(onPrimary, "busy", 503);
  mirror.redirect(onPrimary, resolve, 308);

  struct Case {
    std::string name, url;
    // Extra hops the hub inserts before its storage. The renamed case makes 307 + 3 + 302 = 5
    // hops, just within the limit; via 5 plus the final 302 makes 6 and is refused.
    int via = 0;
    std::optional<std::string> partial;
    std::string err;  // empty: it downloads
  } cases[] = {
      {"the hub's 302 to its storage", resolve},
      {"a resume keeps its Range on the storage", resolve, 0, data.substr(0, 1000)},
      {"the mirror's 308 to the hub", primary.url(onPrimary)},
      {"a renamed repository's 307, then four hops more", hub.url + "/Old/Tiny-GGUF/resolve/main/m.gguf", 3},
      {"six hops are one too many", resolve, 5, std::nullopt, "stopped after 5 redirects"},
  };
  for (const auto& c : cases) {
    hub.steer("redirect", {{"via", c.via}});
    // Keyed by host name without the port. The primary's 503 makes the fetcher move on to this
    // mirror, which gets the same path.
    f.mirrors = {{"localhost", mirror.url("")}};
    Assignment a = assignment(c.url);
    (void)base::fs::Remove(a.File);
    (void)base::fs::Remove(a.File + ".part");
    if (c.partial) {
      ASSERT_TRUE(base::fs::WriteAtomic(a.File + ".part", *c.partial, 0644));
    }
    auto j = job();
    f.run(base::Background(), j, digestOf(data), int64_t(data.size()), a);
    ASSERT_TRUE(j->done) << c.name;
    if (!c.err.empty()) {
      ASSERT_TRUE(j->err) << c.name;
      EXPECT_NE(j->err->message().find(c.err), std::string::npos) << c.name << ": " << j->err->message();
      continue;
    }
    ASSERT_FALSE(j->err) << c.name << ": " << j->err->message();
    EXPECT_EQ(read(a.File), data) << c.name;
    // Tells "the storage was not reached" apart from "reached without a Range", which the hub
    // reports as an empty string.
    std::string range = "(none)";
    const nlohmann::json seen = hub.steer("requests");
    for (const auto& r : seen["requests"]) {
      if (r["path"].get<std::string>().starts_with("/repos/Owner/Tiny-GGUF/")) range = r["range"];
    }
    EXPECT_EQ(range, c.partial ? "bytes=1000-" : "") << c.name;
  }

  // A probe measures the bytes at the end of the redirects, not the redirect's answer.
  f.probeMin = 1;
  f.probeFor = base::kSecond * 10;
  // The last case left via at 5, which would make the probe fail on too many redirects as well.
  hub.steer("redirect", {{"via", 0}});
  auto [ranked, speeds] = f.rank(base::Background(), {primary.url("/missing"), resolve}, tmp.Path("none.part"),
                                 int64_t(data.size()), "m");
  // The failing address is listed first, so the order changes only if the probe got a speed
  // through the redirect.
  EXPECT_EQ(ranked[0], resolve);
  EXPECT_GT(speeds[0], 0);
}

TEST_F(ModelFetcherTest, FailuresKeepOrDropThePartialFile) {
  std::string wrong = data;
  // One flipped bit keeps the length, so the digest alone can reveal it. It has to match what the
  // /wrong/ route sends, because the expected message quotes the start of this digest.
  wrong[wrong.size() / 2] ^= 1;
  const std::string sum = digestOf(data);
  struct Case {
    std::string name, path, sha256, error;
    // A partial with a wrong digest must go, since resuming from it could not end in a verified
    // file. After a cut or a refused answer the bytes are still a usable start for the next
    // attempt.
    bool partKept;
    // False where the job must fail before any request is sent.
    bool requested;
  } cases[] = {
      {"a wrong byte", "/wrong/m.gguf", sum,
       "downloaded file has sha256 " + digestOf(wrong).substr(0, 16) + "…, the catalog says " + sum.substr(0, 16) + "…",
       false, true},
      {"a cut keeps the bytes", "/cut/m.gguf", sum, "", true, true},
      {"not found", "/missing", sum, "download: 404 Not Found", true, true},
      {"a host that sends more than the catalog's size", "/file/big.gguf", sum,
       fmt::format("download: the server announces {} bytes, more than the file's {}", data.size() + (1 << 20), data.size()),
       true, true},
      {"no sha256", "/file/m.gguf", "",
       "the catalog gives no sha256 for this model: not downloading an unverifiable file", true, false},
  };
  // The expected message counts the whole file, 307200 + 1048576 = 1355776 bytes, not what would
  // remain after the 100 bytes already on disk.
  primary.put("big.gguf", data + std::string(1 << 20, 'x'));
  for (const auto& c : cases) {
    Assignment a = assignment(primary.url(c.path));
    ASSERT_TRUE(base::fs::WriteAtomic(a.File + ".part", data.substr(0, 100), 0644));
    const size_t before = primary.requests().size();
    auto j = job();
    f.run(base::Background(), j, c.sha256, int64_t(data.size()), a);
    ASSERT_TRUE(j->done && j->err) << c.name;
    // An empty error means that some error is required but its text is left open.
    if (!c.error.empty()) {
      EXPECT_EQ(j->err->message(), c.error) << c.name;
    }
    EXPECT_FALSE(base::fs::Exists(a.File)) << c.name;
    EXPECT_EQ(base::fs::Exists(a.File + ".part"), c.partKept) << c.name;
    if (c.partKept) {
      // Even a host that offers more must not grow the partial past the catalog's size, or it
      // could not be resumed.
      EXPECT_LE(download::FileSize(a.File + ".part"), int64_t(data.size())) << c.name;
    }
    EXPECT_EQ(primary.requests().size() > before, c.requested) << c.name;
  }
}

// The exact message shows that the scheme was refused, rather than a connection to port 1 having
// failed.
TEST_F(ModelFetcherTest, RefusesAnAddressThatIsNotHTTPS) {
  Assignment a = assignment("http://127.0.0.1:1/m.gguf");
  auto j = job();
  f.run(base::Background(), j, digestOf(data), 0, a);
  ASSERT_TRUE(j->err);
  EXPECT_EQ(j->err->message(), "model URL " + base::Quote(a.URL) + " is not https");
}

TEST_F(ModelFetcherTest, EnsureAnswersFromTheFolderAndTheJobTable) {
  // Present: ready at once, whatever its content, without a request.
  Assignment present = assignment(primary.url("/file/m.gguf"), {}, "present.gguf");
  ASSERT_TRUE(base::fs::WriteAtomic(present.File, "anything", 0644));
  EXPECT_TRUE(f.Ensure(base::Background(), digestOf(data), 1, present).ready);
  EXPECT_TRUE(primary.requests().empty());

  // No manifest: no sha256; the job fails and the call that finds it done returns the error once.
  Assignment unsigned_ = assignment(primary.url("/file/m.gguf"));
  auto first = f.Ensure(base::Background(), "", 0, unsigned_);
  EXPECT_FALSE(first.ready);
  EXPECT_FALSE(first.err);
  // With a size of 0 there is no percentage to give, as in progressText(5, 0).
  EXPECT_EQ(first.progress, "");
  // Without the wait, the next call could find the job still running and report neither ready nor
  // an error.
  f.awaitDone(unsigned_.File);
  auto failed = f.Ensure(base::Background(), "", 0, unsigned_);
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err->message(),
            "the catalog gives no sha256 for this model: not downloading an unverifiable file");

  // With the digest, the next call starts a new job, which ends well.
  auto again = f.Ensure(base::Background(), digestOf(data), int64_t(data.size()), unsigned_);
  EXPECT_FALSE(again.ready);
  EXPECT_FALSE(again.err);
  f.awaitDone(unsigned_.File);
  // Ready now because the file is in the folder under its final name.
  EXPECT_TRUE(f.Ensure(base::Background(), digestOf(data), int64_t(data.size()), unsigned_).ready);
  EXPECT_EQ(read(unsigned_.File), data);

  // Nothing to fetch from: ready, and the engine start reports the missing file.
  Assignment noURL = assignment("", {}, "none.gguf");
  EXPECT_TRUE(f.Ensure(base::Background(), digestOf(data), 1, noURL).ready);
}

// The percentage is cut, not rounded to a fraction: 1 of 3 GiB gives 33%. An unknown total of 0
// gives empty text instead of a division by zero.
TEST(ModelFetcher, ProgressText) {
  const int64_t GiB = int64_t(1) << 30;
  EXPECT_EQ(progressText(GiB, 3 * GiB), "33%");
  EXPECT_EQ(progressText(0, 10), "0%");
  EXPECT_EQ(progressText(5, 0), "");
}

TEST(ModelFetcher, CatalogSumsComeOnlyFromAManifestThatVerifies) {
  base::fs::TempDir dir, otherDir;
  auto ca = pki::LoadOrCreateCA(dir.path());
  auto other = pki::LoadOrCreateCA(otherDir.path());
  ASSERT_TRUE(ca && other);
  const std::string sum(64, 'a');
  auto s = artifact::Sign({.Model = "m", .SHA256 = sum, .Size = 42}, **ca);
  ASSERT_TRUE(s);
  Assignment a;
  a.Manifest = *s;
  EXPECT_EQ(catalogSums((*ca)->PEM, a), std::make_pair(sum, int64_t(42)));
  // A manifest signed by another CA counts like none at all: an empty sum and size 0. The empty
  // sum is what makes a job refuse to download.
  EXPECT_EQ(catalogSums((*other)->PEM, a), std::make_pair(std::string(), int64_t(0)));
  a.Manifest.reset();
  EXPECT_EQ(catalogSums((*ca)->PEM, a), std::make_pair(std::string(), int64_t(0)));
}

TEST(ModelFetcher, DestroyingItEndsAndJoinsARunningJob) {
  standin::FileServer srv({.tls = true});
  srv.put("m", patterned(100000));
  base::fs::TempDir tmp;
  ASSERT_TRUE(base::fs::MkdirAll(tmp.Path("models"), 0755));
  {
    modelFetcher f(tmp.Path("models"), 0);
    f.client = clientTrusting(srv.caPEM());
    Assignment a;
    a.Model = "m";
    a.File = tmp.Path("models/m");
    a.URL = srv.url("/stall/m");
    // The digest need not match: the route stalls, so the transfer does not get as far as
    // verification.
    auto r = f.Ensure(base::Background(), std::string(64, 'a'), 100000, a);
    EXPECT_FALSE(r.ready);
    // Makes sure the destructor meets a transfer in progress, not a job that has yet to start.
    awaitFileSize(a.File + ".part", 1000);
  }  // returns only once the stalled job has ended
  // Stopping keeps the bytes received, so a later fetcher can resume from them.
  EXPECT_TRUE(base::fs::Exists(tmp.Path("models/m.part")));
}

}  // namespace
}  // namespace garnock
