/*
 * Implements the arithmetic and the text forms of spans and instants. An instant is held as whole
 * Unix seconds plus a nanosecond part from 0 to 999,999,999; Time::Unix establishes that range,
 * and sums, truncation, parsing and the system clock build their results through it. Calendar text
 * goes through a count of days: formatting splits the seconds into days and a time of day, and
 * parsing does the reverse. The parsers return an error that repeats the original input.
 */
#include "base/time.h"

#include <climits>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace base {
namespace {

constexpr int64_t kNanosPerSec = 1000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Counts January and February as part of the previous year, so a year starts in March and the
  // leap day falls at its end.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. For 1970-01-01 the year becomes 1969, era 4 and year 369
  // of it; day 306 of that year gives 4 * 146097 + 135080 - 719468 = 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The corrections remove leap days before dividing by 365, so the last day of a leap year stays
  // in its own year.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = int(doy - (153 * mp + 2) / 5 + 1);
  m = int(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

// Rounds toward negative infinity where C++ division rounds toward zero: floorDiv(-1, 86400) is
// -1, which puts an instant before 1970 on the preceding day.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// True means the product did not fit and `out` holds the wrapped value, so test the result before
// using it.
bool mulOverflows(int64_t a, int64_t b, int64_t& out) { return __builtin_mul_overflow(a, b, &out); }

// Go's fractional formatting: writes v/10^prec with trailing zeros (and the point) dropped.
std::string fraction(uint64_t v, int prec) {
  std::string digits;
  bool printed = false;
  for (int i = 0; i < prec; i++) {
    int digit = int(v % 10);
    // Digits come from the right, and zeros are skipped until the first other digit. With v = 1500
    // and prec = 3 the two zeros drop, 5 is kept, and v ends as 1: "1.5".
    printed = printed || digit != 0;
    if (printed) digits.insert(digits.begin(), char('0' + digit));
    v /= 10;
  }
  if (printed) digits.insert(digits.begin(), '.');
  return fmt::format("{}{}", v, digits);
}

}  // namespace

Duration Duration::Round(Duration m) const {
  // A step of zero or less leaves the value alone, which also keeps the remainder below from
  // dividing by zero.
  if (m.ns_ <= 0) return *this;
  // The remainder has the sign of ns_, so the negative branch flips it and mirrors the positive
  // one. 120.5s by 1s leaves r = 0.5s; twice that is not below 1s, so the result is 121s, and
  // -120.5s gives -121s.
  int64_t r = ns_ % m.ns_;
  if (ns_ < 0) {
    r = -r;
    if (r + r < m.ns_) return Duration(ns_ + r);
    int64_t out;
    if (__builtin_sub_overflow(ns_ - m.ns_, -r, &out)) return Duration(INT64_MIN);
    return Duration(ns_ - m.ns_ + r);
  }
  if (r + r < m.ns_) return Duration(ns_ - r);
  int64_t out;
  if (__builtin_add_overflow(ns_ + m.ns_, -r, &out)) return Duration(INT64_MAX);
  return Duration(ns_ + m.ns_ - r);
}

std::string Duration::String() const {
  if (ns_ == 0) return "0s";
  bool neg = ns_ < 0;
  // The magnitude is taken in unsigned arithmetic because that of INT64_MIN does not fit an
  // int64_t.
  uint64_t u = neg ? uint64_t(0) - uint64_t(ns_) : uint64_t(ns_);
  std::string out;
  if (u < uint64_t(kNanosPerSec)) {
    if (u < 1000) {
      out = fmt::format("{}ns", u);
    } else if (u < 1000'000) {
      out = fraction(u, 3) + "\u00b5s";
    } else {
      out = fraction(u, 6) + "ms";
    }
  } else {
    // Seconds are split off before u becomes a count of minutes: 125s leaves "5" here and u = 2,
    // giving "2m5s".
    std::string secs = fraction(u % (60 * uint64_t(kNanosPerSec)), 9);
    u /= 60 * uint64_t(kNanosPerSec);
    if (u == 0) {
      out = secs + "s";
    } else {
      uint64_t minutes = u % 60, hours = u / 60;
      out = hours > 0 ? fmt::format("{}h{}m{}s", hours, minutes, secs) : fmt::format("{}m{}s", minutes, secs);
    }
  }
  return neg ? "-" + out : out;
}

Result<Duration> ParseDuration(std::string_view text) {
  // `text` is consumed while parsing, so error messages need this copy.
  const std::string orig(text);
  auto invalid = [&] { return Errorf("time: invalid duration \"{}\"", orig); };
  bool neg = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  // A lone zero, with or without a sign, is the one number accepted without a unit.
  if (text == "0") return Duration();
  if (text.empty()) return invalid();
  // Accumulated as an unsigned count so that -9223372036854775808ns parses.
  uint64_t total = 0;
  while (!text.empty()) {
    if (!(text[0] == '.' || (text[0] >= '0' && text[0] <= '9'))) return invalid();
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Tested before the digit is added: any value up to this limit can take one more digit
      // without wrapping.
      if (whole > (UINT64_MAX - 9) / 10) overflow = true;
      whole = whole * 10 + uint64_t(text[i] - '0');
      i++;
    }
    bool hadWhole = i > 0;
    uint64_t frac = 0;
    double scale = 1;
    bool hadFrac = false;
    if (i < text.size() && text[i] == '.') {
      i++;
      size_t start = i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        // Fraction digits beyond what fits in 64 bits are read but dropped, since they lie far
        // below a nanosecond's share of any unit.
        if (frac <= (UINT64_MAX - 9) / 10) {
          frac = frac * 10 + uint64_t(text[i] - '0');
          scale *= 10;
        }
        i++;
      }
      hadFrac = i > start;
    }
    // Digits on one side of the point are enough, so ".5s" and "1.s" pass and "." does not.
    if (!hadWhole && !hadFrac) return invalid();
    if (overflow) return invalid();
    text.remove_prefix(i);
    size_t u = 0;
    while (u < text.size() && text[u] != '.' && !(text[u] >= '0' && text[u] <= '9')) u++;
    // The unit is everything up to the next digit or point, so "1h-" is reported as the unknown
    // unit "h-". Micro is accepted as both U+00B5 and U+03BC.
    std::string_view unitText = text.substr(0, u);
    text.remove_prefix(u);
    uint64_t unit;
    if (unitText == "ns") unit = 1;
    else if (unitText == "us" || unitText == "\u00b5s" || unitText == "\u03bcs") unit = 1000;
    else if (unitText == "ms") unit = 1000'000;
    else if (unitText == "s") unit = kNanosPerSec;
    else if (unitText == "m") unit = 60 * kNanosPerSec;
    else if (unitText == "h") unit = 3600 * kNanosPerSec;
    else if (unitText.empty()) return Errorf("time: missing unit in duration \"{}\"", orig);
    else return Errorf("time: unknown unit \"{}\" in duration \"{}\"", std::string(unitText), orig);
    uint64_t v;
    if (__builtin_mul_overflow(whole, unit, &v)) return invalid();
    if (frac > 0) {
      // For "1.5h", frac is 5 and scale 10, which adds 5 * 360,000,000,000 ns, or 30 minutes.
      v += uint64_t(double(frac) * (double(unit) / scale));
    }
    if (__builtin_add_overflow(total, v, &total)) return invalid();
    // The negative side may reach 2^63, one more than the positive side.
    if (total > uint64_t(INT64_MAX) + (neg ? 1 : 0)) return invalid();
  }
  // Negating while still unsigned lets a total of 2^63 become INT64_MIN.
  if (neg) return Duration::Nanoseconds(int64_t(uint64_t(0) - total));
  return Duration::Nanoseconds(int64_t(total));
}

