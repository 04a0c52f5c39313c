#include "base/compat_fold.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(FoldCompat, ReadsCompatibilityFormsThatAreASCII) {
  struct Row {
    std::string in, out;
  };
  for (const Row& r : std::vector<Row>{
           {"merge", "merge"},
           {"\xEF\xBD\x8D" "erge", "merge"},                        // fullwidth m
           {"\xEF\xBC\xAD\xEF\xBC\xA5RGE", "MERGE"},                // fullwidth capitals
           {"merge\xEF\xBC\x8E", "merge."},                         // fullwidth full stop
           {"merge\xEF\xB9\x92json", "merge.json"},                 // small full stop
           {"merge\xC2\xA0", "merge "},                             // no-break space
           {"\xF0\x9D\x90\xA6" "erge", "merge"},                    // mathematical bold m
           {"\xE2\x93\x9C" "erge", "merge"},                        // circled m
           {"\xE2\x84\xAF", "e"},                                   // script e
           {"\xEF\xAC\x81le", "file"},                              // the fi ligature
           {"\xE3\x8E\x8F", "kg"},                                  // the square kg
           {"\xE2\x80\x8B", "\xE2\x80\x8B"},                        // zero width space: no form
           {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},              // é is not ASCII in any form
           {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},
           {"a\xFF\xEF\xBD", "a\xFF\xEF\xBD"},                      // not UTF-8: kept byte for byte
           {"", ""},
       }) {
    EXPECT_EQ(FoldCompat(r.in), r.out) << r.in;
  }
}

TEST(HiddenOrSpace, SpacesAndWhatShowsNothing) {
  for (char32_t r : {U' ', U'\u00A0', U'\u00AD', U'\u034F', U'\u1680', U'\u2003', U'\u200B', U'\u200C', U'\u200D',
                     U'\u200E', U'\u202E', U'\u2060', U'\u3000', U'\u3164', U'\uFE0F', U'\uFEFF', U'\U000E0041',
                     U'\U000E0100'}) {
    EXPECT_TRUE(HiddenOrSpace(r)) << uint32_t(r);
  }
  for (char32_t r : {U'a', U'.', U'\t', U'\u00E9', U'\u4E2D', U'\uFF0E', U'\U0001F600'}) {
    EXPECT_FALSE(HiddenOrSpace(r)) << uint32_t(r);
  }
}

}  // namespace
}  // namespace base
