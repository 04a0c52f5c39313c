/*
 * Pins down the text and address rules with small literal inputs: tag removal and space folding,
 * which links pass, which addresses share a key, and how UTF-8 is counted and trimmed. The cases
 * need no fixtures and do not depend on each other.
 */
#include "garnock/node/search/page_text.h"

#include <gtest/gtest.h>

namespace garnock {
namespace {

TEST(PageText, TextOfDropsTagsAndFoldsWhiteSpace) {
  EXPECT_EQ(textOf("  <b>Fish</b> &amp;\n\t <i>chips</i>&nbsp;&#x3000;now "), "Fish & chips now");
  // The tag itself spans a line break and must still vanish whole, while the break in the text
  // becomes a space.
  EXPECT_EQ(textOf("<a\nhref='x'>multi\nline</a>"), "multi line");
  EXPECT_EQ(textOf("&lt;script&gt;"), "<script>");  // decoded after the tags are gone
}

TEST(PageText, OnlyWebAddressesPass) {
  struct tc {
    std::string in, out;
  } cases[] = {
      {"https://a.example/x?y=1&amp;z=2#frag", "https://a.example/x?y=1&z=2#frag"},
      {"HTTP://A.example:8080/a b", "http://A.example:8080/a%20b"},
      {"https://user@a.example/", "https://user@a.example/"},
      {"javascript:alert(1)", ""},
      {"JavaScript://x/%0aalert(1)", ""},
      {"ftp://a.example/", ""},
      {"/relative/path", ""},
      {"//a.example/x", ""},
      {"https://a.example/%zz", ""},
      {"https://a b.example/", ""},
      {"https://a.example:80x/", ""},
      {"https://a.example/\x01", ""},
      {"data:text/html,hi", ""},
  };
  // Rejected links are expected as an empty string; the input is printed to tell which row failed.
  for (const auto& c : cases) EXPECT_EQ(httpURL(c.in), c.out) << c.in;
}

TEST(PageText, NormalizedAddressesMergeOnlyWhatIsTheSamePage) {
  const std::string key = normURL("https://example.com/fish");
  EXPECT_EQ(key, "example.com/fish?");
  for (const char* same : {"https://www.example.com/fish", "https://EXAMPLE.com/fish", "https://example.com/fish///",
                           "http://example.com/fish", "https://example.com/fish#top", "https://example.com/f%69sh"}) {
    EXPECT_EQ(normURL(same), key) << same;
  }
  EXPECT_EQ(normURL("https://WWW.example.com/fish"), "www.example.com/fish?");  // tested before lower-casing
  EXPECT_NE(normURL("https://example.com/fish?a=1"), key);
  EXPECT_EQ(normURL("https://example.com:8443/"), "example.com:8443?");
  EXPECT_EQ(normURL("not a url"), "not a url");
}

TEST(PageText, CodePointsAndSpaces) {
  // Sequences of one, two, three and four bytes plus one invalid byte make five.
  EXPECT_EQ(codePoints("añ€😀\xff"), 5u);
  EXPECT_EQ(firstCodePoints("añ€😀", 3), "añ€");
  EXPECT_EQ(trimUnicodeSpace("\u00a0 x y\u3000\n"), "x y");
}

}  // namespace
}  // namespace garnock
