/*
 * Runs the fetcher against a local file server whose paths each behave in one way: serving the
 * file, ignoring Range, cutting off, stalling or answering with an error. The fixture gives each
 * test the expected bytes, a fresh directory and a fake clock that moves only when told to. Tests
 * compare the final file, the part file and the requests the server saw, since the Range of a
 * request shows where a download resumed. Those about the watchdog run GetAny on a second thread
 * and move the clock from the test's own.
 */
#include "client/fetch/fetch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>

#include "base/fs.h"
#include "base/http/handler.h"
#include "base/http/server.h"
#include "base/http/unreachable.h"
#include "base/log_capture.h"
#include "base/strconv.h"
#include "testing/fileserver/fileserver.h"
#include "testing/fileserver/test_files.h"
#include "testing/standin/closed_port.h"

namespace client {
namespace {

using standin::awaitFileSize;
using standin::digestOf;
using standin::patterned;

// The request as these tests look at it.
struct seen {
  // `range` is the requested range such as "bytes=1234-", and empty when the whole file was asked
  // for.
  std::string path, range;
  bool operator==(const seen&) const = default;
  // GoogleTest finds this by name and uses it to print a readable request when a comparison fails.
  friend void PrintTo(const seen& s, std::ostream* os) { *os << s.path << " [" << s.range << "]"; }
};

// The order of the fields matters: `dest` is built from `dir` and `part` from `dest`, and members
// are initialised in the order they are declared.
class FetchTest : public ::testing::Test {
 protected:
  // 300 * 1024 = 307,200 bytes, less than half the 1 MiB that fileMatches reads at a time.
  FetchTest() : data(patterned(300 * 1024)) {
    server.put("", data);
    fetcher = NewFetcher();
    fetcher.AllowTCP = true;
    // Both the watchdog and the progress interval read this clock, so neither acts unless a test
    // advances it.
    fetcher.Clock = &clock;
  }
  // Digest and size describe `data` whatever the path, so a path that serves anything else has to
  // fail the check.
  asset of(std::string_view path, std::vector<std::string> mirrors = {}) {
    return {.URL = server.url(path), .SHA256 = digestOf(data), .Size = int64_t(data.size()), .Mirrors = mirrors};
  }
  std::string read(const std::string& path) { return base::fs::ReadFile(path).value_or("<none>"); }
  // A failed ASSERT here leaves only this helper; the test that called it runs on with the failure
  // recorded.
  void write(const std::string& path, std::string_view bytes) {
    ASSERT_TRUE(base::fs::MkdirAll(path.substr(0, path.rfind('/')), 0755));
    ASSERT_TRUE(base::fs::WriteAtomic(path, bytes, 0644));
  }

  std::vector<seen> requests() {
    std::vector<seen> out;
    for (const auto& r : server.requests()) out.push_back({r.path, r.range});
    return out;
  }

