/*
 * Checks the hash, random, comparison and Ed25519 helpers. Fixed vectors pin the digests and the
 * signature to exact bytes, and the rest compares the helpers with one another: streamed against
 * whole digests, a loaded signer against the one-shot call, and generated keys against keys
 * rebuilt from their seed.
 */
#include <gtest/gtest.h>

#include "base/crypto/ed25519.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"

namespace base::crypto {
namespace {

TEST(Hash, SHA256KnownAnswers) {
  EXPECT_EQ(HexEncode(SHA256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexEncode(SHA256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // FIPS 180-2, appendix C.1.
  EXPECT_EQ(HexEncode(SHA512("abc")),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(RandomBytes(16).size(), 16u);
  // Two independent draws of 16 bytes match with a chance of 1 in 2^128, so a match means the
  // generator repeats itself.
  EXPECT_NE(RandomBytes(16), RandomBytes(16));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "ab"));
}

// RFC 8032, section 7.1, test 2.
TEST(Hash, SHA256StreamMatchesTheWholeDigest) {
  std::string data;
  for (int i = 0; i < 100000; ++i) data += static_cast<char>(i * 7);
  SHA256Stream s;
  // Pieces of 333 bytes do not line up with SHA-256's 64-byte blocks, so the stream has to carry
  // partial blocks between writes. The last piece is shorter: 300 full ones make 99,900 bytes, and
  // substr clips the rest to 100.
  for (size_t at = 0; at < data.size(); at += 333) s.Write(std::string_view(data).substr(at, 333));
  EXPECT_EQ(s.Sum(), SHA256(data));
  SHA256Stream empty;
  EXPECT_EQ(empty.Sum(), SHA256(""));
}

TEST(Ed25519, RFC8032Vector) {
  auto seed = *HexDecode("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  auto key = *Ed25519KeyFromSeed(seed);
  EXPECT_EQ(HexEncode(Ed25519PublicOf(key)), "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  auto sig = *Ed25519Sign(key, "\x72");
  EXPECT_EQ(HexEncode(sig),
            "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
            "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
  EXPECT_TRUE(Ed25519Verify(Ed25519PublicOf(key), "\x72", sig));
  EXPECT_FALSE(Ed25519Verify(Ed25519PublicOf(key), "\x73", sig));
  // A public key one byte short must be refused as a failed verification.
  EXPECT_FALSE(Ed25519Verify(Ed25519PublicOf(key).substr(1), "\x72", sig));
  // A key loaded once signs the same, as often as asked.
  auto signer = Ed25519Signer::New(key);
  ASSERT_TRUE(signer);
  EXPECT_EQ(*signer->Sign("\x72"), sig);
  EXPECT_EQ(*signer->Sign("\x72"), sig);
  EXPECT_FALSE(Ed25519Signer::New(key.substr(1)));
  // Only the seed counts: a wrong public half does not change the signature.
  std::string wrongHalf = key;
  // The private key is the 32-byte seed followed by the 32-byte public key, so index 40 falls in
  // the public half.
  wrongHalf[40] ^= 1;
  EXPECT_EQ(*Ed25519Signer::New(wrongHalf)->Sign("\x72"), sig);
}

TEST(Ed25519, GeneratedKeysSignAndVerify) {
  auto key = Ed25519GenerateKey();
  ASSERT_EQ(key.size(), kEd25519PrivateKeySize);
  // The first 32 bytes are the seed, from which the whole key must come out again.
  EXPECT_EQ(*Ed25519KeyFromSeed(key.substr(0, 32)), key);
  auto sig = *Ed25519Sign(key, "message");
  EXPECT_TRUE(Ed25519Verify(Ed25519PublicOf(key), "message", sig));
  // The seed alone is not a full private key, so signing with it must fail.
  EXPECT_FALSE(Ed25519Sign(key.substr(0, 32), "message"));
}

}  // namespace
}  // namespace base::crypto
