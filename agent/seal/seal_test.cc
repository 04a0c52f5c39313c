// Both envelope versions: what opens, what is refused and with which message, and the
// sizes the callers rely on.
#include <gtest/gtest.h>

#include "agent/seal/pqc_envelope.h"
#include "agent/seal/seal.h"
#include "base/encoding.h"

namespace agent {
namespace {

// 4 + 1 + 6 + 1 + 6 = 18 bytes; the explicit length keeps the embedded zero bytes.
const std::string kAAD = std::string("hive\0task-1\0result", 18);

TEST(Seal, FreshEnvelopesOpenOnlyWithTheirKeyAndContext) {
  auto key = NewSealKey();
  ASSERT_TRUE(key);
  auto a = Seal(key->Public(), "task key", kAAD), b = Seal(key->Public(), "task key", kAAD);
  ASSERT_TRUE(a && b);
  // The same text, key and associated data still give different envelopes, because the sender's
  // key and the nonce are fresh each time.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), kSealOverhead + 8);
  EXPECT_EQ(*key->Open(*a, kAAD), "task key");
  EXPECT_EQ(*key->Open(*b, kAAD), "task key");

  auto other = NewSealKey();
  std::string changed = *a;
  // Byte 80 lies in the ciphertext, which starts at 78. The sender's key stays valid, so the
  // refusal comes from the tag and has the same message as a wrong key or context.
  changed[80] ^= 1;
  for (auto r : {key->Open(*a, "hive"), other->Open(*a, kAAD), key->Open(changed, kAAD)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the envelope is not for this key, or was changed");
  }
}

TEST(Seal, EmptyTextAndTheEnvelopeBounds) {
  auto key = NewSealKey();
  auto empty = Seal(key->Public(), "", "");
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 94u);
  auto opened = key->Open(*empty, "");
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "");

  auto pq = GenerateHybridPQKey();
  std::string v2 = *SealPQ(pq->PublicBytes(), "x", "");
  // The first is one byte short of the smallest envelope. The second is long enough but starts
  // with 0x02, so it is the version test that refuses it.
  for (std::string_view bad : {std::string_view(*empty).substr(0, 93), std::string_view(v2)}) {
    auto r = key->Open(bad, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not a sealed envelope");
  }
  // The sender's key in the envelope is checked before any key exchange.
  std::string offCurve = *empty;
  // The sender's key fills bytes 1 to 65, so this flips the lowest bit of its Y coordinate and
  // takes the point off the curve.
  offCurve[65] ^= 1;
  auto r = key->Open(offCurve, "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("envelope key: ")) << r.error().message();
}

TEST(Seal, RecipientKeysAndNonces) {
  auto key = NewSealKey();
  std::string off = key->Public();
  off[64] ^= 1;
  auto r = Seal(off, "x", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("recipient key: ")) << r.error().message();

  // Eleven bytes, one less than the cipher's nonce. The size is tested before the keys are used.
  auto nonce = sealWith(key->Bytes(), std::string(11, '\0'), key->Public(), "x", "");
  ASSERT_FALSE(nonce);
  EXPECT_EQ(nonce.error().message(), "bad nonce size");
  // The same fresh key and nonce give the same envelope: everything else is derived.
  auto n1 = sealWith(key->Bytes(), std::string(12, 'n'), key->Public(), "x", "");
  auto n2 = sealWith(key->Bytes(), std::string(12, 'n'), key->Public(), "x", "");
  ASSERT_TRUE(n1 && n2);
  EXPECT_EQ(*n1, *n2);
  EXPECT_EQ(*key->Open(*n1, ""), "x");
}

TEST(Seal, PublicTextAndKeysRebuiltFromTheirBytes) {
  auto key = NewSealKey();
  const std::string text = key->PublicB64();
  // 65 bytes are 520 bits, which at 6 bits a character need 87 characters.
  EXPECT_EQ(text.size(), 87u);
  EXPECT_EQ(*ParseSealPublic(text), key->Public());
  // The first two fail in decoding, one for its padding and one for a character outside the URL
  // alphabet. The third decodes to 65 bytes with the uncompressed prefix, but its coordinates are
  // not on the curve. All three carry the same error prefix.
  for (const std::string& bad : {text + "=", base::Base64Encode(key->Public()).substr(0, 87) + "+",
                                 base::Base64URLEncode(std::string(65, '\x04'))}) {
    auto r = ParseSealPublic(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("public key: ")) << r.error().message();
  }

  auto env = Seal(key->Public(), "sealed to the first", kAAD);
  auto rebuilt = SealKeyFromBytes(key->Bytes());
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->Public(), key->Public());
  EXPECT_EQ(*rebuilt->Open(*env, kAAD), "sealed to the first");

  const std::string order = *base::HexDecode("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  // Valid scalars run from 1 to the order less one, so zero and the order itself are the nearest
  // values outside; the last case has the wrong length.
  for (const std::string& bad : {std::string(32, '\0'), order, std::string(31, '\x01')}) {
    EXPECT_FALSE(SealKeyFromBytes(bad));
  }
}

TEST(SealPQ, OpensAndRefuses) {
  auto key = GenerateHybridPQKey();
  ASSERT_TRUE(key);
  const std::string pub = key->PublicBytes();
  ASSERT_EQ(pub.size(), 1216u);
  auto empty = SealPQ(pub, "", kAAD);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 1149u);
  auto opened = key->OpenPQ(*empty, kAAD);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, "");
  auto audio = SealPQ(pub, "raw audio", kAAD);
  EXPECT_EQ(*key->OpenPQ(*audio, kAAD), "raw audio");
  EXPECT_NE(*audio, *SealPQ(pub, "raw audio", kAAD));

  auto shortKey = SealPQ(pub.substr(0, 1215), "x", "");
  ASSERT_FALSE(shortKey);
  EXPECT_EQ(shortKey.error().message(), "invalid hybrid public key size 1215 (want 1216)");
  // An encapsulation key with a coefficient not below q.
  std::string badKEM = pub;
  // The encapsulation key starts at byte 32 and packs its coefficients in 12 bits each, so these
  // two bytes make the first one 4095, above the limit of q = 3329.
  badKEM[32] = '\xff';
  badKEM[33] = '\xff';
  auto r = SealPQ(badKEM, "x", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("parse recipient ml-kem-768 pub: ")) << r.error().message();

  // The associated data is wrong here as well, but the length is checked first and decides the
  // message.
  auto tooShort = key->OpenPQ(empty->substr(0, 1148), "");
  ASSERT_FALSE(tooShort);
  EXPECT_EQ(tooShort.error().message(), "hybrid pqc envelope too short");
  std::string v1 = *empty;
  v1[0] = 0x01;
  auto version = key->OpenPQ(v1, kAAD);
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().message(), "unsupported pqc envelope version 0x01");

  // One changed byte of the X25519 key, of the ML-KEM ciphertext, of the sealed text, or
  // other associated data or another key: nothing opens.
  auto other = GenerateHybridPQKey();
  EXPECT_FALSE(other->OpenPQ(*audio, kAAD));
  EXPECT_FALSE(key->OpenPQ(*audio, "tembra-memo-audio"));
  // Byte 5 is in the X25519 key (1 to 32), 533 in the ML-KEM ciphertext (33 to 1120), and 1140 in
  // the nine encrypted bytes that start at 1133.
  for (size_t at : {size_t(5), size_t(33 + 500), size_t(1140)}) {
    std::string changed = *audio;
    changed[at] ^= 0x10;
    auto c = key->OpenPQ(changed, kAAD);
    EXPECT_FALSE(c) << at;
  }
}

}  // namespace
}  // namespace agent
