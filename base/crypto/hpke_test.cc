/*
 * Checks HPKE against a published RFC 9180 vector, then by round trips over the four KEM and AEAD
 * pairs, then by setups that must be refused. In the first two a sender is set up from the
 * recipient's public key, and its enc together with the private key gives the matching receiver.
 * Both contexts count messages, so the order of the Seal and Open calls is part of what is tested:
 * moving one changes the nonce it uses.
 */
#include <gtest/gtest.h>

#include "base/crypto/hpke.h"
#include "base/crypto/x25519.h"
#include "base/crypto/xwing.h"
#include "base/encoding.h"

namespace base::crypto {
namespace {

std::string hex(std::string_view h) { return *HexDecode(h); }

// RFC 9180, appendix A.1.1: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256, AES-128-GCM, base mode.
TEST(HPKE, RFC9180BaseVector) {
  HPKESuite suite{kHPKEKEMX25519, kHPKEKDFSHA256, kHPKEAEADAES128GCM};
  std::string info = hex("4f6465206f6e2061204772656369616e2055726e");
  std::string skE = hex("52c4a758a802cd8b936eceea314432798d5baf2d7e9235dc084ab1b9cfa2f736");
  std::string skR = hex("4612c550263fc8ad58375df3f557aac531d26850903e55a9f23f21d8534e8ac8");
  std::string pkR = *X25519PublicOf(skR);
  // Passing skE as the randomness fixes the ephemeral key, so enc and the ciphertext can be
  // compared byte for byte.
  auto s = HPKESetupBaseSender(suite, pkR, info, skE);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(HexEncode(s->enc), "37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431");
  std::string pt = hex("4265617574792069732074727574682c20747275746820626561757479");
  auto ct = s->context.Seal(hex("436f756e742d30"), pt);
  ASSERT_TRUE(ct);
  EXPECT_EQ(HexEncode(*ct),
            "f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a96d8770ac83d07bea87e13c512a");
  auto r = HPKESetupBaseReceiver(suite, s->enc, skR, info);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Open(hex("436f756e742d31"), *ct));  // a failed open keeps the counter
  // Works only because the counter is still 0; had it moved to 1, the nonce would no longer match
  // the ciphertext.
  EXPECT_EQ(*r->Open(hex("436f756e742d30"), *ct), pt);
  // The second context is a single zero byte, built through hex because a "\0" literal would
  // become an empty string and repeat the first case.
  struct Export {
    std::string context, want;
  } exports[] = {
      {"", "3853fe2b4035195a573ffc53856e77058e15d9ea064de3e59f4961d0095250ee"},
      {hex("00"), "2e8f0b54673c7029649d4eb9d5e33bf1872cf76d623ff164ac185da9e88c21a5"},
      {"TestContext", "e9e43065102c3836401bed8c3c3c75ae46be1639869391d62c61f1ec7af54931"},
  };
  for (const Export& e : exports) {
    EXPECT_EQ(HexEncode(*s->context.Export(e.context, 32)), e.want);
    EXPECT_EQ(HexEncode(*r->Export(e.context, 32)), e.want);
  }
}

TEST(HPKE, RoundTripsForEverySuite) {
  for (uint16_t kem : {kHPKEKEMX25519, kHPKEKEMXWing}) {
    for (uint16_t aead : {kHPKEAEADAES128GCM, kHPKEAEADAES256GCM}) {
      SCOPED_TRACE(testing::Message() << kem << "/" << aead);
      HPKESuite suite{kem, kHPKEKDFSHA256, aead};
      const HPKEKEM* k = HPKEKEMFor(kem);
      HPKEKeyPair kp = k->GenerateKeyPair();
      EXPECT_EQ(kp.publicKey.size(), k->publicKeySize());
      EXPECT_EQ(*k->PublicOf(kp.privateKey), kp.publicKey);
      auto s = HPKESetupBaseSender(suite, kp.publicKey, "info");
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(s->enc.size(), k->encSize());
      auto c0 = *s->context.Seal("a", "first");
      auto c1 = *s->context.Seal("a", "second");
      EXPECT_FALSE(s->context.Open("a", c0));
      auto r = HPKESetupBaseReceiver(suite, s->enc, kp.privateKey, "info");
      ASSERT_TRUE(r);
      EXPECT_FALSE(r->Open("a", c1));  // out of order
      EXPECT_EQ(*r->Open("a", c0), "first");
      EXPECT_EQ(*r->Open("a", c1), "second");
      EXPECT_FALSE(r->Seal("a", "x"));
      // 48 bytes need a second 32-byte HKDF block, so the expansion past the first one is compared
      // too.
      EXPECT_EQ(*r->Export("ctx", 48), *s->context.Export("ctx", 48));
      // 8161 bytes, one more than the 255 blocks of 32 that HKDF-SHA256 can give.
      EXPECT_FALSE(r->Export("ctx", 255 * 32 + 1));
      // Another info gives other keys.
      auto other = HPKESetupBaseReceiver(suite, s->enc, kp.privateKey, "other");
      // Setup succeeds under a different info; the mismatch shows only when opening or comparing
      // exports.
      ASSERT_TRUE(other);
      EXPECT_FALSE(other->Open("a", c0));
      EXPECT_NE(*other->Export("ctx", 16), *r->Export("ctx", 16));
    }
  }
}

TEST(HPKE, RefusesUnsupportedSuitesAndBadKeys) {
  HPKEKeyPair kp = HPKEKEMFor(kHPKEKEMX25519)->GenerateKeyPair();
  EXPECT_EQ(HPKEKEMFor(0x0021), nullptr);
  auto bad = HPKESetupBaseSender({0x0021, kHPKEKDFSHA256, kHPKEAEADAES128GCM}, kp.publicKey, "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "hpke: KEM 0x0021 is not supported");
  // Here and in the next call one identifier is unsupported and the rest is valid, so the refusal
  // has a single cause.
  EXPECT_FALSE(HPKESetupBaseSender({kHPKEKEMX25519, 0x0002, kHPKEAEADAES128GCM}, kp.publicKey, ""));
  EXPECT_FALSE(HPKESetupBaseSender({kHPKEKEMX25519, kHPKEKDFSHA256, 0x0003}, kp.publicKey, ""));
  EXPECT_FALSE(HPKESetupBaseSender({}, kp.publicKey.substr(1), ""));
  EXPECT_FALSE(HPKESetupBaseSender({}, std::string(32, '\0'), ""));  // small-order key
  EXPECT_FALSE(HPKESetupBaseReceiver({}, std::string(32, '\0'), kp.privateKey, ""));
  // Only the KEM is named; the KDF and AEAD keep their defaults. The X-Wing enc is 1088 + 32 =
  // 1120 bytes, so 1119 is one short.
  EXPECT_FALSE(HPKESetupBaseReceiver({kHPKEKEMXWing}, std::string(1119, 'x'), XWingGenerateKey(), ""));
}

}  // namespace
}  // namespace base::crypto
