/*
 * Tests signing and counting with freshly generated Ed25519 keys. The fixture lists three
 * verifiers by public key; tests sign sample claims, then alter the claims, the signatures or the
 * key list and check how many verifiers still count. Others cover the end-to-end key's tie to the
 * claims and a trip through JSON, after which the signatures must still hold.
 */
#include "attestation/token.h"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto/ed25519.h"
#include "base/json.h"
#include "e2e/keys.h"

namespace attestation {
namespace {

struct Verifier {
  std::string name;
  // Generated for each object, so two verifiers of the same name still sign with different keys.
  std::string priv = base::crypto::Ed25519GenerateKey();
  std::string pub() const { return std::string(base::crypto::Ed25519PublicOf(priv)); }
};

// E2EKey is not set, so a token over these claims has no commitment until a test adds one.
Claims sampleClaims() {
  return Claims{.NodeID = "node-1",
                .Nonce = "00112233445566778899aabbccddeeff",
                .Measurement = "ab12",
                .GPU = "H100",
                .CPU = "SEV-SNP",
                .Devices = std::vector<std::string>{"gpu-1", "chip-1"},
                .Class = "confidential",
                .Issued = base::Time::Unix(1'700'000'000, 120'000'000),
                .Expires = base::Time::Unix(1'700'003'600)};
}

// A failed signing is recorded without stopping the test, and an empty Sig is returned in its
// place.
Sig mustSign(const Claims& c, const Verifier& v) {
  auto s = Sign(c, v.name, v.priv);
  EXPECT_TRUE(s) << s.error().message();
  return s ? *s : Sig{};
}

class TokenTest : public ::testing::Test {
 protected:
  // Must stay ahead of keys_, whose initializer reads their public keys.
  Verifier a_{"a"}, b_{"b"}, c_{"c"};
  VerifierKeys keys_{{"a", a_.pub()}, {"b", b_.pub()}, {"c", c_.pub()}};
};

TEST_F(TokenTest, SignaturesAreMadeAndCounted) {
  Claims cl = sampleClaims();
  Sig s = mustSign(cl, a_);
  EXPECT_EQ(s.Verifier, "a");
  EXPECT_EQ(s.Signature.size(), base::crypto::kEd25519SignatureSize);
  EXPECT_TRUE(base::crypto::Ed25519Verify(a_.pub(), cl.Canonical(), s.Signature));

  Token t{.Claims = cl, .Sigs = {s, mustSign(cl, b_)}};
  EXPECT_EQ(t.Signers(keys_), 2);
  EXPECT_EQ(t.Signers({{"a", a_.pub()}}), 1);
  EXPECT_EQ(t.Signers({}), 0);

  // Claims that differ only in device order carry the same signatures.
  t.Claims.Devices = std::vector<std::string>{"chip-1", "gpu-1"};
  EXPECT_EQ(t.Signers(keys_), 2);
}

TEST_F(TokenTest, OnlyDistinctListedVerifiersWithGoodKeysCount) {
  Claims cl = sampleClaims();
  Sig byA = mustSign(cl, a_);
  Verifier stranger{"x"};
  Sig aWithWrongKey = mustSign(cl, Verifier{"a"});  // named "a", made with another key
  Sig bad = byA;
  bad.Signature[0] ^= 1;
  Sig shortSig = byA;
  // One byte short of the 64 that an Ed25519 signature has.
  shortSig.Signature.resize(63);

  struct Case {
    const char* name;
    std::vector<Sig> sigs;
    VerifierKeys keys;
    int want;
  };
  // In the wrong-length case a's key plus "x" is 33 bytes, so only b counts. In the bad-signature
  // case three entries named "a" fail before the good one, and the result is still 1.
  const Case cases[] = {
      {"same verifier twice counts once", {byA, byA}, keys_, 1},
      {"unlisted verifier is passed over", {mustSign(cl, stranger), byA, mustSign(cl, c_)}, keys_, 2},
      {"listed key of the wrong length", {byA, mustSign(cl, b_)}, {{"a", a_.pub() + "x"}, {"b", b_.pub()}}, 1},
      {"a bad signature does not use up its verifier", {bad, aWithWrongKey, shortSig, byA}, keys_, 1},
      {"empty list", {}, keys_, 0},
  };
  for (const Case& c : cases) {
    Token t{.Claims = cl, .Sigs = c.sigs};
    EXPECT_EQ(t.Signers(c.keys), c.want) << c.name;
  }
}

TEST_F(TokenTest, ChangedClaimsLoseTheirSignatures) {
  // The nanosecond added to Issued shows that the signed bytes keep full precision. Absent and
  // empty Devices are each compared with the signed two-device list, not with each other.
  const std::pair<const char*, std::function<void(Claims&)>> edits[] = {
      {"node_id", [](Claims& c) { c.NodeID = "node-2"; }},
      {"nonce", [](Claims& c) { c.Nonce[0] = 'f'; }},
      {"measurement", [](Claims& c) { c.Measurement = "ab13"; }},
      {"gpu", [](Claims& c) { c.GPU = "H200"; }},
      {"cpu", [](Claims& c) { c.CPU = "TDX"; }},
      {"devices added", [](Claims& c) { c.Devices->push_back("gpu-2"); }},
      {"devices absent", [](Claims& c) { c.Devices.reset(); }},
      {"devices empty", [](Claims& c) { c.Devices->clear(); }},
      {"class", [](Claims& c) { c.Class = "secret"; }},
      {"e2e_key", [](Claims& c) { c.E2EKey = "00"; }},
      {"issued by a nanosecond", [](Claims& c) { c.Issued = c.Issued + base::kNanosecond; }},
      {"expires", [](Claims& c) { c.Expires = c.Expires + base::Duration::Hours(1); }},
  };
  Claims cl = sampleClaims();
  Token signedToken{.Claims = cl, .Sigs = {mustSign(cl, a_), mustSign(cl, b_)}};
  ASSERT_EQ(signedToken.Signers(keys_), 2);
  for (const auto& [name, edit] : edits) {
    // Each edit works on a copy, so the signatures stay as made and only the claims differ.
    Token t = signedToken;
    edit(t.Claims);
    EXPECT_EQ(t.Signers(keys_), 0) << name;
  }
}

TEST_F(TokenTest, TheEndToEndKeyIsBoundOnlyThroughItsCommitment) {
  auto key = e2e::GenerateKey(0x0020);
  ASSERT_TRUE(key) << key.error().message();
  Claims cl = sampleClaims();
  cl.Class = kClassSecret;
  // The commitment must be in the claims before they are signed, or the signature wouldn't cover
  // it.
  cl.E2EKey = key->pub.Hash();
  Token t{.Claims = cl, .Sigs = {mustSign(cl, a_)}, .E2E = key->pub};
  EXPECT_TRUE(t.KeyCommitted());

  auto other = e2e::GenerateKey(0x0020);
  ASSERT_TRUE(other);
  t.E2E = other->pub;
  EXPECT_EQ(t.Signers(keys_), 1);  // the key is not signed...
  EXPECT_FALSE(t.KeyCommitted());  // ...so only the commitment catches the swap
  t.E2E.reset();
  EXPECT_FALSE(t.KeyCommitted());
  // The key is present but the commitment is empty, which must not count as a match.
  Token noCommitment{.Claims = sampleClaims(), .E2E = key->pub};
  EXPECT_FALSE(noCommitment.KeyCommitted());
}

TEST_F(TokenTest, TravelsAsJSONAndStillVerifies) {
  auto key = e2e::GenerateKey(0x0020);
  ASSERT_TRUE(key);
  Claims cl = sampleClaims();
  cl.Issued = base::Time::Unix(1'700'000'000, 987'654'321);
  cl.GPU = "H100\xff";  // invalid UTF-8: signed and sent as U+FFFD alike
  Token t{.Claims = cl, .Sigs = {mustSign(cl, a_), mustSign(cl, c_)}, .E2E = key->pub};
  std::string wire = base::json::Canonical(t.ToJSON());
  EXPECT_NE(wire.find(R"("sigs":[{"verifier":"a","signature":")"), std::string::npos) << wire;
  EXPECT_NE(wire.find(R"(,"e2e_pub":{)"), std::string::npos) << wire;

  Token back;
  ASSERT_TRUE(base::json::Decode(wire, back)) << wire;
  EXPECT_EQ(back.Claims.GPU, "H100\uFFFD");
  // Decoding turned the \xff byte into U+FFFD, the one expected difference, so the raw byte is put
  // back for the comparison of whole tokens.
  back.Claims.GPU = t.Claims.GPU;
  EXPECT_EQ(back, t);
  // With the decoded text restored, signatures made over the \xff form still hold, because both
  // forms give the same canonical bytes.
  back.Claims.GPU = "H100\uFFFD";
  EXPECT_EQ(back.Signers(keys_), 2);

  // An empty signature list is still written, as [], while an absent key leaves its member out.
  t.E2E.reset();
  t.Sigs.clear();
  EXPECT_EQ(base::json::Canonical(t.ToJSON()).find("e2e_pub"), std::string::npos);
  EXPECT_NE(base::json::Canonical(t.ToJSON()).find(R"("sigs":[])"), std::string::npos);
}

// Ten bytes where a private key takes 64 must come back as an error result.
TEST(Sign, RefusesAMalformedKey) {
  EXPECT_FALSE(Sign(sampleClaims(), "a", std::string(10, 'k')));
}

}  // namespace
}  // namespace attestation
