// Text taken out of HTML pages: character references turned back into the characters they
// stand for. Numeric references (&#39; &#x27;) and the named references in common use are
// decoded; anything else, including a reference to no valid character, stays as written.
//
//   base::DecodeHTMLEntities("Tom &amp; Jerry&#39;s");  // "Tom & Jerry's"
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string DecodeHTMLEntities(std::string_view s);

}  // namespace base
