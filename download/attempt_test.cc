#include "download/attempt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/strconv.h"

namespace download {
namespace {

constexpr int64_t kSize = 512 << 10;  // the file's declared size
constexpr int64_t kResumed = 1000;    // bytes already in the partial file, where a case has some

// A storage host on 127.0.0.1 that serves one file of kSize bytes ('f'), honestly or as
// the path says: /lie claims 64 MB, /lietotal names a 64 MB file in a 206's Content-Range,
// /endless sends a chunked body that never ends, /honest is what a good host does.
class Host {
 public:
  Host()
      : srv_([](base::http::ResponseWriter& w, base::http::Request& r) {
          const std::string how = r.path().substr(1);
          int64_t from = 0;
          if (auto range = r.header().Get("Range"); range.starts_with("bytes=")) {
            from = base::ParseInt(range.substr(6, range.find('-') - 6)).value_or(0);
          }
          const bool ranged = from > 0;
          int64_t length = kSize - from;  // what the host sends, forever when endless
          if (how == "lie") length = (int64_t(64) << 20) - from;
          if (how == "endless") {
            w.header().Set("Transfer-Encoding", "chunked");
          } else {
            w.header().Set("Content-Length", std::to_string(length));
          }
          if (ranged) {
            const int64_t total = how == "lietotal" ? int64_t(64) << 20 : kSize;
            w.header().Set("Content-Range", fmt::format("bytes {}-{}/{}", from, kSize - 1, total));
          }
          w.WriteHeader(ranged ? 206 : 200);
          const std::string piece(64 << 10, 'f');
          for (int64_t sent = 0; how == "endless" || sent < length;) {
            const size_t n = size_t(std::min<int64_t>(int64_t(piece.size()), how == "endless" ? INT64_MAX : length - sent));
            if (!w.Write(std::string_view(piece).substr(0, n))) return;
            sent += int64_t(n);
          }
        }) {
    ok_ = bool(srv_.Listen("127.0.0.1:0"));
  }
  bool ok() const { return ok_; }
  std::string url(std::string_view how) const { return fmt::format("http://127.0.0.1:{}/{}", srv_.port(), how); }

 private:
  base::http::Server srv_;
  bool ok_ = false;
};

// Whatever a host sends, the partial file never passes the declared size: a longer
// announcement is refused before a byte, a body that runs on is cut at the size and its
// bytes taken off again, and a partial file from an earlier attempt stays as it was.
TEST(Attempt, AHostThatSendsMoreThanTheSizeIsRefused) {
  Host host;
  ASSERT_TRUE(host.ok());
  base::http::Client client;
  base::fs::TempDir tmp;
  struct row {
    const char* how;
    int64_t resumed;
    std::string error;  // empty: the download succeeds
  };
  const std::string announced = fmt::format("more than the file's {}", kSize);
  const std::string sent = fmt::format("download: the server sent more than the file's {} bytes", kSize);
  const std::vector<row> rows = {
      {"lie", 0, fmt::format("download: the server announces {} bytes, {}", int64_t(64) << 20, announced)},
      {"lie", kResumed, fmt::format("download: the server announces {} bytes, {}", int64_t(64) << 20, announced)},
      {"lietotal", kResumed, fmt::format("download: the server announces {} bytes, {}", int64_t(64) << 20, announced)},
      {"endless", 0, sent},
      {"endless", kResumed, sent},
      {"honest", 0, ""},
      {"honest", kResumed, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(fmt::format("{} from {}", r.how, r.resumed));
    const std::string path = tmp.Path("f.part");
    (void)base::fs::Remove(path);
    if (r.resumed > 0) {
      ASSERT_TRUE(base::fs::WriteAtomic(path, std::string(size_t(r.resumed), 'f'), 0644));
    }
    int64_t most = 0;
    Attempt a{.url = host.url(r.how), .path = path, .size = kSize, .userAgent = "t", .client = &client};
    a.onChunk = [&](int64_t got, int64_t) {
      most = std::max({most, got, FileSize(path)});
    };
    auto got = Fetch(base::Background(), a);
    EXPECT_LE(most, kSize);
    if (r.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(FileSize(path), kSize);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), r.error);
    EXPECT_TRUE(got.error().is(ErrTooLong));
    EXPECT_EQ(FileSize(path), r.resumed) << "the partial file as it was before the attempt";
  }
}

// With no size known there is nothing to bound by: the attempt takes the announced
// length for progress, as before.
TEST(Attempt, AnUnknownSizeIsTakenFromTheAnswer) {
  Host host;
  ASSERT_TRUE(host.ok());
  base::http::Client client;
  base::fs::TempDir tmp;
  int64_t total = 0;
  Attempt a{.url = host.url("honest"), .path = tmp.Path("f.part"), .userAgent = "t", .client = &client};
  a.onChunk = [&](int64_t, int64_t t) { total = t; };
  ASSERT_TRUE(Fetch(base::Background(), a));
  EXPECT_EQ(total, kSize);
  EXPECT_EQ(FileSize(a.path), kSize);
}

// A host that answers 429: a wait it names is waited out once (at most maxWait) and the
// same address asked again, under the watchdog only while a body comes; a 429 that names
// no wait, or comes again after the wait, is the host asking us to wait.
TEST(Attempt, ARateLimitIsWaitedOutOnceOnTheSameAddress) {
  std::atomic<int> limited = 0, asked = 0;
  std::string retryAfter;
  base::http::Server host([&](base::http::ResponseWriter& w, base::http::Request&) {
    ++asked;
    if (limited > 0) {
      --limited;
      if (!retryAfter.empty()) w.header().Set("Retry-After", retryAfter);
      return w.WriteHeader(429);
    }
    w.header().Set("Content-Length", std::to_string(kSize));
    (void)w.Write(std::string(size_t(kSize), 'f'));
  });
  ASSERT_TRUE(host.Listen("127.0.0.1:0"));
  base::http::Client client;
  base::fs::TempDir tmp;
  struct row {
    const char* what;
    int limited;
    std::string retryAfter;
    int asked;
    std::vector<int64_t> waits;
    const base::Error* error;  // null: the download succeeds
  };
  const row rows[] = {
      {"a second asked", 1, "1", 2, {1}, nullptr},
      {"an hour asked, a second allowed", 1, "3600", 2, {1}, nullptr},
      {"still limited after the wait", 2, "1", 2, {1}, &ErrStillLimited},
      {"no wait named", 1, "", 1, {}, &ErrRateLimited},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    limited = r.limited;
    retryAfter = r.retryAfter;
    asked = 0;
    const std::string path = tmp.Path("f.part");
    (void)base::fs::Remove(path);
    std::vector<int64_t> waits;
    Attempt a{.url = fmt::format("http://127.0.0.1:{}/f", host.port()), .path = path, .size = kSize, .userAgent = "t",
              .client = &client};
    a.minRate = 1024;  // a watchdog that a second's wait would trip, were it watched
    a.window = base::kMillisecond * 250;
    a.maxWait = base::kSecond;
    a.onWait = [&](int64_t secs) { waits.push_back(secs); };
    auto got = Fetch(base::Background(), a);
    EXPECT_EQ(asked.load(), r.asked);
    EXPECT_EQ(waits, r.waits);
    if (r.error == nullptr) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(FileSize(path), kSize);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(*r.error)) << got.error().message();
    EXPECT_TRUE(got.error().is(ErrRateLimited));
    EXPECT_NE(got.error().message().find("429 Too Many Requests"), std::string::npos) << got.error().message();
  }
}

}  // namespace
}  // namespace download
