/*
 * Exercises PEM decoding, certificate issue and parsing, chain verification and revocation lists
 * on material built in memory. makeCA and makeLeaf generate fresh Ed25519 keys and hand back each
 * certificate with its private key, so one result can sign the next and a chain is built from the
 * root downwards. RSA and ECDSA certificates and the revocation lists come from tee_evidence,
 * because CreateCertificate takes Ed25519 keys only. The check times are fixed instants handed to
 * the code under test, so the outcome does not hang on the clock.
 */
#include "base/crypto/x509.h"

#include <gtest/gtest.h>

#include "base/crypto/ed25519.h"
#include "base/crypto/hash.h"
#include "base/crypto/pem.h"
#include "base/crypto/crl.h"
#include "testing/tee_evidence/tee_evidence.h"

namespace base::crypto {
namespace {

TEST(PEM, RoundTripAndSkipping) {
  std::string der = RandomBytes(200);
  std::string text = "junk before\n" + PEMEncode("PRIVATE KEY", "k") +
                     "-----BEGIN CERTIFICATE-----\n!!not base64!!\n-----END CERTIFICATE-----\n" +
                     PEMEncode("CERTIFICATE", der) + "trailing text";
  std::string_view rest = text;
  // PEMDecode takes the view by reference and moves it past the block it returns, so repeated
  // calls walk through the text.
  auto first = PEMDecode(rest);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, "PRIVATE KEY");
  EXPECT_EQ(first->bytes, "k");
  auto second = PEMDecode(rest);  // the malformed block is skipped
  ASSERT_TRUE(second);
  EXPECT_EQ(second->type, "CERTIFICATE");
  EXPECT_EQ(second->bytes, der);
  EXPECT_EQ(rest, "trailing text");
  // With no block left the call fails and leaves the view where it was, so the caller still holds
  // the unread text.
  EXPECT_FALSE(PEMDecode(rest));
  EXPECT_EQ(rest, "trailing text");

