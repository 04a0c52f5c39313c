/*
 * Checks that public keys of several kinds are recognised from PEM and from bare DER, and that
 * malformed input is refused. Keys are generated afresh for each run, so the expectations compare
 * the parsed key with the generated one instead of with fixed bytes. spkiOfPEM strips the PEM
 * armour to get DER for the other entry point.
 */
#include "base/crypto/public_key.h"

#include <gtest/gtest.h>

#include "base/crypto/ed25519.h"
#include "base/crypto/pem.h"
#include "testing/tee_evidence/tee_evidence.h"

namespace base::crypto {
namespace {

// Aborts when there is no block, since the input is the test's own key and not a case under test.
std::string spkiOfPEM(const std::string& pem) {
  std::string_view rest = pem;
  auto block = PEMDecode(rest);
  if (!block) abort();
  return block->bytes;
}

TEST(PublicKey, KindsFromPEMAndDER) {
  tee_evidence::Key p256 = tee_evidence::Key::P256(), p384 = tee_evidence::Key::P384();
  tee_evidence::Key rsa = tee_evidence::Key::RSAPSS();
  const std::string edKey = Ed25519GenerateKey();
  const std::string ed(Ed25519PublicOf(edKey));
  // id-Ed25519 SubjectPublicKeyInfo around the raw key.
  const std::string edDER = std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12) + ed;

  // Text ahead of the first block must not disturb the search.
  auto a = ParsePublicKeyPEM("junk before\n" + p384.publicPEM());
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->kind, KeyKind::ECDSA);
  ASSERT_TRUE(a->ecdsa);
  EXPECT_EQ(*a->ecdsa, p384.ecPublic());

  auto b = ParsePublicKey(spkiOfPEM(p256.publicPEM()));
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_TRUE(b->ecdsa);
  EXPECT_EQ(b->ecdsa->curve(), ECCurve::P256);

  auto c = ParsePublicKeyPEM(rsa.publicPEM());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->kind, KeyKind::RSA);
  // The kind is still reported for RSA, but there is no ECDSA key to use.
  EXPECT_FALSE(c->ecdsa);

  auto d = ParsePublicKeyPEM(PEMEncode("PUBLIC KEY", edDER));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->kind, KeyKind::Ed25519);
  EXPECT_EQ(d->ed25519, ed);
}

TEST(PublicKey, Refusals) {
  const std::string der = spkiOfPEM(tee_evidence::Key::P384().publicPEM());
  struct tc {
    std::string what, text;
    bool pem;
  };
  // One byte too many and one too few must both fail. The certificate block wraps a valid key, so
  // only its label can be the cause of the refusal.
  const tc cases[] = {
      {"trailing byte", der + std::string(1, '\0'), false},
      {"cut short", der.substr(0, der.size() - 1), false},
      {"empty", "", false},
      {"a certificate block only", PEMEncode("CERTIFICATE", der), true},
      {"no PEM at all", "plain text", true},
      {"PUBLIC KEY block of junk", PEMEncode("PUBLIC KEY", "\x30\x03\x02\x01\x01"), true},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.what);
    EXPECT_FALSE(t.pem ? ParsePublicKeyPEM(t.text) : ParsePublicKey(t.text));
  }
}

}  // namespace
}  // namespace base::crypto
