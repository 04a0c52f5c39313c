// Text taken out of HTML pages: character references turned back into the characters they
// stand for, by the HTML5 rules. Numeric references (&#39; &#x27;) and every named
// reference of the HTML5 table are decoded, the legacy names also without ";" (&amp,
// &copy); anything else stays as written.
//
//   base::DecodeHTMLEntities("Tom &amp; Jerry&#39;s");  // "Tom & Jerry's"
#pragma once

#include <string>
#include <string_view>

namespace base {

// Numeric references by the HTML5 rules (0, surrogates and values past U+10FFFF become
// U+FFFD, 0x80-0x9F are read as Windows-1252), named ones from the HTML5 table, the
// longest name that matches.
std::string DecodeHTMLEntities(std::string_view s);

}  // namespace base
