#include "base/html_text.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(HTMLEntities, Decodes) {
  const std::pair<const char*, const char*> cases[] = {
      {"Tom &amp; Jerry&#39;s &quot;show&quot;", "Tom & Jerry's \"show\""},
      {"&#x4E2D;&#25991; &lt;b&gt;", "中文 <b>"},
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {"fish &chips; &amp", "fish &chips; &amp"},
      {"&#0; &#xD800; &#x110000; &#12a;", "&#0; &#xD800; &#x110000; &#12a;"},
      {"a&nbsp;b &mdash; c", "a\xC2\xA0" "b \xE2\x80\x94 c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(DecodeHTMLEntities(in), want) << in;
}

}  // namespace
}  // namespace base