Time Time::Unix(int64_t seconds, int64_t nanos) {
  // The carry into the seconds must be taken before nanos is reduced. Flooring keeps the
  // nanosecond part from going negative: Unix(0, -1) is second -1 with 999,999,999 ns.
  seconds += floorDiv(nanos, kNanosPerSec);
  nanos -= floorDiv(nanos, kNanosPerSec) * kNanosPerSec;
  return Time(seconds, int32_t(nanos));
}

Time Time::FromSystem(std::chrono::system_clock::time_point t) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return Unix(0, ns);
}

int64_t Time::UnixNano() const {
  int64_t out;
  if (mulOverflows(sec_, kNanosPerSec, out) || __builtin_add_overflow(out, int64_t(nsec_), &out)) {
    return sec_ < 0 ? INT64_MIN : INT64_MAX;
  }
  return out;
}

Time Time::operator+(Duration d) const {
  int64_t ns = d.nanoseconds();
  // Whole seconds and the remainder are added separately, so the instant is not squeezed into
  // 64-bit nanoseconds. The remainder may be negative; Unix borrows a second for it.
  return Unix(sec_ + ns / kNanosPerSec, int64_t(nsec_) + ns % kNanosPerSec);
}

Duration Time::operator-(Time o) const {
  int64_t secs, ns;
  if (__builtin_sub_overflow(sec_, o.sec_, &secs) || mulOverflows(secs, kNanosPerSec, ns) ||
      __builtin_add_overflow(ns, int64_t(nsec_) - int64_t(o.nsec_), &ns)) {
    return Duration::Nanoseconds(*this < o ? INT64_MIN : INT64_MAX);
  }
  return Duration::Nanoseconds(ns);
}

