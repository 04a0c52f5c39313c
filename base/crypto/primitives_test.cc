/*
 * Checks the hash, key derivation, AEAD and key agreement wrappers against fixed vectors, and then
 * against inputs they must refuse. Vectors are written in hex: hex() turns the inputs into raw
 * bytes, and HexEncode turns results back into text that can be compared. The tests share no
 * state, so each can run alone.
 */
#include <gtest/gtest.h>

#include "base/crypto/aes_gcm.h"
#include "base/crypto/hkdf.h"
#include "base/crypto/sha3.h"
#include "base/crypto/x25519.h"
#include "base/encoding.h"

namespace base::crypto {
namespace {

// Dereferences the decode result unchecked, so it is only for well-formed literals.
std::string hex(std::string_view h) { return *HexDecode(h); }

TEST(SHA3, KnownAnswersAndParts) {
  EXPECT_EQ(HexEncode(SHA3_256({})), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  EXPECT_EQ(HexEncode(SHAKE128({""}, 32)), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
  EXPECT_EQ(HexEncode(SHAKE256({""}, 32)), "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f");
  // Part boundaries leave no trace in the digest: nothing is hashed between "ab" and "c".
  EXPECT_EQ(SHA3_512({"ab", "c"}), SHA3_512({"abc"}));
  // SHAKE256 squeezes 136 bytes at a time, so 1000 bytes take eight blocks; the first 64 must not
  // depend on that.
  EXPECT_EQ(SHAKE256({"x"}, 1000).substr(0, 64), SHAKE256({"x"}, 64));
}

// RFC 5869, test case 1.
TEST(HKDF, RFC5869Vector) {
  std::string prk = HKDFExtract(hex("000102030405060708090a0b0c"), std::string(22, '\x0b'));
  EXPECT_EQ(HexEncode(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  EXPECT_EQ(HexEncode(*HKDFExpand(prk, hex("f0f1f2f3f4f5f6f7f8f9"), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // HMAC pads a short key with zeros, so an empty salt and one of 32 zero bytes are the same key.
  EXPECT_EQ(HKDFExtract("", "ikm"), HKDFExtract(std::string(32, '\0'), "ikm"));
  // HKDF numbers its 32-byte blocks with one byte, starting at 1, so 255 * 32 = 8160 bytes is the
  // longest output and 8161 must fail.
  EXPECT_TRUE(HKDFExpand(prk, "", 255 * 32));
  EXPECT_FALSE(HKDFExpand(prk, "", 255 * 32 + 1));
}

// The published GCM test cases 1, 2, 13 and 14 (zero keys and nonces).
TEST(AESGCM, KnownAnswersAndTampering) {
  struct Case {
    size_t keySize;
    std::string plaintext, want;
  } cases[] = {
      {16, "", "58e2fccefa7e3061367f1d57a4e7455a"},
      {16, std::string(16, '\0'), "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
      {32, "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {32, std::string(16, '\0'), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
  };
  std::string nonce(12, '\0');
  for (const Case& c : cases) {
    auto aead = AESGCM::New(std::string(c.keySize, '\0'));
    ASSERT_TRUE(aead);
    // Seal appends to what the string already holds, so the sealed message starts at offset 6,
    // after "prefix".
    std::string out = "prefix";
    ASSERT_TRUE(aead->Seal(nonce, "", c.plaintext, out));
    // The expected value is the ciphertext followed by the 16-byte tag; with an empty plaintext it
    // is the tag alone, 32 hex digits.
    EXPECT_EQ(HexEncode(out.substr(6)), c.want);
    EXPECT_EQ(*aead->Open(nonce, "", out.substr(6)), c.plaintext);
    std::string bad = out.substr(6);
    // The last byte belongs to the tag, so this works for the empty plaintext too.
    bad[bad.size() - 1] ^= 1;
    EXPECT_FALSE(aead->Open(nonce, "", bad));
    EXPECT_FALSE(aead->Open(nonce, "aad", out.substr(6)));
  }
  // The instance is keyed once and serves many messages in either direction.
  auto aead = AESGCM::New(std::string(16, 'k'));
  std::string a, b;
  ASSERT_TRUE(aead->Seal(nonce, "x", "first", a));
  // A second nonce, because GCM must not use one twice under the same key. Opening b before a
  // shows that no message order is kept.
  ASSERT_TRUE(aead->Seal(std::string(11, '\0') + "\x01", "x", "second", b));
  EXPECT_EQ(*aead->Open(std::string(11, '\0') + "\x01", "x", b), "second");
  EXPECT_EQ(*aead->Open(nonce, "x", a), "first");
  EXPECT_FALSE(AESGCM::New(std::string(24, 'k')));
  // Five bytes cannot even hold the 16-byte tag.
  EXPECT_FALSE(aead->Open(nonce, "", "short"));
}

// RFC 7748, section 6.1.
TEST(X25519, RFC7748Vector) {
  std::string a = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  std::string b = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(HexEncode(*X25519PublicOf(a)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(HexEncode(*X25519PublicOf(b)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  EXPECT_EQ(HexEncode(*X25519(a, *X25519PublicOf(b))),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // A point of small order gives the all-zero secret, which is refused.
  EXPECT_FALSE(X25519(a, std::string(32, '\0')));
  EXPECT_FALSE(X25519(a, "short"));
}

}  // namespace
}  // namespace base::crypto