  std::string lines = PEMEncode("CERTIFICATE", der);
  EXPECT_EQ(lines.substr(0, 28), "-----BEGIN CERTIFICATE-----\n");
  // The BEGIN line takes 28 characters with its newline, so the body starts at offset 28 and its
  // first newline is at 92. The 200 bytes encode to 268 characters, enough to fill that line.
  EXPECT_EQ(lines.find('\n', 28), 28u + 64u);  // 64 characters a line
  std::string crlf;
  for (char c : lines) c == '\n' ? crlf += "\r\n" : crlf += c;
  std::string_view crlfView = crlf;
  ASSERT_TRUE(PEMDecode(crlfView));
}

// The key is the private key of the certificate's own subject, not of its signer; that is what
// signing a child certificate needs.
struct Issued {
  std::string key;
  Certificate cert;
};

// Makes a CA valid from one hour before `now` to 365 days after it, self-signed when `parent` is
// null. A `pathLen` of 0 lets it issue leaves only, 1 allows one more CA beneath it.
Issued makeCA(const std::string& name, Time now, int pathLen, const Issued* parent = nullptr) {
  std::string key = Ed25519GenerateKey();
  CertificateTemplate t;
  t.serialNumber = RandomBytes(16);
  // Clearing the top bit, as in 0x9c becoming 0x1c, keeps the number non-negative even when the
  // bytes are read as a signed DER integer.
  t.serialNumber[0] &= 0x7f;
  t.commonName = name;
  t.notBefore = now - kHour;
  t.notAfter = now + kHour * 24 * 365;
  t.isCA = true;
  t.maxPathLen = pathLen;
  t.keyUsage = kKeyUsageCertSign | kKeyUsageDigitalSignature;
  // Issuer and signing key must switch together: the parent's certificate with the parent's key,
  // or null with the new key itself.
  auto cert = CreateCertificate(t, Ed25519PublicOf(key), parent ? &parent->cert : nullptr,
                                parent ? parent->key : key);
  EXPECT_TRUE(cert) << cert.error().message();
  return {key, *cert};
}

// Issues a non-CA certificate whose validity and usages the caller picks. `ca` is not checked to
// be a CA, which lets VerifyChainTable build a certificate signed by a leaf.
Issued makeLeaf(const Issued& ca, Time notBefore, Time notAfter, std::vector<ExtKeyUsage> usage) {
  std::string key = Ed25519GenerateKey();
  CertificateTemplate t;
  t.serialNumber = "\x01\x02";
  t.commonName = "node abc";
  t.notBefore = notBefore;
  t.notAfter = notAfter;
  t.keyUsage = kKeyUsageDigitalSignature;
  t.extKeyUsage = std::move(usage);
  // The comma in the second URI shows that an entry comes back whole and is not split.
  t.uris = {"tamsel://node/abc", "tamsel://x/y,z"};
  auto cert = CreateCertificate(t, Ed25519PublicOf(key), &ca.cert, ca.key);
  EXPECT_TRUE(cert) << cert.error().message();
  return {key, *cert};
}

TEST(X509, IssueAndParseFields) {
  Time now = Time::Unix(1'800'000'000);
  Issued ca = makeCA("test CA", now, 0);
  EXPECT_TRUE(ca.cert.isCA());
  // Zero is a real limit and must stay distinct from -1, which means that none is set.
  EXPECT_EQ(ca.cert.maxPathLen(), 0);
  EXPECT_EQ(ca.cert.keyUsage(), kKeyUsageCertSign | kKeyUsageDigitalSignature);
  EXPECT_EQ(ca.cert.subjectCommonName(), "test CA");
  EXPECT_EQ(ca.cert.issuerCommonName(), "test CA");
  EXPECT_TRUE(ca.cert.extKeyUsage().empty());
  EXPECT_EQ(ca.cert.ed25519PublicKey(), Ed25519PublicOf(ca.key));

  // Certificate times hold whole seconds. `now` and the offsets are whole seconds too, so the
  // parsed times can be compared for equality below.
  Issued leaf = makeLeaf(ca, now - kMinute * 5, now + kHour, {ExtKeyUsage::ServerAuth, ExtKeyUsage::ClientAuth});
  const Certificate& c = leaf.cert;
  EXPECT_FALSE(c.isCA());
  EXPECT_EQ(c.maxPathLen(), -1);
  EXPECT_EQ(c.keyUsage(), kKeyUsageDigitalSignature);
  EXPECT_EQ(c.extKeyUsage(), (std::vector<ExtKeyUsage>{ExtKeyUsage::ServerAuth, ExtKeyUsage::ClientAuth}));
  EXPECT_EQ(c.uris(), (std::vector<std::string>{"tamsel://node/abc", "tamsel://x/y,z"}));
  EXPECT_TRUE(c.dnsNames().empty());
  EXPECT_TRUE(c.ipAddresses().empty());
  EXPECT_EQ(c.notBefore(), now - kMinute * 5);
  EXPECT_EQ(c.notAfter(), now + kHour);
  EXPECT_EQ(c.serialNumber(), "\x01\x02");
  EXPECT_EQ(c.issuerCommonName(), "test CA");
  auto again = Certificate::Parse(c.der());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->uris(), c.uris());

  EXPECT_FALSE(Certificate::Parse("not a certificate"));
  EXPECT_EQ(Certificate::Parse(c.der() + "x").error().message(), "x509: trailing data after certificate");
  // A signer key that does not belong to the issuer certificate is refused.
  CertificateTemplate t;
  t.serialNumber = "\x01";
  EXPECT_FALSE(CreateCertificate(t, Ed25519PublicOf(leaf.key), &ca.cert, Ed25519GenerateKey()));
}

TEST(X509, HostNamesAndAddresses) {
  Time now = Time::Unix(1'800'000'000);
  Issued ca = makeCA("test CA", now, 0);
  CertificateTemplate t;
  t.serialNumber = "\x05";
  t.commonName = "gateway";
  t.notBefore = now - kMinute;
  t.notAfter = now + kHour;
  t.dnsNames = {"localhost"};
  // A certificate stores addresses as 4 or 16 raw bytes, so getting the same text back tests the
  // conversion in both directions, including the short form of the IPv6 address.
  t.ipAddresses = {"127.0.0.1", "::1"};
  std::string key = Ed25519GenerateKey();
  auto c = CreateCertificate(t, Ed25519PublicOf(key), &ca.cert, ca.key);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->dnsNames(), std::vector<std::string>{"localhost"});
  EXPECT_EQ(c->ipAddresses(), (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_TRUE(c->uris().empty());

  // Only the address list changes from the template that just worked, so the refusal comes from a
  // host name standing where an address must.
  t.ipAddresses = {"localhost"};
  EXPECT_FALSE(CreateCertificate(t, Ed25519PublicOf(key), &ca.cert, ca.key));
}

TEST(X509, VerifyChainTable) {
  Time now = Time::Unix(1'800'000'000);
  // The limit of 1 leaves room for exactly one CA below the root, which `inter` uses up; with its
  // own limit of 0, `inter` can issue leaves only.
  Issued root = makeCA("root", now, 1);
  Issued inter = makeCA("intermediate", now, 0, &root);
  Issued ca = makeCA("ca", now, 0);
  Issued other = makeCA("other", now, 0);
  Issued leaf = makeLeaf(ca, now - kMinute * 5, now + kHour, {ExtKeyUsage::ServerAuth, ExtKeyUsage::ClientAuth});
  Issued serverOnly = makeLeaf(ca, now - kMinute * 5, now + kHour, {ExtKeyUsage::ServerAuth});
  Issued underInter = makeLeaf(inter, now - kMinute * 5, now + kHour, {ExtKeyUsage::ClientAuth});
  // The signature itself is good here, since it is made with the leaf's key. The chain must fail
  // because the leaf is not a CA.
  Issued underLeaf = makeLeaf(leaf, now - kMinute * 5, now + kHour, {ExtKeyUsage::ClientAuth});

  // The cases keep pointers to these pools and to the certificates above, so both must outlive the
  // table.
  CertPool caPool, rootPool, otherPool, interPool;
  caPool.Add(ca.cert);
  rootPool.Add(root.cert);
  otherPool.Add(other.cert);
  interPool.Add(inter.cert);

  struct Case {
    const char* name;
    const Certificate* leaf;
    const CertPool* roots;
    std::vector<Certificate> intermediates;
    Time at;
    std::optional<ExtKeyUsage> usage;
    bool ok;
    const Error* cause;
  };
  // The leaf is valid from five minutes before `now` to one hour after. At two hours after, it has
  // expired while its CA has not; at one hour before, the CA's validity is just beginning, so the
  // leaf alone is too early.
  std::vector<Case> cases = {
      {"valid", &leaf.cert, &caPool, {}, now, ExtKeyUsage::ClientAuth, true, nullptr},
      {"any usage", &serverOnly.cert, &caPool, {}, now, std::nullopt, true, nullptr},
      {"wrong usage", &serverOnly.cert, &caPool, {}, now, ExtKeyUsage::ClientAuth, false, nullptr},
      {"expired", &leaf.cert, &caPool, {}, now + kHour * 2, std::nullopt, false, &ErrCertificateExpired},
      {"not yet valid", &leaf.cert, &caPool, {}, now - kHour, std::nullopt, false, &ErrCertificateNotYetValid},
      {"other CA", &leaf.cert, &otherPool, {}, now, std::nullopt, false, nullptr},
      {"two tiers", &underInter.cert, &rootPool, {inter.cert}, now, ExtKeyUsage::ClientAuth, true, nullptr},
      {"intermediate missing", &underInter.cert, &rootPool, {}, now, std::nullopt, false, nullptr},
      {"intermediate as anchor", &underInter.cert, &interPool, {}, now, std::nullopt, true, nullptr},
      {"issued by a non-CA", &underLeaf.cert, &caPool, {leaf.cert}, now, std::nullopt, false, nullptr},
  };
  for (const Case& c : cases) {
    auto r = VerifyChain(*c.leaf, {.roots = c.roots, .intermediates = c.intermediates, .at = c.at, .usage = c.usage});
    EXPECT_EQ(bool(r), c.ok) << c.name << (r ? "" : ": " + r.error().message());
    if (!r && c.cause) {
      EXPECT_TRUE(r.error().is(*c.cause)) << c.name << ": " << r.error().message();
    } else if (!r) {
      // A failing case without a cause has some other fault, such as an unknown issuer, and must
      // not be reported as expiry.
      EXPECT_FALSE(r.error().is(ErrCertificateExpired)) << c.name;
    }
  }
}

}  // namespace
}  // namespace base::crypto

namespace base::crypto {
namespace {

TEST(X509, ForeignKeysExtensionsAndSerials) {
  tee_evidence::Key ec = tee_evidence::Key::P384();
  tee_evidence::Key rsa = tee_evidence::Key::RSAPSS();
  // The length is passed because the serial holds a zero byte, at which a plain literal would end.
  // The bytes 01 00 make 256, the decimal value expected below.
  tee_evidence::CertSpec spec{.commonName = "vcek", .serial = std::string("\x01\x00", 2)};
  // One value is plain text and the other an encoded integer; both must come back byte for byte,
  // as extension() does not decode the contents.
  spec.extensions = {{"1.3.6.1.4.1.3704.1.4", "raw chip id"}, {"1.3.6.1.4.1.3704.1.3.1", tee_evidence::DERInteger(3)}};
  Certificate root = tee_evidence::MakeCertificate({.commonName = "ark", .isCA = true}, rsa, rsa, nullptr);
  // The subject key comes first and the signing key second: the leaf carries the ECDSA key but is
  // signed with the root's RSA key.
  Certificate leaf = tee_evidence::MakeCertificate(spec, ec, rsa, &root);

  EXPECT_EQ(root.keyKind(), KeyKind::RSA);
  EXPECT_FALSE(root.ecdsaPublicKey());
  EXPECT_EQ(leaf.keyKind(), KeyKind::ECDSA);
  ASSERT_TRUE(leaf.ecdsaPublicKey());
  EXPECT_TRUE(*leaf.ecdsaPublicKey() == ec.ecPublic());
  EXPECT_EQ(leaf.serialDecimal(), "256");
  EXPECT_EQ(leaf.extension("1.3.6.1.4.1.3704.1.4"), "raw chip id");
  EXPECT_EQ(leaf.extension("1.3.6.1.4.1.3704.1.3.1"), tee_evidence::DERInteger(3));
  EXPECT_FALSE(leaf.extension("1.3.6.1.4.1.3704.1"));  // a prefix is another identifier
  // A malformed identifier simply finds nothing, as an absent one does.
  EXPECT_FALSE(leaf.extension("not an oid"));

  Issued ca = makeCA("ed25519 CA", Time::Unix(1'800'000'000), 0);
  EXPECT_EQ(ca.cert.keyKind(), KeyKind::Ed25519);
  EXPECT_FALSE(ca.cert.ecdsaPublicKey());
}

TEST(X509, VerifyChainGivesThePathLeafToRoot) {
  tee_evidence::Key arkKey = tee_evidence::Key::RSAPSS(), askKey = tee_evidence::Key::P384(), vcekKey = tee_evidence::Key::P384();
  Certificate ark = tee_evidence::MakeCertificate({.commonName = "ark", .isCA = true}, arkKey, arkKey, nullptr);
  Certificate ask = tee_evidence::MakeCertificate({.commonName = "ask", .serial = "\x02", .isCA = true}, askKey, arkKey, &ark);
  Certificate vcek = tee_evidence::MakeCertificate({.commonName = "vcek", .serial = "\x03"}, vcekKey, askKey, &ask);
  CertPool roots;
  roots.Add(ark);
  std::vector<Certificate> path;
  // The anchor did not sign the leaf, so the path has to go through `ask`. It also crosses two
  // signature kinds, RSA on `ask` and ECDSA on the leaf.
  ASSERT_TRUE(VerifyChain(vcek, {.roots = &roots, .intermediates = {ask}, .at = Time::Unix(1'800'000'000), .chain = &path}));
  std::vector<std::string> names;
  for (const auto& c : path) names.push_back(c.subjectCommonName());
  EXPECT_EQ(names, (std::vector<std::string>{"vcek", "ask", "ark"}));
  // Without the intermediate there is no link from the leaf to the anchor, although the anchor is
  // the same.
  EXPECT_FALSE(VerifyChain(vcek, {.roots = &roots, .at = Time::Unix(1'800'000'000)}));
}

TEST(CRL, SignerAndSerials) {
  tee_evidence::Key rootKey = tee_evidence::Key::RSAPSS(), otherKey = tee_evidence::Key::P384();
  Certificate root = tee_evidence::MakeCertificate({.commonName = "ark", .isCA = true}, rootKey, rootKey, nullptr);
  Certificate other = tee_evidence::MakeCertificate({.commonName = "other", .isCA = true}, otherKey, otherKey, nullptr);
  // The list revokes serials 5 and 256.
  std::string der = tee_evidence::MakeCRL(root, rootKey, {"\x05", std::string("\x01\x00", 2)}, Time::Unix(1'800'000'000));
  auto crl = CRL::Parse(der);
  ASSERT_TRUE(crl) << crl.error().message();
  EXPECT_TRUE(crl->SignedBy(root));
  EXPECT_FALSE(crl->SignedBy(other));
  EXPECT_TRUE(crl->Revokes("\x05"));
  // Serials compare as numbers: 00 05 is still 5, so a leading zero does not hide a revoked
  // certificate.
  EXPECT_TRUE(crl->Revokes(std::string("\x00\x05", 2)));
  EXPECT_TRUE(crl->Revokes(std::string("\x01\x00", 2)));
  EXPECT_FALSE(crl->Revokes("\x06"));

  // Another key's list under the same name does not verify with the root.
  auto forged = CRL::Parse(tee_evidence::MakeCRL(root, otherKey, {"\x05"}, Time::Unix(1'800'000'000)));
  // Parsing does not check the signature, so this list is accepted here and refused only by
  // SignedBy. A caller must check the signer before relying on Revokes.
  ASSERT_TRUE(forged);
  EXPECT_FALSE(forged->SignedBy(root));

  EXPECT_FALSE(CRL::Parse(der + "x"));
  EXPECT_FALSE(CRL::Parse("not a list"));
  // A certificate is well-formed DER with the same three-part outer layout as a revocation list,
  // so the parser has to look further inside to refuse it.
  EXPECT_FALSE(CRL::Parse(root.der()));
}

}  // namespace
}  // namespace base::crypto
