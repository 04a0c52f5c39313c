// Reading text the way a server that normalises it would: each character whose Unicode
// compatibility form (NFKC) is ASCII becomes that form, so the fullwidth "ｍ", the
// mathematical "𝐦" and the circled "ⓜ" all read "m", a no-break space reads " " and the
// fullwidth full stop "．" reads ".". Space separators and the characters that show
// nothing (zero-width spaces and joiners, the soft hyphen, direction marks, variation
// selectors) can be told apart, to be dropped where a comparison must not see them.
//
//   base::FoldCompat("ｍerge\xC2\xA0")   // "merge "
//   base::HiddenOrSpace(U'\u200B')        // true
//
// Characters whose form is not ASCII, and bytes that are not UTF-8, stay as they are: the
// fold is for comparing with ASCII names, not a whole normalisation.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

std::string FoldCompat(std::string_view text);

// A space separator (" " included) or a character that shows nothing.
bool HiddenOrSpace(char32_t r);

namespace compatfold {
struct run {
  char32_t first, last, to;  // first..last read to, to+1, ...
};
struct expansion {
  char32_t from;
  const char* to;
};
struct span {
  char32_t first, last;
};
extern const run kRuns[];
extern const size_t kRunCount;
extern const expansion kExpansions[];
extern const size_t kExpansionCount;
extern const span kHidden[];
extern const size_t kHiddenCount;
}  // namespace compatfold

}  // namespace base