Time Time::Truncate(Duration d) const {
  if (d.nanoseconds() <= 0) return *this;
  Duration since = *this - Time::Unix(0);
  int64_t n = d.nanoseconds();
  // Steps are counted from 1970 and floored, so instants before it move earlier too: -1s by a
  // minute gives -60s.
  int64_t q = floorDiv(since.nanoseconds(), n);
  return Time::Unix(0, q * n);
}

Time::Civil Time::UTC() const {
  Civil c{};
  // Flooring keeps rem between 0 and 86399; second -1 becomes day -1 at 23:59:59.
  int64_t days = floorDiv(sec_, 86400);
  int64_t rem = sec_ - days * 86400;
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = int(rem / 3600);
  c.minute = int(rem / 60 % 60);
  c.second = int(rem % 60);
  return c;
}

std::string Time::RFC3339() const {
  Civil c = UTC();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                                c.minute, c.second);
  if (nsec_ != 0) {
    // Padding to nine digits keeps leading zeros: 123 ns prints ".000000123". A nonzero value has
    // a digit that stops the trimming below.
    std::string f = fmt::format("{:09d}", nsec_);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "Z";
}

std::string Time::LocalLogText() const {
  time_t t = time_t(sec_);
  struct tm tm;
  // Uses the process's time zone and writes to a local struct, so concurrent calls share no result
  // buffer.
  localtime_r(&t, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Result<Time> ParseRFC3339(std::string_view s) {
  const std::string orig(s);
  auto bad = [&] { return Errorf("parsing time \"{}\": not RFC 3339", orig); };
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, sec;
  // The length test comes first because the separators are then indexed directly.
  if (s.size() < 20 || !num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' ||
      !num(17, 2, sec)) {
    return bad();
  }
  // February is listed with 29 days; the leap test below refuses the 29th in other years.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 ||
      sec > 59) {
    return Errorf("parsing time \"{}\": field out of range", orig);
  }
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    size_t start = i;
    int64_t scale = kNanosPerSec;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are read but ignored, which truncates to whole nanoseconds. For ".5"
      // the scale drops to 100,000,000 and nanos becomes 500,000,000.
      if (i - start < 9) {
        scale /= 10;
        nanos += int64_t(s[i] - '0') * scale;
      }
      i++;
    }
    if (i == start) return bad();
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (int64_t(oh) * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  // The text gives local time, so the offset is subtracted: 12:00 at +02:00 is 10:00 UTC.
  int64_t secs = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
  return Time::Unix(secs, nanos);
}

namespace {
class SystemClockImpl : public Clock {
 public:
  Time Now() const override { return Time::FromSystem(std::chrono::system_clock::now()); }
};
}  // namespace

const Clock& SystemClock() {
  // Built on the first call, which C++ makes thread-safe, and shared by all callers until the
  // program exits.
  static const SystemClockImpl clock;
  return clock;
}

}  // namespace base