  std::string data;
  standin::FileServer server;
  base::FakeClock clock;
  Fetcher fetcher;
  base::fs::TempDir dir;
  std::string dest = dir.Path("models/f.bin");
  std::string part = dest + ".part";
};

TEST(FileMatches, GivesTheReasonOfAMismatch) {
  base::fs::TempDir dir;
  const std::string path = dir.Path("f");
  ASSERT_TRUE(base::fs::WriteAtomic(path, "hello", 0644));
  const std::string sum = digestOf("hello");
  std::string upper = sum;
  for (char& c : upper) c = char(std::toupper(c));
  // fileMatches looks only at the digest and size, so the address can stay empty.
  auto want = [](std::string sha, int64_t size) { return asset{.URL = "", .SHA256 = sha, .Size = size, .Mirrors = {}}; };
  // The "length" row carries the right digest, which shows that a wrong size alone rejects a file.
  // The upper-case row has size 0 and so rests on the digest alone.
  struct Case {
    std::string name, path;
    asset a;
    bool match;
    std::string reason;
  } cases[] = {
      {"match", path, want(sum, 5), true, ""},
      {"upper-case digest, size unknown", path, want(upper, 0), true, ""},
      {"missing", dir.Path("nothing"), want(sum, 5), false, "missing"},
      {"length", path, want(sum, 6), false, "5 bytes, expected 6"},
      {"digest", path, want(digestOf("other"), 5), false, "sha256 " + sum.substr(0, 12) + "…"},
      {"no digest never matches", path, want("", 5), false, "sha256 " + sum.substr(0, 12) + "…"},
  };
  for (const auto& c : cases) {
    auto [match, reason] = fileMatches(c.path, c.a);
    EXPECT_EQ(match, c.match) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
  }
}

TEST_F(FetchTest, DownloadsResumesAndRestarts) {
  const std::string size = std::to_string(data.size());
  // The expected Range follows from the part's length: 1234 bytes give "bytes=1234-", and a
  // complete part gives "bytes=307200-", which lies past the end and is answered with 416. With
  // 307,205 bytes the part is longer than the asset and is not resumed at all.
  struct Case {
    std::string name, path;
    std::optional<std::string> partial;  // the part file before the download
    std::string range;                   // the Range the server must see
  } cases[] = {
      {"fresh", "/file", std::nullopt, ""},
      {"resumes from a partial file", "/file", data.substr(0, 1234), "bytes=1234-"},
      {"a complete partial file meets 416 and is taken", "/file", data, "bytes=" + size + "-"},
      {"an over-long partial file starts over", "/file", data + "extra", ""},
      {"a server that ignores Range rewrites from the start", "/norange", std::string(5000, 'x'), "bytes=5000-"},
  };
  for (const auto& c : cases) {
    // A new directory for each row; a file finished by an earlier row would otherwise be found in
    // place and cost no request.
    base::fs::TempDir d;
    const std::string to = d.Path("a/b/f.bin");
    if (c.partial) {
      ASSERT_TRUE(base::fs::MkdirAll(d.Path("a/b"), 0755));
      write(to + ".part", *c.partial);
    }
    // The server collects requests across all rows, so each row counts from where the last one
    // ended.
    const size_t before = requests().size();
    ASSERT_TRUE(fetcher.GetAny(base::Background(), to, of(c.path))) << c.name;
    EXPECT_EQ(read(to), data) << c.name;
    EXPECT_FALSE(base::fs::Exists(to + ".part")) << c.name;
    auto reqs = requests();
    // Exactly one more: neither the 416 nor the ignored Range may lead to a second request.
    ASSERT_EQ(reqs.size(), before + 1) << c.name;
    EXPECT_EQ(reqs.back(), (seen{c.path, c.range})) << c.name;

    // Once in place, the file costs no request.
    ASSERT_TRUE(fetcher.GetAny(base::Background(), to, of(c.path))) << c.name;
    EXPECT_EQ(requests().size(), before + 1) << c.name;
  }
}

TEST_F(FetchTest, SizeUnknownChecksTheDigestOnly) {
  asset a = of("/file");
  a.Size = 0;
  // Upper case, to show that a pinned digest is compared without regard to case on the whole way
  // through GetAny.
  for (char& c : a.SHA256) c = char(std::toupper(c));
  ASSERT_TRUE(fetcher.GetAny(base::Background(), dest, a));
  EXPECT_EQ(read(dest), data);
}

TEST_F(FetchTest, FailuresKeepOrDropThePartialFile) {
  // The digest of `data` with the lowest bit of its middle byte, at 153,600, flipped. It has to
  // equal what /wrong serves, because its first 12 digits appear in the expected cause.
  const std::string wrongSum = digestOf([&] {
    std::string w = data;
    w[w.size() / 2] ^= 1;
    return w;
  }());
  const std::string host = "这台电脑上的程序（127.0.0.1:" + std::to_string(server.port()) + "）";
  struct Case {
    std::string name, path, error;
    // Bytes that were received in full and failed the check are deleted, as resuming from them
    // could not succeed. An error answer says nothing against the bytes already there, so they
    // stay.
    bool partKept;
    std::string cause = "";  // the fetcher's own words under the person's, where they differ
  } cases[] = {
      {"wrong bytes", "/wrong", "从" + host + "下载的 f.bin 和它的校验值（sha256）对不上，不是要的文件，已经删掉，可以再试一次",
       false, "the download of f.bin is not the expected file (sha256 " + wrongSum.substr(0, 12) + "…)"},
      {"short file", "/short",
       fmt::format("从{}下载的 f.bin 大小不对（应为 {} 字节），不是要的文件，已经删掉，可以再试一次", host, data.size()),
       false,
       fmt::format("the download of f.bin is not the expected file ({} bytes, expected {})", data.size() - 10,
                   data.size())},
      {"not found", "/missing", "download: 404 Not Found", true},
      {"server error", "/broken", "download: 500 Internal Server Error", true},
  };
  for (const auto& c : cases) {
    // Written anew for every row, so that "kept" and "dropped" can be told apart.
    write(part, data.substr(0, 100));
    auto r = fetcher.GetAny(base::Background(), dest, of(c.path));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    // The last two rows have no cause listed because their message reaches the caller as the
    // download gave it.
    if (!c.cause.empty()) {
      ASSERT_NE(r.error().cause(), nullptr) << c.name;
      EXPECT_EQ(r.error().cause()->message(), c.cause) << c.name;
    }
    EXPECT_FALSE(base::fs::Exists(dest)) << c.name;
    EXPECT_EQ(base::fs::Exists(part), c.partKept) << c.name;
    if (c.partKept) {
      EXPECT_EQ(read(part), data.substr(0, 100)) << c.name << ": an error answer writes nothing";
    }
  }
}

TEST_F(FetchTest, ACutTransferResumesOnTheNextAttempt) {
  // The transfer ends early with an error and not as a short file, so get returns before its check
  // and the part survives.
  auto first = fetcher.GetAny(base::Background(), dest, of("/cut"));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "和这台电脑上的程序（127.0.0.1:" + std::to_string(server.port()) +
                                         "）的连接中途断了，请再试一次");
  EXPECT_FALSE(base::fs::Exists(dest));
  const std::string kept = read(part);
  ASSERT_EQ(kept, data.substr(0, data.size() / 2)) << "the bytes before the cut stay";

