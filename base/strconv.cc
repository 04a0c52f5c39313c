/*
 * Converts text to integers, floats and booleans, formats doubles, and quotes text for messages.
 * Quote walks its input through DecodeRune, and IsPrint decides which runes stay as they are.
 * ParseInt and ParseUint share parseMagnitude, which reports overflow through a flag apart from
 * its syntax errors, so each caller applies its own range rule. ParseFloat shares only the
 * underscore check with them, and failed parses quote the caller's whole text in the error. No
 * state is kept between calls.
 */
#include "base/strconv.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Both ends are inclusive.
struct Range {
  char32_t lo, hi;
};

// Code points that are not printable although assigned: the format characters (Cf), the
// separators other than U+0020 (Zs, Zl, Zp), private use (Co) and the non-characters.
constexpr Range kNotPrint[] = {
    {0x00A0, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C},
    {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x0890, 0x0891}, {0x08E2, 0x08E2},
    {0x1680, 0x1680}, {0x180E, 0x180E}, {0x2000, 0x200F}, {0x2028, 0x202F},
    {0x205F, 0x2064}, {0x2066, 0x206F}, {0x3000, 0x3000}, {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
};

// Writes exactly `digits` lowercase hex digits, highest first and zero-padded: 0x1F with 4 digits
// gives 001f.
void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

// Malformed input yields kRuneError with size 1, so a caller can step over one byte and go on;
// only empty input gives size 0.
DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b = [&](size_t i) { return uint8_t(s[i]); };
  uint8_t c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // Lead bytes C0 and C1 are left out because they could only encode values below 0x80, which must
  // take one byte.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {char32_t(c0 & 0x1F) << 6 | (b(1) & 0x3F), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kRuneError, 1};
    char32_t r = char32_t(c0 & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    // Rejects overlong forms and UTF-16 surrogates. E2 82 AC passes as U+20AC, while E0 80 80
    // would decode to 0 and is refused.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
    return {r, 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kRuneError, 1};
    char32_t r = char32_t(c0 & 0x07) << 18 | char32_t(b(1) & 0x3F) << 12 | char32_t(b(2) & 0x3F) << 6 |
                 (b(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return {kRuneError, 1};
    return {r, 4};
  }
  return {kRuneError, 1};
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF in every plane
  // The early return relies on kNotPrint being sorted and free of overlaps: U+2010 lies past
  // 2000-200F and before 2028, so the search ends there as printable. Unassigned code points
  // outside the table count as printable too.
  for (const Range& g : kNotPrint) {
    if (r < g.lo) return true;
    if (r <= g.hi) return false;
  }
  return true;
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    char32_t r = d.rune;
    // The size tells a bad byte from a properly encoded kRuneError. The raw byte is written as \x,
    // so a stray FF becomes \xff and nothing is lost.
    if (r == kRuneError && d.size == 1) {
      out += "\\x";
      appendHex(out, uint8_t(s[0]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += char(r);
    } else if (IsPrint(r)) {
      out.append(s.substr(0, size_t(d.size)));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    s.remove_prefix(size_t(d.size));
  }
  out += '"';
  return out;
}

namespace {

// Folds ASCII letters only as far as comparisons with letters need; other characters may change,
// but none of them turns into a letter.
char lower(char c) { return char(c | 0x20); }

Error syntaxError(std::string_view fn, std::string_view text) {
  return Wrapf(ErrSyntax, "strconv.{}: parsing {}: {}", fn, Quote(text), ErrSyntax.message());
}

Error rangeError(std::string_view fn, std::string_view text) {
  return Wrapf(ErrRange, "strconv.{}: parsing {}: {}", fn, Quote(text), ErrRange.message());
}

// Underscores may only stand between digits or between a base prefix and a digit.
bool underscoreOK(std::string_view s) {
  // `saw` is the class of the last character: ^ at the start, 0 for a digit or base prefix, _ for
  // an underscore, ! for anything else. Thus 0x_1f passes, while 1__2, 1_ and 1_.5 fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    if ((s[i] >= '0' && s[i] <= '9') || (hex && lower(s[i]) >= 'a' && lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The magnitude of an unsigned number with an optional base prefix; `overflow` is set when
// it does not fit in `bits`.
Result<uint64_t> parseMagnitude(std::string_view fn, std::string_view whole, std::string_view s, int bits,
                                bool& overflow) {
  overflow = false;
  if (s.empty()) return syntaxError(fn, whole);
  const std::string_view digits0 = s;
  int base = 10;
  // A bare leading zero means octal, so 0755 is 493 and 08 is a syntax error. A lone 0 leaves no
  // digits and yields 0. A prefix with nothing after it, such as 0x, also lands in the octal
  // branch, where its letter is refused as a digit.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Shifting a 64-bit value by 64 is undefined, hence the separate case.
  const uint64_t maxVal = bits >= 64 ? UINT64_MAX : (uint64_t(1) << bits) - 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    int d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = lower(c) - 'a' + 10;
    } else {
      return syntaxError(fn, whole);
    }
    if (d >= base) return syntaxError(fn, whole);
    // Scanning goes on after an overflow so that a bad character later in the text still gives a
    // syntax error, not a range error.
    if (overflow) continue;
    // Compares before multiplying, so n itself cannot wrap. With 8 bits, 256 reaches n = 25 and d
    // = 6; (255 - 6) / 10 is 24, so it overflows, while 255 fits.
    if (n > (maxVal - uint64_t(d)) / uint64_t(base)) {
      overflow = true;
      continue;
    }
    n = n * uint64_t(base) + uint64_t(d);
  }
  // Needs the text with its prefix, since an underscore may directly follow one.
  if (underscores && !underscoreOK(digits0)) return syntaxError(fn, whole);
  return n;
}

}  // namespace

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return syntaxError("ParseBool", s);
}

// Takes no sign: a leading + or - is a syntax error.
Result<uint64_t> ParseUint(std::string_view s, int bits) {
  bool overflow;
  auto n = parseMagnitude("ParseUint", s, s, bits, overflow);
  if (!n) return n.error();
  if (overflow) return rangeError("ParseUint", s);
  return *n;
}

Result<int64_t> ParseInt(std::string_view s, int bits) {
  std::string_view rest = s;
  bool neg = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    neg = rest[0] == '-';
    rest.remove_prefix(1);
  }
  bool overflow;
  // Parsed at full width, then held to `limit`, because the negative side reaches one further:
  // with 8 bits, -128 is accepted and 128 is not. `bits` must be 1 to 64 for the shift below.
  auto n = parseMagnitude("ParseInt", s, rest, 64, overflow);
  if (!n) return n.error();
  const uint64_t limit = uint64_t(1) << (bits - 1);  // |min|; max is one less
  if (overflow || (!neg && *n >= limit) || (neg && *n > limit)) return rangeError("ParseInt", s);
  // Negating as unsigned keeps the minimum, magnitude 2^63, clear of signed overflow.
  return neg ? int64_t(uint64_t(0) - *n) : int64_t(*n);
}

Result<double> ParseFloat(std::string_view s) {
  // strtod alone would skip leading blanks and accept "nan(...)".
  if (s.empty() || s.find_first_of(" \t\n\v\f\r()") != std::string_view::npos) return syntaxError("ParseFloat", s);
  // strtod knows no underscores and needs a terminated string, so it gets a copy without them.
  std::string text;
  text.reserve(s.size());
  bool underscores = false;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
    } else {
      text += c;
    }
  }
  if (underscores && !underscoreOK(s)) return syntaxError("ParseFloat", s);
  // strtod sets errno only on failure, so an old value must be cleared first.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return syntaxError("ParseFloat", s);
  // Only overflow is an error: 1e400 fails, 1e-400 comes back as zero, and a literal inf is
  // accepted because it leaves errno alone.
  if (errno == ERANGE && std::isinf(v)) return rangeError("ParseFloat", s);
  return v;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char sci[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double.
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view s(sci, size_t(r.ptr - sci));
  size_t e = s.find('e');
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  // The exponent picks the form: 123456 has exponent 5 and stays fixed, 1000000 becomes 1e+06,
  // 0.0001 stays fixed and 0.00001 becomes 1e-05.
  if (exp < -4 || exp >= 6) return std::string(s);
  char fixed[64];
  r = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed);
  return std::string(fixed, size_t(r.ptr - fixed));
}

}  // namespace base
