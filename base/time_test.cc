/*
 * Checks the text forms, rounding and arithmetic of spans and instants, with most cases in tables.
 * Formatting and parsing of instants are run against each other on the same rows, and the clock
 * checks move a fake clock by hand instead of waiting.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Duration, StringTable) {
  struct Case { Duration d; const char* text; };
  // Hours are the largest unit, so 336 hours is not turned into days, and smaller units print even
  // when zero once a larger one does. The INT64_MIN row has a magnitude that does not fit a signed
  // 64-bit count.
  for (const Case& c : std::vector<Case>{
           {Duration(), "0s"},
           {kMinute * 10, "10m0s"},
           {kMinute * 2 + kSecond * 5, "2m5s"},
           {kMinute * 2, "2m0s"},
           {kMinute * 2 + kSecond, "2m1s"},
           {kHour * 336, "336h0m0s"},
           {kHour * 48, "48h0m0s"},
           {kHour + kMinute * 30, "1h30m0s"},
           {kMillisecond * 300, "300ms"},
           {kMillisecond * 1500, "1.5s"},
           {kMicrosecond + kNanosecond * 500, "1.5\u00b5s"},
           {kNanosecond * 7, "7ns"},
           {-(kMinute * 2 + kSecond * 5), "-2m5s"},
           {Duration::Nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
       }) {
    EXPECT_EQ(c.d.String(), c.text);
  }
}

TEST(Duration, ParseTable) {
  struct Case { const char* text; Duration want; };
  for (const Case& c : std::vector<Case>{
           {"1h30m", kHour + kMinute * 30},
           {"300ms", kMillisecond * 300},
           {"720h", kHour * 720},
           {"1.5h", kHour + kMinute * 30},
           {"-2m5s", -(kMinute * 2 + kSecond * 5)},
           {"0", Duration()},
           {"10us", kMicrosecond * 10},
           {"10\u00b5s", kMicrosecond * 10},
           {".5s", kMillisecond * 500},
       }) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // 3000000h is 1.08e19 ns: it fits an unsigned 64-bit count, so the signed limit is what refuses
  // it.
  for (const char* bad : {"", "1", "h", "1x", "1h-", "3000000h", "--1s", "."}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }
  EXPECT_EQ(ParseDuration("5").error().message(), "time: missing unit in duration \"5\"");
}

TEST(Duration, Round) {
  // 499ms doubled stays below one second and rounds down; the exact halves below move away from
  // zero on both sides.
  EXPECT_EQ((kSecond * 121 + kMillisecond * 499).Round(kSecond), kSecond * 121);
  EXPECT_EQ((kSecond * 120 + kMillisecond * 500).Round(kSecond), kSecond * 121);
  EXPECT_EQ((-(kSecond * 120 + kMillisecond * 500)).Round(kSecond), -(kSecond * 121));
}

TEST(Time, RFC3339FormatAndParse) {
  struct Case { Time t; const char* text; };
  // Each row is formatted and then parsed back, so its text must be in the exact form the
  // formatter prints. 951,782,400 is a leap day in a century year divisible by 400, and -1 lies
  // before 1970.
  for (const Case& c : std::vector<Case>{
           {Time::Unix(0), "1970-01-01T00:00:00Z"},
           {Time::Unix(1'700'000'000, 500'000'000), "2023-11-14T22:13:20.5Z"},
           {Time::Unix(1'700'000'000, 123), "2023-11-14T22:13:20.000000123Z"},
           {Time(), "0001-01-01T00:00:00Z"},
           {Time::Unix(-1), "1969-12-31T23:59:59Z"},
           {Time::Unix(951'782'400), "2000-02-29T00:00:00Z"},
       }) {
    EXPECT_EQ(c.t.RFC3339(), c.text);
    auto back = ParseRFC3339(c.text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.t) << c.text;
  }
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  // A zone two hours ahead names the instant two hours earlier in UTC.
  EXPECT_EQ(ParseRFC3339("2026-12-15T12:00:00.5+02:00")->RFC3339(), "2026-12-15T10:00:00.5Z");
  // The rows break one rule each: month range, leap day, the "T", a missing zone, a point without
  // digits, and text after the zone.
  for (const char* bad : {"2026-13-01T00:00:00Z", "2026-02-29T00:00:00Z", "2026-01-01 00:00:00Z",
                          "2026-01-01T00:00:00", "2026-01-01T00:00:00.Z", "2026-01-01T00:00:00Zx"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(Time, ArithmeticAndClock) {
  Time a = Time::Unix(100, 900'000'000);
  Time b = a + kMillisecond * 200;
  // 900ms + 200ms carries into the next second: 100.9s becomes 101.1s.
  EXPECT_EQ(b, Time::Unix(101, 100'000'000));
  EXPECT_EQ(b - a, kMillisecond * 200);
  EXPECT_EQ(a - b, -(kMillisecond * 200));
  // The gap is 62,135,596,800 seconds, about 6.2e19 ns, while Duration ends near 9.2e18.
  EXPECT_EQ((Time::Unix(0) - Time()).nanoseconds(), INT64_MAX) << "saturates";
  EXPECT_EQ(Time::Unix(125).Truncate(kMinute), Time::Unix(120));
  FakeClock clock(Time::Unix(1000));
  clock.Advance(kSecond * 5);
  EXPECT_EQ(clock.Now(), Time::Unix(1005));
  // A loose upper bound on the real clock: less than 100 years of 365 days past the fixed instant,
  // a span that still fits a Duration.
  EXPECT_LT((SystemClock().Now() - Time::Unix(1'700'000'000)).nanoseconds(), (kHour * 24 * 365 * 100).nanoseconds());
}

}  // namespace
}  // namespace base
