/*
 * Checks the field arithmetic against known products and its own inverses, then sharing in both
 * directions. Random secrets must come back from a quorum of shares, while bad parameters and bad
 * share texts must be refused with an exact message.
 */
#include "pki/shamir.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/crypto/hash.h"
#include "base/encoding.h"

namespace pki {
namespace {

TEST(GF256, MultiplicationAndInverse) {
  EXPECT_EQ(gmul(0x57, 0x83), 0xc1);  // the worked example of the AES field
  EXPECT_EQ(gmul(0x57, 0x13), 0xfe);
  for (int a = 1; a < 256; a++) EXPECT_EQ(gmul(uint8_t(a), ginv(uint8_t(a))), 1) << a;
  EXPECT_EQ(ginv(0), 0);
}

TEST(Shamir, AnyThresholdOfSharesRebuildsTheSecret) {
  std::string secret = base::crypto::RandomBytes(32);
  auto shares = Split(secret, 5, 3);
  ASSERT_TRUE(shares) << shares.error().message();
  ASSERT_EQ(shares->size(), 5u);
  for (int j = 0; j < 5; j++) {
    const std::string& s = (*shares)[size_t(j)];
    // Index and dash take two characters, then each of the 32 bytes takes two hex digits.
    ASSERT_EQ(s.size(), 2u + 64) << s;
    EXPECT_EQ(s.substr(0, 2), std::to_string(j + 1) + "-");
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef", 2), std::string::npos) << s;
  }
  // Every 3 of the 5, in every order, and all 5 together.
  std::vector<int> pick = {0, 0, 1, 1, 1};
  // The flags start sorted, so next_permutation visits all 10 ways to choose three of five before
  // it returns false.
  do {
    std::vector<std::string> some;
    for (int j = 0; j < 5; j++) {
      if (pick[size_t(j)]) some.push_back((*shares)[size_t(j)]);
    }
    // Indices now fall instead of rise; the result must not depend on the order.
    std::reverse(some.begin(), some.end());
    auto got = Combine(some);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, secret);
  } while (std::next_permutation(pick.begin(), pick.end()));
  EXPECT_EQ(*Combine(*shares), secret);
  EXPECT_EQ(*Combine({"  " + (*shares)[1] + "\n", (*shares)[3], (*shares)[4]}), secret) << "white space around";

  // Two of a threshold of three give bytes, just not the secret.
  auto two = Combine({(*shares)[0], (*shares)[1]});
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 32u);
  // A byte comes out right only if its highest coefficient happened to be 0, one chance in 256, so
  // 32 matches in a row are not to be expected.
  EXPECT_NE(*two, secret);

  auto wide = Split("k", 255, 2);
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->back().substr(0, 4), "255-");
  // Positions 254 and 100 are the shares numbered 255, the largest index allowed, and 101.
  EXPECT_EQ(*Combine({(*wide)[254], (*wide)[100]}), "k");
}

TEST(Shamir, Refusals) {
  for (auto [n, k] : std::vector<std::pair<int, int>>{{5, 1}, {3, 4}, {256, 3}, {0, 0}}) {
    auto r = Split("secret", n, k);
    ASSERT_FALSE(r) << n << "/" << k;
    EXPECT_EQ(r.error().message(), "need 2 <= threshold <= shares <= 255");
  }
  auto shares = *Split("0123", 3, 2);
  EXPECT_EQ(Combine({shares[0]}).error().message(), "need at least 2 shares");
  EXPECT_EQ(Combine({shares[0], shares[0]}).error().message(), "duplicate share");
  EXPECT_EQ(Combine({shares[1], " " + shares[1]}).error().message(), "duplicate share");
  // In turn: no dash, index 0, index 256, a letter as index, an odd number of hex digits, a
  // non-hex digit, three bytes where the others have four, and an empty index. Each follows two
  // good shares, hence "share 3".
  for (const std::string& bad : {std::string("1a2b3c4d"), std::string("0-a1b2c3d4"), std::string("256-a1b2c3d4"),
                                 std::string("x-a1b2c3d4"), std::string("3-a1b2c3d"), std::string("3-a1b2c3zz"),
                                 std::string("3-a1b2c3"), std::string("-a1b2c3d4")}) {
    auto r = Combine({shares[0], shares[1], bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "share 3 is malformed") << bad;
  }
  EXPECT_EQ(Combine({"zz", shares[0]}).error().message(), "share 1 is malformed") << "the position, not the index";
}

}  // namespace
}  // namespace pki
