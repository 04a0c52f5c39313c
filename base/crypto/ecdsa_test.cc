/*
 * Checks SHA-384 against fixed digests, then ECPublicKey against signatures made by tee_evidence
 * keys. Genuine signatures must verify on both curves, while altered digests, altered numbers and
 * invalid points must be refused.
 */
#include "base/crypto/ecdsa.h"

#include <gtest/gtest.h>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "testing/tee_evidence/tee_evidence.h"

namespace base::crypto {
namespace {

TEST(SHA384, KnownAnswers) {
  EXPECT_EQ(HexEncode(SHA384("abc")),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
  EXPECT_EQ(HexEncode(SHA384("")),
            "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b");
}

TEST(ECDSA, VerifiesFixedWidthSignaturesOnBothCurves) {
  for (auto [key, curve] : {std::pair{tee_evidence::Key::P256(), ECCurve::P256}, std::pair{tee_evidence::Key::P384(), ECCurve::P384}}) {
    SCOPED_TRACE(std::string(ECCurveName(curve)));
    ECPublicKey pub = key.ecPublic();
    EXPECT_EQ(pub.curve(), curve);
    EXPECT_EQ(pub.x().size(), ECCoordinateSize(curve));
    std::string digest = curve == ECCurve::P256 ? SHA256("message") : SHA384("message");
    auto [r, s] = key.SignDigest(digest);
    EXPECT_TRUE(pub.Verify(digest, r, s));
    // Leading zero bytes do not change the numbers.
    EXPECT_TRUE(pub.Verify(digest, std::string(24, '\0') + r, s));
    std::string other = digest;
    // One flipped bit in the digest must be enough to fail.
    other[0] ^= 1;
    EXPECT_FALSE(pub.Verify(other, r, s));
    EXPECT_FALSE(pub.Verify(digest, s, r));
    EXPECT_FALSE(pub.Verify(digest, "\x01" + r, s));  // wider than the order
    // An empty r reads as zero, which lies outside the range 1 to order - 1.
    EXPECT_FALSE(pub.Verify(digest, "", s));
    // In the P-256 pass the curves already differ; the P-384 pass holds only if this call yields a
    // different key from the one in the loop.
    EXPECT_FALSE(tee_evidence::Key::P384().ecPublic() == pub);

    auto again = ECPublicKey::FromPoint(curve, pub.x(), pub.y());
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again == pub);
    EXPECT_TRUE(again->Verify(digest, r, s));
  }
}

TEST(ECDSA, PointImportRefusesWhatIsNotAPoint) {
  ECPublicKey pub = tee_evidence::Key::P384().ecPublic();
  std::string y = pub.y();
  // For a given x, only y and p - y lie on the curve, so a changed low bit leaves it.
  y.back() ^= 1;
  std::string p384prime(48, '\xff');  // above the field prime
  struct Case {
    const char* name;
    ECCurve curve;
    std::string x, y;
  };
  // The cases stop at different checks: the 47-byte x fails on length, while substr(16) cuts 48
  // bytes to the 32 that P-256 wants, so that point must fail later. The all-zero pair is in range
  // but does not satisfy the curve equation.
  const Case cases[] = {
      {"off the curve", ECCurve::P384, pub.x(), y},
      {"47-byte x", ECCurve::P384, pub.x().substr(1), pub.y()},
      {"P-384 point as P-256", ECCurve::P256, pub.x().substr(16), pub.y().substr(16)},
      {"outside the field", ECCurve::P384, p384prime, pub.y()},
      {"all zero", ECCurve::P384, std::string(48, '\0'), std::string(48, '\0')},
  };
  for (const Case& c : cases) EXPECT_FALSE(ECPublicKey::FromPoint(c.curve, c.x, c.y)) << c.name;
}

}  // namespace
}  // namespace base::crypto
