/*
 * Checks how an assignment becomes a list of addresses, how that list is ranked by probes, and how
 * fetchAny moves along it when a transfer stalls. Stalls are timed by a clock the tests move by
 * hand, while the transfers run over real connections on a second thread. Those tests therefore
 * wait for bytes in the partial file and for a sleeper on the clock before they advance it.
 */
#include <gtest/gtest.h>

#include <future>

#include "base/log_capture.h"
#include "download/watchdog.h"
#include "garnock/node/models/fetcher_testing.h"

namespace garnock {
namespace {

// Both servers hold the same bytes, so a file begun on one can be finished from the other and
// compared with data.
class SourcesTest : public FetcherTest {
 protected:
  SourcesTest() : data(patterned(300 * 1024)) {
    primary.put("m.gguf", data);
    mirror.put("m.gguf", data);
    part = base::fs::Join(f.dir, "m.gguf.part");
  }
  // fetchAny on a thread of its own, for tests that move the clock meanwhile.
  std::future<base::Result<void>> start(const base::Context& ctx, std::vector<std::string> list) {
    // ctx and list are captured by value because the thread runs on after start returns. The
    // future's destructor waits for it, so a failed assertion does not leave it running on a
    // destroyed fixture.
    return std::async(std::launch::async, [this, ctx, list] {
      return f.fetchAny(ctx, job(), list, part, int64_t(data.size()), "m");
    });
  }
  // Path and Range of each request in order of arrival, which shows both who was asked and from
  // which byte.
  std::vector<std::pair<std::string, std::string>> seen(standin::FileServer& s) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : s.requests()) out.emplace_back(r.path, r.range);
    return out;
  }
  std::string data, part;
};

TEST_F(SourcesTest, TheAddressListOfAnAssignment) {
  base::log::CapturedDefaultLog log;
  f.mirrors = {{"huggingface.co", "https://hf.example/"}};
  const std::string hf = "https://huggingface.co/org/repo/resolve/main/m.gguf?download=1";
  const std::string hfMirror = "https://hf.example/org/repo/resolve/main/m.gguf?download=1";
  struct Case {
    std::string name, url;
    std::vector<std::string> mirrors, want;
    int warnings;
  } cases[] = {
      {"the host mirror follows its URL", hf, {"https://other.example/m.gguf"},
       {hf, hfMirror, "https://other.example/m.gguf"}, 0},
      {"a plain http mirror is skipped with a warning", "https://a.example/m", {"http://b.example/m", "https://c.example/m"},
       {"https://a.example/m", "https://c.example/m"}, 1},
      {"a catalog mirror equal to the host-mirror form is listed once", hf, {hfMirror},
       {hf, hfMirror}, 0},
      {"a primary that is not https warns nothing", "http://a.example/m", {"https://c.example/m"},
       {"https://c.example/m"}, 0},
  };
  for (const auto& c : cases) {
    // One captured log serves all cases, so warnings are counted as a difference.
    const int before = log.count("model mirror ignored: not https");
    Assignment a = assignment(c.url, c.mirrors);
    EXPECT_EQ(f.sourcesOf(a), c.want) << c.name;
    EXPECT_EQ(log.count("model mirror ignored: not https") - before, c.warnings) << c.name;
  }
}

TEST(Sources, WatchdogFloors) {
  struct Case {
    std::vector<int64_t> speeds, want;
  } cases[] = {
      {{8000000, 2000000}, {1000000, 32768}},
      {{5000}, {0}},  // one address: no watchdog, however slow
      {{0, 0, 0}, {32768, 32768, 32768}},
      {{9, 70000, 10}, {35000, 32768, 32768}},
  };
  // Half of 2000000 is 1000000 and half of 70000 is 35000; half of 0 or 10 lies under 32768, so
  // minRate applies. The last row is not sorted by speed: each floor looks just at the next entry.
  for (const auto& c : cases) EXPECT_EQ(watchFloors(c.speeds, 32768), c.want);
}

