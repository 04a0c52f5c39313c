/*
 * ASCII text helpers and int64 arithmetic that clamps at the limits of the type. nameTokens
 * returns views into the caller's text, so that text must outlive the tokens.
 */
#include "fit/text.h"

#include <cmath>
#include <limits>

#include "base/strings.h"


namespace fit {

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string_view trimSpace(std::string_view s) { return base::TrimSpace(s); }

std::vector<std::string_view> nameTokens(std::string_view lower) {
  std::vector<std::string_view> tokens;
  size_t i = 0;
  while (i < lower.size()) {
    if (!isLowerAlnum(lower[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < lower.size() && isLowerAlnum(lower[i])) ++i;
    tokens.push_back(lower.substr(start, i - start));
  }
  return tokens;
}

// An empty piece is found in every text, and an empty list of pieces gives false.
bool containsAny(std::string_view s, const std::vector<std::string_view>& pieces) {
  for (std::string_view p : pieces) {
    if (s.find(p) != std::string_view::npos) return true;
  }
  return false;
}

int64_t truncToInt64(double v) {
  // NaN fails both range checks below and would reach the cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  // 2^63 is exactly representable; every double below it converts without overflow.
  if (v >= 9223372036854775808.0) return kMax;
  // -2^63 itself fits, so the comparison is strict.
  if (v < -9223372036854775808.0) return kMin;
  return static_cast<int64_t>(v);
}

int64_t satAdd(int64_t a, int64_t b) {
  int64_t r;
  // A sum overflows only when both operands have the same sign, so the sign of b names the limit.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
  return r;
}

int64_t satSub(int64_t a, int64_t b) {
  int64_t r;
  // Subtracting a negative b can only overflow upwards: 0 - kMin gives kMax.
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : kMin;
  return r;
}

int64_t satMul(int64_t a, int64_t b) {
  int64_t r;
  // An overflowing product has no zero operand, so equal signs mean kMax: kMin * -1 gives kMax.
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) == (b < 0) ? kMax : kMin;
  return r;
}

}  // namespace fit
