/*
 * Steps through the arguments two at a time from index 1, so words sit at odd indexes and values
 * at even ones. Integer text goes through one saturating parser, which both public readers call
 * with their own type's limits.
 */
#include "speech/options.h"

#include <limits>

namespace speech {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Saturates at [min, max] instead of wrapping, so an oversized port or limit stays huge
// rather than turning into a small, valid-looking number.
int64_t lenient(std::string_view text, int64_t min, int64_t max) {
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // The magnitude never needs to pass |min|, which fits an unsigned 64-bit count.
  const uint64_t cap = negative ? uint64_t(-(min + 1)) + 1 : uint64_t(max);
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t digit = uint64_t(text[i] - '0');
    // Compares without computing value * 10 + digit, which could wrap. With cap 2147483647 and
    // value 214748364, digit 7 still fits, but digit 8 gives a bound of 214748363 and saturates.
    if (value > (cap - digit) / 10) {
      value = cap;
      break;
    }
    value = value * 10 + digit;
  }
  if (!negative) return int64_t(value);
  // At the cap, min is returned directly, because its magnitude has no positive int64_t to negate.
  return value == cap ? min : -int64_t(value);
}

}  // namespace

bool AsksForHelp(const std::vector<std::string>& args) {
  // Only word positions count: in "--model-dir -h" the "-h" is a value, not a call for help.
  for (size_t i = 1; i < args.size(); i += 2) {
    if (args[i] == "-h" || args[i] == "-help" || args[i] == "--help") return true;
  }
  return false;
}

bool AsksForVersion(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); i += 2) {
    if (args[i] == "-version" || args[i] == "--version") return true;
  }
  return false;
}

bool ReadOptionPairs(const std::vector<std::string>& args, std::span<const OptionWord> words) {
  if (args.size() < 2 || args.size() % 2 == 0) return false;
  for (size_t i = 1; i + 1 < args.size(); i += 2) {
    const OptionWord* found = nullptr;
    for (const OptionWord& w : words) {
      if (w.word == args[i]) found = &w;
    }
    if (found == nullptr) return false;
    // Setters run as pairs are read, so earlier ones have already taken effect when a later
    // unknown word returns false.
    found->set(args[i + 1]);
  }
  return true;
}

int32_t LenientInt32(std::string_view text) {
  return int32_t(lenient(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

int64_t LenientInt64(std::string_view text) {
  return lenient(text, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
}

}  // namespace speech
