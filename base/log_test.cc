/*
 * Checks the exact text a Logger hands to its sink: the prefix with local time and level, the
 * typed attributes, the quoting, the level filter, and whole records when threads log together.
 * Records travel from a logging call through the logger into a Captured sink, whose vector the
 * test reads afterwards. Tests that compare whole lines fix both the clock and the time zone; the
 * others compare only what follows the time. The process-wide logger is shared state, so the test
 * that borrows it puts the standard error sink back.
 */
#include "base/log.h"

#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace base::log {
namespace {

// Local time two hours east of UTC while the test runs ("UTC-2" in POSIX TZ notation).
class FixedZone {
 public:
  // The old value is copied into old_ before setenv, which may invalidate the pointer that getenv
  // returned. had_ keeps an unset TZ apart from an empty one, so the destructor can restore
  // either.
  FixedZone() {
    const char* old = std::getenv("TZ");
    if (old != nullptr) old_ = old;
    had_ = old != nullptr;
    setenv("TZ", "UTC-2", 1);
    tzset();
  }
  ~FixedZone() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library takes up the changed variable only here; without it, later tests could still
    // run in the fixed zone.
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// The sink holds a pointer to this object, so it must stay in place and outlive the logger's use
// of it.
struct Captured {
  std::vector<std::string> lines;
  Logger::Sink sink() {
    return [this](std::string_view r) { lines.emplace_back(r); };
  }
};

TEST(Logger, LineFormatWithLocalTimeAndTypedAttributes) {
  FixedZone zone;
  FakeClock clock(Time::Unix(1'700'000'000));  // 2023-11-14T22:13:20Z
  Captured got;
  Logger logger(got.sink(), Level::kInfo, clock);
  logger.Info("controller listening", {{"addr", ":18000"}, {"nodes", 3}});
  logger.Error("id", {{"err", base::Error("open node.key: permission denied")}});
  logger.Warn("mixed", {{"neg", -7},
                        {"big", UINT64_MAX},
                        {"ratio", 0.25},
                        {"ok", true},
                        {"every", base::kMinute * 10},
                        {"at", Time::Unix(1'700'000'000, 500'000'000)},
                        {"name", std::string("n1")}});
  logger.Info("no attributes, message = as is");
  // 22:13:20Z plus two hours passes midnight, so the prefix says 15 November, while the Time
  // attribute stays in UTC on the 14th and prints its half second as .5.
  EXPECT_THAT(got.lines, ::testing::ElementsAre(
                             "2023/11/15 00:13:20 INFO controller listening addr=:18000 nodes=3\n",
                             "2023/11/15 00:13:20 ERROR id err=\"open node.key: permission denied\"\n",
                             "2023/11/15 00:13:20 WARN mixed neg=-7 big=18446744073709551615 ratio=0.25 ok=true "
                             "every=10m0s at=2023-11-14T22:13:20.5Z name=n1\n",
                             "2023/11/15 00:13:20 INFO no attributes, message = as is\n"));
}

TEST(FormatAttr, QuotesWhatWouldNotReadBack) {
  struct Case { std::string key, value, want; };
  // An equals sign, a space or an empty text brings quotes, but a lone backslash does not. Valid
  // UTF-8 such as é stays as it is, while the no-break space and the stray byte 0xff are escaped.
  for (const Case& c : std::vector<Case>{
           {"k", "plain", "k=plain"},
           {"k", "", "k=\"\""},
           {"k", "a b", "k=\"a b\""},
           {"k", "a=b", "k=\"a=b\""},
           {"k", "say \"hi\"", R"(k="say \"hi\"")"},
           {"k", "line\nbreak", R"(k="line\nbreak")"},
           {"k", "tab\there", R"(k="tab\there")"},
           {"k", "bad\xff", R"(k="bad\xff")"},
           {"k", "\x7f", R"(k="\x7f")"},
           {"k", "nb\xc2\xa0sp", R"(k="nb\u00a0sp")"},
           {"k", "caf\xc3\xa9", "k=caf\xc3\xa9"},
           {"k", "C:\\dir", "k=C:\\dir"},
           {"k", "http://h/p?q=1", "k=\"http://h/p?q=1\""},
           {"my key", "v", "\"my key\"=v"},
           {"", "v", "\"\"=v"},
       }) {
    EXPECT_EQ(FormatAttr({c.key, c.value}), c.want) << c.want;
  }
}

TEST(Logger, MinimumLevel) {
  Captured got;
  Logger logger(got.sink(), Level::kInfo);
  logger.Debug("hidden");
  EXPECT_TRUE(got.lines.empty());
  logger.SetLevel(Level::kDebug);
  logger.Debug("shown");
  logger.SetLevel(Level::kError);
  logger.Warn("hidden");
  logger.Error("shown");
  ASSERT_EQ(got.lines.size(), 2u);
  EXPECT_THAT(got.lines[0], ::testing::HasSubstr(" DEBUG shown\n"));
  EXPECT_THAT(got.lines[1], ::testing::HasSubstr(" ERROR shown\n"));
}

TEST(Logger, ConcurrentRecordsStayWhole) {
  // The sink has no lock of its own: the logger must hand it one record at a time.
  Captured got;
  Logger logger(got.sink());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; i++) logger.Info("tick", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads with 200 records each make 1600; a lost or merged record would change the count.
  ASSERT_EQ(got.lines.size(), 1600u);
  for (const auto& l : got.lines) EXPECT_THAT(l, ::testing::MatchesRegex(".* INFO tick thread=[0-7] i=[0-9]+\n"));
}

TEST(Logger, DefaultLoggerFunctions) {
  Captured got;
  Default().SetSink(got.sink());
  Info("hello", {{"n", 1}});
  Debug("not at the default level");
  // Restored before the assertions: a failed ASSERT returns at once, and the process-wide logger
  // would keep a sink pointing at the dead local.
  Default().SetSink(FdSink(2));
  ASSERT_EQ(got.lines.size(), 1u);
  EXPECT_THAT(got.lines[0], ::testing::EndsWith(" INFO hello n=1\n"));
}

}  // namespace
}  // namespace base::log
