#include "base/strings.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ToValidUTF8Runs, OneMarkPerDamagedStretch) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"plain", "plain"},
           {"\xff\xfe\xfd", "\uFFFD"},
           {"a\xff" "b\xfe\xfe" "c", "a\uFFFDb\uFFFDc"},
           {"\xe2\x82", "\uFFFD"},                    // a character cut at its end
           {"\x82\xac tail", "\uFFFD tail"},          // and at its start
           {"\xe2\x82\xac\xe2\x82", "\u20AC\uFFFD"},  // valid, then cut
           {"\xed\xa0\x80", "\uFFFD"},                // a surrogate is one stretch of three bad bytes
       }) {
    EXPECT_EQ(ToValidUTF8Runs(c.in), c.want) << testing::PrintToString(c.in);
  }
  EXPECT_EQ(ToValidUTF8("\xff\xfe"), "\uFFFD\uFFFD") << "the byte form stays as it was";
}

}  // namespace
}  // namespace base
