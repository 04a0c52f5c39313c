/*
 * Runs DecodeHTMLEntities over a table of inputs and expected outputs, covering named, decimal and
 * hex references, replaced code points and text that must stay as written.
 */
#include "base/html_text.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(HTMLEntities, DecodesByTheHTML5Rules) {
  const std::pair<const char*, const char*> cases[] = {
      {"Tom &amp; Jerry&#39;s &quot;show&quot;", "Tom & Jerry's \"show\""},
      {"&#x4E2D;&#25991; &lt;b&gt;", "中文 <b>"},
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {"a&nbsp;b &mdash; c", "a\xC2\xA0" "b \xE2\x80\x94 c"},
      {"&amp &copy2026 &notit; &notin;", "& ©2026 ¬it; ∉"},  // legacy names need no ";"
      {"&#128; &#x9F; &#0; &#xD800; &#99999999999;", "€ Ÿ \uFFFD \uFFFD \uFFFD"},
      {"&#; &#x; &unknown; & alone fish &chips;", "&#; &#x; &unknown; & alone fish &chips;"},
      {"&NotNestedGreaterGreater; &nbsp;", "\u2aa2\u0338 \u00a0"},
  };
  // The input is printed on failure, as all cases share this line.
  for (const auto& [in, want] : cases) EXPECT_EQ(DecodeHTMLEntities(in), want) << in;
}

}  // namespace
}  // namespace base
