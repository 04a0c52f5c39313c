/*
 * Checks how references are parsed and resolved by comparing the results with fixed strings. The
 * first test resolves a table of references against one base and compares the text String()
 * writes, so parsing, resolving and writing are covered together. The second reads the parsed
 * parts one by one and then tries inputs that must give no value.
 */
#include "base/http/url.h"

#include <gtest/gtest.h>

namespace base::http {
namespace {

// RFC 3986 section 5.4: every normal and abnormal example against its base.
TEST(ResolveReference, GivesTheExamplesOfTheRFC) {
  // Against the base path /b/c/d;p the last segment is dropped first, so "../g" becomes /b/c/../g
  // and then /b/g. Surplus ".." segments stop at the root, and dots after "?" or "#" are left
  // alone.
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  auto base = ParseReference("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  for (const auto& [ref, want] : cases) {
    auto r = ParseReference(ref);
    // A reference that fails to parse ends the test here, before *r is read; a wrong result below
    // only marks the failure and goes on.
    ASSERT_TRUE(r) << ref;
    EXPECT_EQ(ResolveReference(*base, *r).String(), want) << ref;
  }
}

TEST(ParseReference, SplitsUserPortAndFragmentAndRefusesWhatNoURLHolds) {
  auto u = ParseReference("https://u:p@a.test:8443/x/y?q=1#top");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_TRUE(u->hasUserinfo());
  EXPECT_EQ(u->userinfo(), "u:p");
  EXPECT_EQ(u->hostport(), "a.test:8443");
  EXPECT_EQ(u->hostname(), "a.test");
  EXPECT_EQ(u->port(), "8443");
  EXPECT_EQ(u->path, "/x/y");
  EXPECT_EQ(u->query, "q=1");
  EXPECT_EQ(u->fragment, "top");
  auto v6 = ParseReference("http://[::1]:80/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->hostname(), "::1");
  // Without "//" after the scheme there is no authority, so the "@" here marks no userinfo.
  EXPECT_FALSE(ParseReference("mailto:a@b.test")->hasAuthority);
  // Each breaks one rule: a space in the host, a bad percent escape, a scheme starting with a
  // digit, a letter in the port, an unclosed bracket.
  for (const char* bad : {"http://a b/", "http://a/%zz", "1http://a/", "http://a:8x/", "http://[::1/"}) {
    EXPECT_FALSE(ParseReference(bad)) << bad;
  }
}

}  // namespace
}  // namespace base::http
