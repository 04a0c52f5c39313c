/*
 * Decodes text rune by rune and looks each non-ASCII one up by binary search, first in ranges that
 * map by offset, then among single characters that expand to a string. The tables must stay
 * sorted.
 */
#include "base/compat_fold.h"

#include <algorithm>

#include "base/strconv.h"

namespace base {

std::string FoldCompat(std::string_view text) {
  using namespace compatfold;
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const DecodedRune d = DecodeRune(text);
    const std::string_view raw = text.substr(0, size_t(d.size));
    text.remove_prefix(size_t(d.size));
    const char32_t r = d.rune;
    // A non-ASCII rune takes at least two bytes, so size 1 here means a byte that did not decode.
    if (r < 0x80 || d.size <= 1) {
      out += raw;
      continue;
    }
    const run* end = kRuns + kRunCount;
    // Only the run before the first one starting past r can hold r. If a run maps U+FF41 to 'a',
    // U+FF4D is at offset 12 and gives 'm'.
    const run* at = std::upper_bound(kRuns, end, r, [](char32_t v, const run& x) { return v < x.first; });
    if (at != kRuns && r <= (at - 1)->last) {
      out += char((at - 1)->to + (r - (at - 1)->first));
      continue;
    }
    const expansion* xend = kExpansions + kExpansionCount;
    const expansion* x =
        std::lower_bound(kExpansions, xend, r, [](const expansion& e, char32_t v) { return e.from < v; });
    if (x != xend && x->from == r) {
      out += x->to;
      continue;
    }
    out += raw;
  }
  return out;
}

bool HiddenOrSpace(char32_t r) {
  using namespace compatfold;
  // Tab and newline give false here.
  if (r < 0x80) return r == ' ';
  const span* end = kHidden + kHiddenCount;
  const span* at = std::upper_bound(kHidden, end, r, [](char32_t v, const span& s) { return v < s.first; });
  return at != kHidden && r <= (at - 1)->last;
}

}  // namespace base
