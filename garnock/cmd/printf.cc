/*
 * Expands a template in one pass from left to right. Plain characters are copied; at a percent
 * sign the flag, width and precision are read, the next operand is turned into text, and that text
 * is padded. Precision is applied before padding, so a cut text is still filled up to its width.
 * Printf builds the whole text first and writes it with a single fwrite.
 */
#include "garnock/cmd/printf.h"

#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "base/strconv.h"

namespace garnock {
namespace {

size_t runeCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(size_t(base::DecodeRune(s).size));
    ++n;
  }
  return n;
}

// The first `n` characters of `s`.
std::string_view firstRunes(std::string_view s, size_t n) {
  size_t at = 0;
  for (size_t i = 0; i < n && at < s.size(); ++i) at += size_t(base::DecodeRune(s.substr(at)).size);
  return s.substr(0, at);
}

// NaN and infinities ignore the precision. Without one, six decimals are printed, as in C.
std::string numberText(double d, std::optional<size_t> prec) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.{}f}", d, prec.value_or(6));
}

// The operand's type decides first, then the verb: 7 under %.2f gives "7.00", and a double under
// %d loses its fraction. For %q the cut comes before the quoting, so added escapes don't count
// towards the precision.
std::string operandText(char verb, const printfArg& a, std::optional<size_t> prec) {
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          if (verb == 'q') return base::Quote(prec ? firstRunes(x, *prec) : x);
          return std::string(prec ? firstRunes(x, *prec) : x);
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          if (verb == 'f') return numberText(double(x), prec);
          return fmt::format("{}", x);
        } else {
          if (verb == 'd') return fmt::format("{}", int64_t(x));
          return numberText(x, prec);
        }
      },
      a.v);
}

}  // namespace

std::string Sprintf(std::string_view format, std::initializer_list<printfArg> args) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < format.size();) {
    const char c = format[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    // Remembers the percent sign, so an unfinished or unknown verb can be copied out whole, flags
    // and digits included.
    const size_t start = i++;
    bool left = false;
    while (i < format.size() && format[i] == '-') {
      left = true;
      ++i;
    }
    size_t width = 0;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') width = width * 10 + size_t(format[i++] - '0');
    // Kept apart from zero: "%f" prints six decimals, but "%.f" has a precision of 0 and prints
    // none.
    std::optional<size_t> prec;
    if (i < format.size() && format[i] == '.') {
      ++i;
      prec = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') *prec = *prec * 10 + size_t(format[i++] - '0');
    }
    if (i >= format.size()) {
      out.append(format.substr(start));
      break;
    }
    const char verb = format[i++];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Leaves the operand unused, so the next known verb gets it.
    if (verb != 's' && verb != 'd' && verb != 'f' && verb != 'q') {
      out.append(format.substr(start, i - start));
      continue;
    }
    if (next == args.end()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    std::string text = operandText(verb, *next++, prec);
    // Counted in characters: "h\xc3\xa9llo" is 6 bytes but 5 characters, so a width of 8 adds 3
    // spaces.
    const size_t n = runeCount(text);
    const std::string pad = n < width ? std::string(width - n, ' ') : "";
    out += left ? text + pad : pad + text;
  }
  return out;
}

void Printf(std::FILE* out, std::string_view format, std::initializer_list<printfArg> args) {
  const std::string text = Sprintf(format, args);
  std::fwrite(text.data(), 1, text.size(), out);
}

void Printf(std::string_view format, std::initializer_list<printfArg> args) { Printf(stdout, format, args); }

}  // namespace garnock