  ASSERT_TRUE(fetcher.GetAny(base::Background(), dest, of("/file")));
  EXPECT_EQ(read(dest), data);
  // Half of 307,200 bytes was kept, so the second download asks for "bytes=153600-".
  EXPECT_EQ(requests().back().range, fmt::format("bytes={}-", kept.size()));
}

// Sources that give no answer at all are said in the person's words, naming the last one
// tried, and the part stays for the next attempt.
TEST_F(FetchTest, SourcesThatCannotBeReachedAreSaidPlainly) {
  const standin::ClosedPort closed;
  const std::string dead = closed.url();
  write(part, data.substr(0, 100));

  asset a = of("/file");
  // The .invalid domain is reserved and doesn't resolve, so the failure comes from the name
  // lookup.
  a.URL = "http://models.invalid/f.bin";
  auto nowhere = fetcher.GetAny(base::Background(), dest, a);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message(), "连不上 models.invalid：这台电脑没有联网，或者网络拦住了它");
  // Now the lookup fails first and the closed port second; the message must speak of the second.
  a.Mirrors = {dead + "/f.bin"};
  auto neither = fetcher.GetAny(base::Background(), dest, a);
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().message(), "连不上这台电脑上的程序（" + dead.substr(7) + "）：它没有在运行");
  EXPECT_TRUE(neither.error().is(base::http::ErrUnreachable)) << "callers further up still see the mark";
  EXPECT_EQ(read(part), data.substr(0, 100));
}

TEST_F(FetchTest, PlainHTTPNeedsAllowTCP) {
  fetcher.AllowTCP = false;
  auto r = fetcher.GetAny(base::Background(), dest, of("/file"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "download address " + base::Quote(server.url("/file")) + " is not https");
  // The scheme is checked before anything is sent.
  EXPECT_TRUE(requests().empty());
}

// Runs GetAny on a thread of its own, for tests that move the clock meanwhile.
std::future<base::Result<void>> startGetAny(Fetcher& f, const base::Context& ctx, const std::string& dest, asset a) {
  // The fetcher is captured by reference and must outlive the future, and its fields must not be
  // changed meanwhile; the context, path and asset are copies. Destroying the future waits for the
  // thread to end.
  return std::async(std::launch::async, [&f, ctx, dest, a] { return f.GetAny(ctx, dest, a); });
}

TEST_F(FetchTest, TheWatchdogMovesOnToAMirror) {
  base::log::CapturedDefaultLog log;
  ASSERT_TRUE(base::fs::MkdirAll(dir.Path("models"), 0755));
  auto done = startGetAny(fetcher, base::Background(), dest, of("/stall", {server.url("/file")}));
  // The order of these steps matters. The 1000 bytes must be on disk so the mirror has something
  // to resume, and the watchdog must already be sleeping on the clock when it is advanced; a
  // window that began after the advance would not end.
  awaitFileSize(part, 1000);
  clock.AwaitSleepers(1);
  // The default floor is 32,768 bytes per second over 20 s, or 655,360 bytes in a window; the 1000
  // that arrived fall far short.
  clock.Advance(fetcher.Window);
  auto r = done.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read(dest), data);
  EXPECT_EQ(requests(), (std::vector<seen>{{"/stall", ""}, {"/file", "bytes=1000-"}}))
      << "the mirror continues the part the slow source left";
  EXPECT_EQ(log.count("download failed, trying the next source"), 1);
  // 32,768 bytes per second are shown as 32 KB/s.
  EXPECT_TRUE(log.has("too slow: under 32 KB/s for 20s"));
}

