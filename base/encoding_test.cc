/*
 * Pins the exact text both encoders produce and the inputs the strict decoders must refuse, using
 * byte strings with zero and high bytes.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Encoding, HexRoundTripAndErrors) {
  EXPECT_EQ(HexEncode(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(*HexDecode("00ABff"), std::string("\x00\xab\xff", 3));
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

TEST(Encoding, Base64Table) {
  struct Case { std::string raw, std, url; };
  for (const Case& c : std::vector<Case>{
           {"", "", ""},
           {"f", "Zg==", "Zg"},
           {"fo", "Zm8=", "Zm8"},
           {"foo", "Zm9v", "Zm9v"},
           {"\xfb\xff", "+/8=", "-_8"},
       }) {
    EXPECT_EQ(Base64Encode(c.raw), c.std);
    EXPECT_EQ(*Base64Decode(c.std), c.raw);
    EXPECT_EQ(Base64URLEncode(c.raw), c.url);
    EXPECT_EQ(*Base64URLDecode(c.url), c.raw);
  }
  // "Zh==" has valid length and padding, but h is 33 (100001): its top two bits complete the byte
  // "f" and the leftover 0001 is not zero.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9v\n", "@@@@"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace base
