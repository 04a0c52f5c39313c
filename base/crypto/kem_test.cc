/*
 * Tests ML-KEM-768 and X-Wing in two ways. Recorded answers from a JSON file drive the
 * deterministic calls, which are given their seed or message, so outputs can be compared exactly.
 * Fresh random keys then exercise round trips, input lengths and malformed input. Both KEMs are
 * held to the same rule: a ciphertext of the wrong length is an error, while an altered one of the
 * right length still yields a secret, only a different one.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/crypto/mlkem768.h"
#include "base/crypto/sha3.h"
#include "base/crypto/xwing.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"

namespace base::crypto {
namespace {

std::string hex(const nlohmann::ordered_json& j) { return *HexDecode(j.get<std::string>()); }
// Lets the answer file hold 32-byte digests in place of the long keys and ciphertexts.
std::string sha3hex(std::string_view b) { return HexEncode(SHA3_256({b})); }

// Known answers of @noble/post-quantum, made by testdata/make_kem_kat.mjs.
nlohmann::ordered_json kat() {
  auto text = fs::ReadFile(std::string(CRYPTO_TESTDATA) + "/kem_kat.json");
  EXPECT_TRUE(text) << text.error().message();
  return *json::Parse(*text);
}

// ct is taken by value, so the caller's ciphertext stays intact; at must lie inside it.
std::string flipped(std::string ct, size_t at) {
  ct[at] ^= 1;
  return ct;
}

TEST(MLKEM768, KnownAnswersOfAnIndependentImplementation) {
  auto cases = kat()["mlkem768"];
  // Pins the count, as a loop over an empty list would pass without checking anything.
  ASSERT_EQ(cases.size(), 8u);
  for (const auto& c : cases) {
    auto keys = MLKEM768KeyFromSeed(hex(c["seed"]));
    ASSERT_TRUE(keys);
    EXPECT_EQ(sha3hex(keys->encapsulationKey), c["ek_sha3"].get<std::string>());
    EXPECT_EQ(sha3hex(keys->decapsulationKey), c["dk_sha3"].get<std::string>());
    auto sent = MLKEM768EncapsulateWith(keys->encapsulationKey, hex(c["m"]));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sha3hex(sent->ciphertext), c["ct_sha3"].get<std::string>());
    EXPECT_EQ(HexEncode(sent->sharedSecret), c["ss"].get<std::string>());
    EXPECT_EQ(*MLKEM768Decapsulate(keys->decapsulationKey, sent->ciphertext), sent->sharedSecret);
    // A changed ciphertext yields the implicit-rejection secret, not an error.
    auto rejected = MLKEM768Decapsulate(keys->decapsulationKey, flipped(sent->ciphertext, c["flip_at"].get<size_t>()));
    ASSERT_TRUE(rejected);
    // The rejection secret is SHAKE256 over z and the changed ciphertext, and z is the second half
    // of the seed, so a fixed value can be expected.
    EXPECT_EQ(HexEncode(*rejected), c["ss_flipped"].get<std::string>());
  }
}

TEST(MLKEM768, RandomKeysAndInputChecks) {
  MLKEM768Keys keys = MLKEM768GenerateKey();
  ASSERT_EQ(keys.encapsulationKey.size(), kMLKEM768EncapsulationKeySize);
  ASSERT_EQ(keys.decapsulationKey.size(), kMLKEM768DecapsulationKeySize);
  auto a = MLKEM768Encapsulate(keys.encapsulationKey);
  auto b = MLKEM768Encapsulate(keys.encapsulationKey);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->sharedSecret, b->sharedSecret);
  EXPECT_EQ(*MLKEM768Decapsulate(keys.decapsulationKey, a->ciphertext), a->sharedSecret);

  // A coefficient of 4095 is not below q: the encapsulation key check refuses it.
  std::string bad = keys.encapsulationKey;
  // Coefficients take 12 bits, low bits first: the first is byte 0 plus the low half of byte 1, so
  // 0xff and 0x0f give 0xfff = 4095. The high half of byte 1 belongs to the second coefficient and
  // is kept.
  bad[0] = '\xff';
  bad[1] = char(bad[1] | 0x0f);
  auto r = MLKEM768Encapsulate(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ml-kem-768: encapsulation key not valid");
  EXPECT_FALSE(MLKEM768Encapsulate(keys.encapsulationKey.substr(1)));
  EXPECT_FALSE(MLKEM768EncapsulateWith(keys.encapsulationKey, std::string(31, 'm')));
  EXPECT_FALSE(MLKEM768KeyFromSeed(std::string(63, 's')));
  // The decapsulation key carries the hash of its encapsulation key, which is checked.
  std::string dk = keys.decapsulationKey;
  // The key holds 1152 bytes of dk_PKE, 1184 of encapsulation key, then the hash and z, so offset
  // 2336 is the first byte of the hash.
  dk[1152 + 1184] ^= 1;
  EXPECT_FALSE(MLKEM768Decapsulate(dk, a->ciphertext));
  EXPECT_FALSE(MLKEM768Decapsulate(keys.decapsulationKey, a->ciphertext.substr(1)));
}

TEST(XWing, KnownAnswersOfAnIndependentImplementation) {
  auto cases = kat()["xwing"];
  ASSERT_EQ(cases.size(), 4u);
  for (const auto& c : cases) {
    std::string sk = hex(c["sk"]);
    auto pk = XWingPublicOf(sk);
    ASSERT_TRUE(pk);
    EXPECT_EQ(sha3hex(*pk), c["pk_sha3"].get<std::string>());
    // eseed replaces the random draw, which makes the ciphertext and the secret repeatable.
    auto sent = XWingEncapsulateWith(*pk, hex(c["eseed"]));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sha3hex(sent->ciphertext), c["ct_sha3"].get<std::string>());
    EXPECT_EQ(HexEncode(sent->sharedSecret), c["ss"].get<std::string>());
    EXPECT_EQ(*XWingDecapsulate(sk, sent->ciphertext), sent->sharedSecret);
    EXPECT_EQ(HexEncode(*XWingDecapsulate(sk, flipped(sent->ciphertext, c["flip_at"].get<size_t>()))), c["ss_flipped"].get<std::string>());
  }
}

TEST(XWing, RandomKeysAndLengths) {
  std::string sk = XWingGenerateKey();
  auto pk = XWingPublicOf(sk);
  ASSERT_TRUE(pk);
  ASSERT_EQ(pk->size(), kXWingPublicKeySize);
  auto sent = XWingEncapsulate(*pk);
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->ciphertext.size(), kXWingCiphertextSize);
  EXPECT_EQ(*XWingDecapsulate(sk, sent->ciphertext), sent->sharedSecret);
  // An X25519 share of small order does not make decapsulation fail; the secret then
  // rests on ML-KEM alone.
  std::string zeroShare = sent->ciphertext.substr(0, kMLKEM768CiphertextSize) + std::string(32, '\0');
  // The first 1088 bytes, the ML-KEM part, are unchanged and the total length stays right, so only
  // the X25519 share differs. DHKEM, by contrast, must refuse such a share.
  EXPECT_TRUE(XWingDecapsulate(sk, zeroShare));
  EXPECT_FALSE(XWingDecapsulate(sk, sent->ciphertext.substr(1)));
  EXPECT_FALSE(XWingDecapsulate(sk.substr(1), sent->ciphertext));
  EXPECT_FALSE(XWingEncapsulate(pk->substr(1)));
}

}  // namespace
}  // namespace base::crypto
