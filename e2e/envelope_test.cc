/*
 * Checks the sealed request from both ends: the shared labels and derived texts, the keys, the
 * envelope's JSON form, and the opening of what SealForTest sealed. The opening tests follow one
 * path: generate a key, seal to its public half, then give the envelope to the private half
 * together with the model and path it is opened for.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "e2e/keys.h"
#include "e2e/labels.h"
#include "e2e/test_sender.h"

namespace e2e {
namespace {


constexpr std::string_view kModel = "qwen3-8b";
constexpr std::string_view kPath = "/v1/chat/completions";

// Compares the labels compiled into the program with the shared JSON file, then pins the derived
// texts byte for byte, since a changed label would break every peer that still uses the old one.
TEST(Labels, TheBuildCarriesTheSharedFileAndItsForms) {
  auto text = base::fs::ReadFile(E2E_LABELS_FILE);
  ASSERT_TRUE(text);
  auto j = *base::json::Parse(*text);
  EXPECT_EQ(j["info"], std::string(kInfoLabel));
  EXPECT_EQ(j["keyCommitment"], std::string(kKeyCommitmentLabel));
  EXPECT_EQ(ResponseKeyContext(1), std::string(kInfoLabel) + "1 response key");
  EXPECT_EQ(ResponseNonceContext(2), std::string(kInfoLabel) + "2 response nonce");
  // These sizes hold the info label to 12 bytes: "1 response key" adds 14 and "1 response nonce"
  // adds 16.
  EXPECT_EQ(ResponseKeyContext(1).size(), 26u);
  EXPECT_EQ(ResponseNonceContext(1).size(), 28u);
  // The explicit length is needed because a string built from the bare literal would end at its
  // zero byte.
  EXPECT_EQ(InfoFor(2, "ref-9"), std::string(kInfoLabel) + std::string("2\0ref-9", 7));
  EXPECT_EQ(RequestAAD("r", "m", "/p"), std::string("r\0m\0/p", 6));
}

TEST(Keys, GenerateForBothKEMsAndRefuseOthers) {
  for (uint16_t kem : {uint16_t(0x20), uint16_t(0x647a)}) {
    auto k = GenerateKey(kem);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->priv.kem(), kem);
    EXPECT_EQ(k->pub.KEM, kem);
    // An X25519 key is 32 bytes; the X-Wing key is 1216, which is 1184 of ML-KEM-768 and 32 of
    // X25519.
    EXPECT_EQ(k->pub.Key.size(), kem == 0x20 ? 32u : 1216u);
    EXPECT_EQ(k->pub.Hash().size(), 64u);
    PublicKey other = k->pub;
    // The key bytes stay the same and only the identifier changes, so a different hash shows that
    // the hash covers the KEM too.
    other.KEM ^= 1;
    EXPECT_NE(other.Hash(), k->pub.Hash());
  }
  auto bad = GenerateKey(0x21);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "e2e: KEM 0x21 is not supported");

  auto k = *GenerateKey(0x20);
  std::string text = base::json::Canonical(k.pub.ToJSON());
  EXPECT_EQ(text, R"({"kem":32,"key":")" + base::Base64Encode(k.pub.Key) + R"("})");
  PublicKey back;
  ASSERT_TRUE(base::json::Decode(text, back));
  EXPECT_EQ(back, k.pub);
}

TEST(Envelope, JSONFormAndReplayID) {
  Envelope env{1, 0x20, "ref-1", "encapsulated", "ciphertext"};
  std::string text = base::json::Canonical(env.ToJSON());
  EXPECT_EQ(text, R"({"v":1,"kem":32,"ref":"ref-1","enc":"ZW5jYXBzdWxhdGVk","ct":"Y2lwaGVydGV4dA=="})");
  Envelope back;
  ASSERT_TRUE(base::json::Decode(text, back));
  EXPECT_EQ(back.CT, "ciphertext");
  EXPECT_EQ(back.KEM, 0x20);

  // Each input fails for its own reason: the first number past 16 bits, broken base64, a string
  // where the version must be a number, an array in place of an object, and text that is not JSON.
  for (std::string_view bad : {R"({"v":1,"kem":65536})", R"({"v":1,"ct":"not base64!"})", R"({"v":"1"})",
                               R"([1])", "not json"}) {
    Envelope e;
    EXPECT_FALSE(base::json::Decode(bad, e)) << bad;
  }

  // The replay ID depends on the encapsulated key only.
  Envelope other = env;
  other.CT = "other ciphertext";
  EXPECT_EQ(EncID(other), EncID(env));
  EXPECT_EQ(EncID(env), base::HexEncode(base::crypto::SHA256("encapsulated").substr(0, 16)));
  EXPECT_EQ(EncID(env).size(), 32u);
  other.Enc = "another key";
  EXPECT_NE(EncID(other), EncID(env));
}

TEST(OpenRequest, OpensForBothKEMsAndVersions) {
  for (uint16_t kem : {uint16_t(0x20), uint16_t(0x647a)}) {
    auto k = *GenerateKey(kem);
    for (int v : {1, 2}) {
      SCOPED_TRACE(::testing::Message() << kem << " v" << v);
      auto sent = SealForTest(k.pub, v, "ref-1", kModel, kPath, R"({"messages":[]})");
      ASSERT_TRUE(sent);
      auto opened = k.priv.OpenRequest(kModel, kPath, sent->envelope);
      ASSERT_TRUE(opened) << opened.error().message();
      EXPECT_EQ(opened->body, R"({"messages":[]})");
      // Both sides hold the same answer keys: 16 bytes for version 1, 32 for version 2.
      EXPECT_EQ(sent->keys.aead.keySize(), v == 1 ? 16u : 32u);
      // The keys are moved into the reader here, so their size has to be checked before this line.
      ResponseReader reader(std::move(sent->keys));
      // The node's sealer writes and the sender's keys read, which works only if both sides
      // derived the same key and base nonce. The empty final frame must be fed before Finish,
      // which reports whether the answer is complete.
      EXPECT_EQ(*reader.Feed(*opened->sealer.Seal("the answer", false)), "the answer");
      EXPECT_EQ(*reader.Feed(*opened->sealer.Seal("", true)), "");
      EXPECT_TRUE(reader.Finish());
    }
  }
}

TEST(OpenRequest, Refusals) {
  auto k = *GenerateKey(0x20);
  auto other = *GenerateKey(0x20);
  Envelope good = SealForTest(k.pub, 1, "ref-1", kModel, kPath, "body")->envelope;
  struct Case {
    std::string name;
    Envelope env;
    std::string model{kModel}, path{kPath};
    // Null means the key the envelope was sealed to.
    const PrivateKey* key = nullptr;
    // The default fits the first four rows, which are turned down for their version, KEM or size;
    // the rows where decryption itself fails name the other error.
    base::Error want = ErrNotAccepted;
  };
  // Changes a fresh copy, so each altered envelope differs from the good one in a single field and
  // a refusal can be traced to it.
  auto with = [&](auto change) {
    Envelope e = good;
    change(e);
    return e;
  };
  Case cases[] = {
      {"version 3", with([](Envelope& e) { e.V = 3; })},
      {"version 0", with([](Envelope& e) { e.V = 0; })},
      {"another KEM", with([](Envelope& e) { e.KEM = 0x647a; })},
      {"ciphertext above the limit", with([](Envelope& e) { e.CT.resize(kMaxCiphertext + 1); })},
      {"another model", good, "other-model", std::string(kPath), nullptr, ErrCannotDecrypt},
      {"another path", good, std::string(kModel), "/v1/embeddings", nullptr, ErrCannotDecrypt},
      {"another reference", with([](Envelope& e) { e.Ref = "ref-2"; }), std::string(kModel), std::string(kPath),
       nullptr, ErrCannotDecrypt},
      {"another version's suite", with([](Envelope& e) { e.V = 2; }), std::string(kModel), std::string(kPath),
       nullptr, ErrCannotDecrypt},
      {"another key", good, std::string(kModel), std::string(kPath), &other.priv, ErrCannotDecrypt},
      {"bad encapsulated key", with([](Envelope& e) { e.Enc = "short"; }), std::string(kModel),
       std::string(kPath), nullptr, ErrCannotDecrypt},
      {"changed ciphertext", with([](Envelope& e) { e.CT[0] ^= 1; }), std::string(kModel), std::string(kPath),
       nullptr, ErrCannotDecrypt},
  };
  for (const Case& c : cases) {
    const PrivateKey& key = c.key ? *c.key : k.priv;
    auto r = key.OpenRequest(c.model, c.path, c.env);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(c.want)) << c.name << ": " << r.error().message();
  }
  EXPECT_EQ(ErrNotAccepted.message(), "e2e: envelope not accepted");
  EXPECT_EQ(ErrCannotDecrypt.message(), "e2e: cannot decrypt");
}

TEST(OpenRequest, TheLargestCiphertextOpens) {
  auto k = *GenerateKey(0x20);
  // AES-GCM adds a 16-byte tag, so a body of 16777264 bytes seals to exactly 16777280. Together
  // with the refusal of one byte more above, this fixes the limit as inclusive.
  std::string body(kMaxCiphertext - 16, 'x');
  auto sent = SealForTest(k.pub, 1, "ref", kModel, kPath, body);
  ASSERT_EQ(sent->envelope.CT.size(), kMaxCiphertext);
  auto opened = k.priv.OpenRequest(kModel, kPath, sent->envelope);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->body.size(), body.size());
}

}  // namespace
}  // namespace e2e
