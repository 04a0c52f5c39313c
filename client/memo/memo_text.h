// Unicode text rules of the work memory: keywords and searches compare in simple lower case
// and blank texts are those of Unicode white space only, so that Chinese and English
// transcripts follow the same rules.
#pragma once

#include <string>
#include <string_view>

namespace client {

// Every code point mapped to its simple lower case; bytes that are not UTF-8 become U+FFFD.
std::string unicodeLower(std::string_view s);
// `s` without leading and trailing Unicode white space (U+3000 and U+00A0 included).
std::string_view unicodeTrim(std::string_view s);

}  // namespace client
