// P-256 ECDH on raw keys: which scalars are keys, that both sides agree, and that points
// off the curve are refused before any multiplication.
#include <gtest/gtest.h>

#include "base/crypto/hash.h"
#include "base/crypto/p256.h"
#include "base/encoding.h"

namespace base::crypto {
namespace {

const std::string kP256Order = *HexDecode("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");

// Subtracts one from a big-endian number. A zero byte wraps to 0xff and the borrow moves on to the
// byte before it; the first nonzero byte ends the loop. For the order only the last byte changes,
// from 0x51 to 0x50.
std::string p256Minus1(std::string n) {
  for (size_t i = n.size(); i-- > 0;) {
    if (n[i]-- != 0) break;
  }
  return n;
}

// The cases sit on both sides of each limit: 0 and 1, n - 1 and n, 31 and 33 bytes. All ones lies
// above n, so a check for equality with n alone would not pass.
TEST(P256, ScalarsBelowTheOrderAreKeys) {
  struct Case {
    const char* name;
    std::string scalar;
    bool ok;
  } cases[] = {
      {"zero", std::string(32, '\0'), false},
      {"one", std::string(31, '\0') + "\x01", true},
      {"order", kP256Order, false},
      {"order - 1", p256Minus1(kP256Order), true},
      {"all ones", std::string(32, '\xff'), false},
      {"short", std::string(31, '\x01'), false},
      {"long", std::string(33, '\x01'), false},
  };
  for (const Case& c : cases) {
    auto pub = P256PublicOf(c.scalar);
    EXPECT_EQ(bool(pub), c.ok) << c.name;
    if (pub) {
      EXPECT_EQ(pub->size(), 65u) << c.name;
    }
  }
  // One times the base point is the generator itself.
  EXPECT_EQ(HexEncode(*P256PublicOf(std::string(31, '\0') + "\x01")),
            "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
            "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
}

TEST(P256, BothSidesAgreeAndPointsOffTheCurveAreRefused) {
  std::string a = P256GenerateScalar(), b = P256GenerateScalar();
  auto pa = P256ParsePublic(*P256PublicOf(a)), pb = P256ParsePublic(*P256PublicOf(b));
  ASSERT_TRUE(pa && pb);
  auto ab = P256ECDH(a, *pb), ba = P256ECDH(b, *pa);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
  EXPECT_EQ(ab->size(), 32u);

  std::string off = *P256PublicOf(a);
  // Flips the lowest bit of Y. For a given X only Y and p - Y are on the curve, so the changed
  // point is all but certainly off it.
  off[64] ^= 1;
  EXPECT_FALSE(P256ParsePublic(off));
  std::string compressed = *P256PublicOf(a);
  // The length stays 65, so it is the tag byte alone that gets this refused.
  compressed[0] = 0x02;
  EXPECT_FALSE(P256ParsePublic(compressed));
  EXPECT_FALSE(P256ParsePublic(P256PublicOf(a)->substr(0, 64)));
}

}  // namespace
}  // namespace base::crypto