TEST_F(SourcesTest, RankingProbesLargeFilesOnly) {
  base::log::CapturedDefaultLog log;
  // The slow host's copy is short: its probe ends with the copy, after half a second, well
  // inside a budget that handshakes on a loaded machine cannot use up.
  primary.put("m.gguf", data.substr(0, 10 * 1024));
  primary.setRate("/file/m.gguf", 20 * 1024);
  f.probeFor = base::kSecond * 10;
  // Listed from worst to best, so the expected ranking is the exact reverse and cannot come about
  // by leaving the list alone.
  const std::vector<std::string> list{mirror.url("/missing"), primary.url("/file/m.gguf"), mirror.url("/file/m.gguf")};

  // One byte more than the 307200 still to fetch, the closest value that rules probing out.
  f.probeMin = int64_t(data.size()) + 1;
  auto [same, zeros] = f.rank(base::Background(), list, part, int64_t(data.size()), "m");
  EXPECT_EQ(same, list) << "less than probeMin left: no probe";
  EXPECT_EQ(zeros, std::vector<int64_t>(3, 0));
  EXPECT_TRUE(primary.requests().empty());

  f.probeMin = 1;
  auto [ranked, speeds] = f.rank(base::Background(), list, part, int64_t(data.size()), "m");
  EXPECT_EQ(ranked, (std::vector<std::string>{list[2], list[1], list[0]}))
      << "fastest first; a failed probe goes last";
  EXPECT_GT(speeds[0], speeds[1]);
  EXPECT_EQ(speeds[2], 0);
  EXPECT_EQ(log.count("model download: source measured"), 3);
  EXPECT_EQ(primary.requests().back().range, "bytes=0-") << "a probe sends its Range also from 0";
}

TEST_F(SourcesTest, AStalledPrimaryGivesWayToTheMirror) {
  base::log::CapturedDefaultLog log;
  auto done = start(base::Background(), {primary.url("/stall/m.gguf"), mirror.url("/file/m.gguf")});
  awaitFileSize(part, 1000);
  // The watchdog must already be sleeping on the clock; an earlier advance would pass before its
  // wait began, and the stall would go unnoticed.
  clock.AwaitSleepers(1);
  clock.Advance(f.window);
  auto r = done.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read(part), data);
  // The primary stalled after 1000 bytes, so the mirror is asked for byte 1000 onwards.
  EXPECT_EQ(seen(mirror), (std::vector<std::pair<std::string, std::string>>{{"/file/m.gguf", "bytes=1000-"}}))
      << "the mirror resumes from the kept bytes";
  EXPECT_TRUE(log.has("too slow: under 32 KB/s for 20s"));
  EXPECT_EQ(log.count("model download: trying the next address"), 1);
}

TEST_F(SourcesTest, WhenEveryAddressIsSlowTheFirstFinishesWithoutWatchdog) {
  base::log::CapturedDefaultLog log;
  // The primary stalls at 1000 bytes and the mirror at 2000. The primary's second request then
  // resumes at 2000 and completes, since its route stalls just once.
  auto done = start(base::Background(), {primary.url("/stallonce/m.gguf"), mirror.url("/stall/m.gguf")});
  awaitFileSize(part, 1000);
  clock.AwaitSleepers(1);
  clock.Advance(f.window);
  awaitFileSize(part, 2000);
  // The mirror's attempt has a watchdog of its own, which has to be asleep before the second
  // window passes.
  clock.AwaitSleepers(1);
  clock.Advance(f.window);
  auto r = done.get();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read(part), data);
  EXPECT_EQ(seen(primary), (std::vector<std::pair<std::string, std::string>>{{"/stallonce/m.gguf", ""},
                                                                             {"/stallonce/m.gguf", "bytes=2000-"}}));
  EXPECT_EQ(log.count("model download: every address is slow; finishing from the best one"), 1);
}

// The clock is not moved here, so the transfer ends through the cancelled context and not through
// the watchdog. fetchAny then returns without logging a change of address or asking the mirror,
// and the partial stays for a later resume.
TEST_F(SourcesTest, StoppingMidTransferReturnsAtOnceWithoutRetries) {
  base::log::CapturedDefaultLog log;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto done = start(ctx, {primary.url("/stall/m.gguf"), mirror.url("/file/m.gguf")});
  awaitFileSize(part, 1000);
  cancel();
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().is(download::ErrTooSlow)) << r.error().message();
  EXPECT_TRUE(mirror.requests().empty());
  EXPECT_EQ(log.count("model download: trying the next address"), 0);
  EXPECT_TRUE(base::fs::Exists(part));
}

// An empty list is refused before any ranking or download begins.
TEST_F(SourcesTest, NoAddress) {
  auto r = f.fetchAny(base::Background(), job(), {}, part, 0, "m");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no address to download from");
}

}  // namespace
}  // namespace garnock