TEST_F(FetchTest, ASlowSourceIsTriedLastWithoutTheWatchdog) {
  base::log::CapturedDefaultLog log;
  fetcher.MinRate = 1024;
  fetcher.Window = base::kSecond * 10;
  // 1000 bytes in the first window pass the floor of 10240 only when there are more.
  server.stallAfter = 1000;
  ASSERT_TRUE(base::fs::MkdirAll(dir.Path("models"), 0755));
  // The only mirror answers 404, so the download can succeed only by returning to the slow source.
  auto done = startGetAny(fetcher, base::Background(), dest, of("/stallonce", {server.url("/missing")}));
  awaitFileSize(part, 1000);
  clock.AwaitSleepers(1);
  clock.Advance(fetcher.Window);
  auto r = done.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read(dest), data);
  // The part passes through all three requests: the 404 leaves its 1000 bytes alone, and the last
  // request continues from them.
  EXPECT_EQ(requests(),
            (std::vector<seen>{{"/stallonce", ""}, {"/missing", "bytes=1000-"}, {"/stallonce", "bytes=1000-"}}));
  // One warning for the slow source and one for the mirror; the last attempt succeeds and adds
  // none.
  EXPECT_EQ(log.count("download failed, trying the next source"), 2);
  EXPECT_TRUE(log.has("too slow: under 1 KB/s for 10s"));
  EXPECT_TRUE(log.has("download: 404 Not Found"));
}

TEST_F(FetchTest, CancellingEndsWithTheCancellationNotTooSlow) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  ASSERT_TRUE(base::fs::MkdirAll(dir.Path("models"), 0755));
  auto done = startGetAny(fetcher, ctx, dest, of("/stall", {server.url("/file")}));
  awaitFileSize(part, 1000);
  // The clock has not moved, so the watchdog can't be what ends this download.
  cancel();
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(errTooSlow)) << r.error().message();
  EXPECT_TRUE(r.error().is(base::ErrCanceled)) << r.error().message();
  // GetAny checks the context before turning to the mirror.
  EXPECT_EQ(requests().size(), 1u) << "no further source after the caller gave up";
  EXPECT_TRUE(base::fs::Exists(part));
}

// A clock that moves a second at every reading, so that every piece of data that arrives
// is past the progress interval.
class steppingClock : public base::Clock {
 public:
  // fetch_add returns the value before the increment, so successive readings are second 0, 1, 2
  // and so on. The counter is atomic so that readings from different threads stay distinct, and
  // mutable because Now is const.
  base::Time Now() const override { return base::Time::Unix(0) + base::kSecond * ticks_.fetch_add(1); }

 private:
  mutable std::atomic<int64_t> ticks_{0};
};

TEST_F(FetchTest, ALongDownloadShowsItsProgress) {
  // Each reading is a second after the last, over the 500 ms interval, so no report is held back.
  steppingClock stepping;
  fetcher.Clock = &stepping;
  // The download starts at byte 4096, which is why that number marks the first step below.
  write(part, data.substr(0, 4096));

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int64_t, int64_t>> calls;
  // `mu` guards `calls`, which the server's hook reads while the download adds to it.
  fetcher.Progress = [&](int64_t got, int64_t total) {
    std::lock_guard lock(mu);
    calls.emplace_back(got, total);
    cv.notify_all();
  };
  // Each piece goes out only once the previous one has been reported, so the reports
  // come while the download runs, not at its end.
  server.beforeStep = [&](int64_t sentSoFar) {
    std::unique_lock lock(mu);
    // The limit of 30 seconds turns a missing report into a failed test instead of one that hangs.
    bool reported = cv.wait_for(lock, std::chrono::seconds(30), [&] {
      // At 4096 nothing new has been sent, so there is no report to wait for; waiting would block
      // the first piece.
      return sentSoFar == 4096 || (!calls.empty() && calls.back().first >= sentSoFar);
    });
    if (!reported) ADD_FAILURE() << "no progress report up to byte " << sentSoFar;
  };
  ASSERT_TRUE(fetcher.GetAny(base::Background(), dest, of("/steps")));
  EXPECT_EQ(read(dest), data);

  std::lock_guard lock(mu);
  // At least one report for each piece, since the server held the next piece back until the last
  // one was reported.
  ASSERT_GE(calls.size(), size_t(server.steps));
  EXPECT_GT(calls.front().first, 4096) << "the resumed bytes count";
  EXPECT_EQ(calls.back().first, int64_t(data.size()));
  for (size_t i = 0; i < calls.size(); i++) {
    EXPECT_EQ(calls[i].second, int64_t(data.size()));
    if (i > 0) {
      // Strictly more each time: no report is repeated and none goes backwards.
      EXPECT_GT(calls[i].first, calls[i - 1].first);
    }
  }
}

TEST_F(FetchTest, ProgressComesAtMostEveryHalfSecond) {
  int calls = 0;
  fetcher.Progress = [&](int64_t, int64_t) { calls++; };
  ASSERT_TRUE(fetcher.GetAny(base::Background(), dest, of("/steps")));
  // The fake clock is not advanced, so the time since the start stays 0 and does not exceed 500
  // ms, however many pieces arrive.
  EXPECT_EQ(calls, 0) << "the clock stood still";
}

}  // namespace
}  // namespace client
