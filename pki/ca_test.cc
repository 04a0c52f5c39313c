/*
 * Tests a certificate authority from its files on disk to the signatures others accept from it. A
 * folder goes through LoadOrCreateCA, the resulting CA issues certificates or signs messages, and
 * the results are fed back into the parsing and checking functions, so both sides are held to one
 * format. The two-tier authorities that sign here are built in memory from helper certificates
 * instead. Refusals are compared by error text, so rewording a message breaks these tests. A fake
 * clock is used where exact validity bounds matter; elsewhere the default clock applies, which
 * suits verifyChain because it reads the system time.
 */
#include "pki/ca.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/crypto/ed25519.h"
#include "base/fs.h"
#include "pki/certs.h"
#include "pki/pki_testing.h"

namespace pki {
namespace {

namespace crypto = base::crypto;
using testing::pemOf;

// The struct starts zeroed and the result of stat is not looked at, so a missing path yields mode
// 0, which matches none of the modes expected below. The mask 0777 drops the file type bits and
// keeps the permissions.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(ID, IsTheNodeIDOfTheKey) {
  std::string pub = crypto::Ed25519PublicOf(crypto::Ed25519GenerateKey()).data();
  pub.resize(32);
  std::string id = ID(pub);
  EXPECT_EQ(id, NodeID(pub));
  // 32 hex digits carry 16 bytes, half the length of an Ed25519 public key, so the ID is not
  // simply the key written out in hex.
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(CA, CreatedOnceThenLoaded) {
  base::fs::TempDir dir;
  // Neither "tls" nor "ctl" exists in the fresh directory, so creating the CA must also create the
  // parent folders.
  std::string folder = dir.Path("tls/ctl");
  base::FakeClock clock(base::Time::Unix(1'800'000'000));
  auto ca = LoadOrCreateCA(folder, clock);
  ASSERT_TRUE(ca) << ca.error().message();
  // The folder and the key are for the owner alone, while the certificate may be read by anyone.
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder + "/ca.key"), 0600u);
  EXPECT_EQ(modeOf(folder + "/ca.pem"), 0644u);
  std::string key = *base::fs::ReadFile(folder + "/ca.key");
  // The key file holds the raw 64 bytes, with no PEM armour around them.
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(*base::fs::ReadFile(folder + "/ca.pem"), (*ca)->PEM);

  const crypto::Certificate& c = (*ca)->Cert;
  // The CA names itself after its own key, and an equal issuer name marks it as self-issued.
  EXPECT_EQ(c.subjectCommonName(), "gpu-tamsel CA " + ID(c.ed25519PublicKey()));
  EXPECT_EQ(c.issuerCommonName(), c.subjectCommonName());
  EXPECT_TRUE(c.isCA());
  // Path length 0 lets this CA sign component certificates but allows no further CA below it.
  EXPECT_EQ(c.maxPathLen(), 0);
  EXPECT_EQ(c.keyUsage(), uint32_t(crypto::kKeyUsageCertSign));
  EXPECT_TRUE(c.extKeyUsage().empty());
  EXPECT_TRUE(c.uris().empty());
  // Validity starts an hour before creation, so a reader whose clock is slightly behind still
  // accepts the CA. It ends 3650 days after creation, ten years without counting leap days.
  EXPECT_EQ(c.notBefore(), clock.Now() - base::kHour);
  EXPECT_EQ(c.notAfter(), clock.Now() + base::kHour * 24 * 3650);
  EXPECT_FALSE((*ca)->TwoTier);
  EXPECT_EQ((*ca)->chain(), "");
  EXPECT_EQ(c.ed25519PublicKey(), crypto::Ed25519PublicOf(key));

  // The second call finds the files of the first. Identical DER shows that the stored certificate
  // was loaded, since a newly created CA would have another key.
  auto again = LoadOrCreateCA(folder, clock);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->Cert.der(), c.der());
  auto sig = (*again)->Sign("list");
  EXPECT_TRUE(VerifyCASigned((*ca)->PEM, "list", *sig));
  auto chained = (*again)->SignChained("list");
  // Ed25519 signatures are deterministic, so signing the same message twice with one key must give
  // equal bytes.
  EXPECT_EQ(chained->signature, *sig);
  EXPECT_EQ(chained->chain, "");
}

// Each case leaves a folder that cannot be loaded, and the call must fail without touching the
// key. A silently replaced key would orphan every certificate signed with the old one.
TEST(CA, AnExistingKeyIsNeverReplaced) {
  struct Case {
    const char* name;
    std::function<void(const std::string& folder)> prepare;
    std::string wantError;
  };
  // "short" is 5 bytes, hence the counts in the first message. The third case pairs a valid key
  // with a valid certificate that was made for another key. In the last, root.pem alone is enough
  // to select two-tier loading, which then fails on opening ca.key.
  std::vector<Case> cases = {
      {"short key", [](const std::string& f) { (void)base::fs::WriteAtomic(f + "/ca.key", "short"); },
       "ca.key: not an ed25519 private key (5 bytes, want 64)"},
      {"key without certificate",
       [](const std::string& f) { (void)base::fs::WriteAtomic(f + "/ca.key", crypto::Ed25519GenerateKey()); },
       "open"},
      {"key of another certificate",
       [](const std::string& f) {
         (void)base::fs::WriteAtomic(f + "/ca.key", crypto::Ed25519GenerateKey());
         (void)base::fs::WriteAtomic(f + "/ca.pem", pemOf(testing::makeCA("other", 0).cert));
       },
       "ca.key: the key does not belong to the certificate in ca.pem"},
      {"two-tier folder", [](const std::string& f) { (void)base::fs::WriteAtomic(f + "/root.pem", "root"); },
       "two-tier CA: open"},
  };
  for (const Case& c : cases) {
    base::fs::TempDir dir;
    c.prepare(dir.path());
    // The two-tier case has no ca.key, so the value is empty before and after. The comparison then
    // also proves that the failed load did not create one.
    std::string keyBefore = base::fs::ReadFile(dir.Path("ca.key")).value_or("");
    auto ca = LoadOrCreateCA(dir.path());
    ASSERT_FALSE(ca) << c.name;
    // Matching a fragment leaves room for the path and system error text around it.
    EXPECT_NE(ca.error().message().find(c.wantError), std::string::npos) << c.name << ": " << ca.error().message();
    EXPECT_EQ(base::fs::ReadFile(dir.Path("ca.key")).value_or(""), keyBefore) << c.name;
  }
}

TEST(CA, IssuesComponentCertificates) {
  base::fs::TempDir dir;
  base::FakeClock clock(base::Time::Unix(1'800'000'000));
  auto ca = *LoadOrCreateCA(dir.path(), clock);
  std::string key = crypto::Ed25519GenerateKey();
  std::string pub(crypto::Ed25519PublicOf(key));

  // One key is issued a certificate for every role in turn. The ID stays the same throughout,
  // because it depends on the key and not on the role.
  for (std::string_view role : kRoles) {
    auto pem = ca->Issue(pub, role, base::kHour * 720);
    ASSERT_TRUE(pem) << role;
    auto certs = *ParseCertsPEM(*pem);
    ASSERT_EQ(certs.size(), 1u);  // single tier: no chain after it
    const crypto::Certificate& c = certs[0];
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // comma inside Peer{...} would otherwise split the macro's arguments.
    EXPECT_EQ(*PeerOf(c), (Peer{std::string(role), ID(pub)}));
    EXPECT_EQ(c.subjectCommonName(), std::string(role) + " " + ID(pub));
    EXPECT_EQ(c.uris(), std::vector<std::string>{"tamsel://" + std::string(role) + "/" + ID(pub)});
    EXPECT_EQ(c.keyUsage(), uint32_t(crypto::kKeyUsageDigitalSignature));
    // Both usages are present, so the same certificate serves whichever side of a connection the
    // component is on.
    EXPECT_EQ(c.extKeyUsage(), (std::vector{crypto::ExtKeyUsage::ServerAuth, crypto::ExtKeyUsage::ClientAuth}));
    EXPECT_FALSE(c.isCA());
    EXPECT_EQ(c.notBefore(), clock.Now() - base::kMinute * 5);  // a peer a few minutes behind accepts it
    EXPECT_EQ(c.notAfter(), clock.Now() + base::kHour * 720);
  }
  // Role names are matched exactly: a capital letter, a plural or an empty name is refused, and so
  // is "root".
  for (const char* bad : {"Node", "nodes", "", "root"}) {
    auto r = ca->Issue(pub, bad, base::kHour);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), fmt::format("unknown role \"{}\"", bad));
  }
  // A lifetime past the CA's own end stops at the CA's end.
  auto longLived = *ParseCertPEM(*ca->Issue(pub, "node", base::kHour * 24 * 5000));
  // 5000 days are requested, but the CA made at the same clock time ends after 3650, so the
  // earlier date wins.
  EXPECT_EQ(longLived.notAfter(), ca->Cert.notAfter());

  crypto::CertPool pool = PoolFromPEM(ca->PEM);
  // The fake time must be passed in here. verifyChain would judge these certificates by the system
  // clock, which may lie outside their one-hour life.
  ChainCheck ok = verifyChainAt(testing::ders(*ca->Issue(pub, "relay", base::kHour)), pool, crypto::ExtKeyUsage::ServerAuth,
                                clock.Now());
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.peer, (Peer{"relay", ID(pub)}));
}

// Reads an issued certificate with the openssl command, so an encoding mistake shared by this
// library's writer and parser would still show up.
TEST(CA, OpensslReadsTheNodeCertificate) {
  base::fs::TempDir dir;
  auto ca = *LoadOrCreateCA(dir.path());
  std::string pub(crypto::Ed25519PublicOf(crypto::Ed25519GenerateKey()));
  std::string path = dir.Path("node.pem");
  ASSERT_TRUE(base::fs::WriteAtomic(path, *ca->Issue(pub, "node", base::kHour)));
  auto r = testing::openssl({"x509", "-noout", "-text", "-in", path});
  ASSERT_TRUE(r.ok()) << r.output;
  const std::string& text = r.output;
  EXPECT_NE(text.find("URI:tamsel://node/" + ID(pub)), std::string::npos) << text;
  // The identity lives in the URI alone; a DNS or IP name would invite checks by host name.
  EXPECT_EQ(text.find("DNS:"), std::string::npos) << text;
  EXPECT_EQ(text.find("IP Address:"), std::string::npos) << text;
  // The line break straight after "Digital Signature" matters: it proves that no second key usage
  // is listed. The spaces are openssl's own indentation.
  EXPECT_NE(text.find("X509v3 Key Usage: critical\n                Digital Signature\n"), std::string::npos) << text;
  EXPECT_NE(text.find("TLS Web Server Authentication, TLS Web Client Authentication"), std::string::npos) << text;
  EXPECT_NE(text.find("Signature Algorithm: ED25519"), std::string::npos) << text;
  EXPECT_NE(text.find("Subject: CN = node " + ID(pub)), std::string::npos) << text;
}

TEST(PeerOf, RefusesCertificatesThatDoNotNameTheirKey) {
  base::fs::TempDir dir;
  auto ca = *LoadOrCreateCA(dir.path());
  // With the CA key in hand, testing::withURIs can sign certificates whose URI lists Issue would
  // not produce, such as two identities or another key's ID.
  std::string caKey = *base::fs::ReadFile(dir.Path("ca.key"));
  std::string pub(crypto::Ed25519PublicOf(crypto::Ed25519GenerateKey()));
  std::string other(crypto::Ed25519PublicOf(crypto::Ed25519GenerateKey()));
  std::string uri = "tamsel://node/" + ID(pub);

  // A P-256 key, from the openssl command, with a well-formed tamsel URI.
  std::string ecKey = dir.Path("ec.key"), ecCert = dir.Path("ec.pem");
  // A self-signed certificate will do, since PeerOf takes no trust pool and judges the certificate
  // by itself.
  auto made = testing::openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                "-subj", "/CN=ec", "-addext", "subjectAltName=" + std::string("URI:") + uri, "-keyout",
                                ecKey, "-out", ecCert});
  ASSERT_TRUE(made.ok()) << made.output;

  struct Case {
    const char* name;
    crypto::Certificate cert;
    std::string want;
  };
  // URIs of other schemes are ignored, so the first case still has one identity. Tamsel URIs are
  // counted rather than compared, so listing the same one twice is refused as well.
  std::vector<Case> cases = {
      {"one identity", testing::withURIs(*ca, caKey, pub, {"https://x/y", uri}), ""},
      {"two identities", testing::withURIs(*ca, caKey, pub, {uri, "tamsel://relay/" + ID(pub)}),
       "certificate must carry exactly one tamsel identity"},
      {"the same identity twice", testing::withURIs(*ca, caKey, pub, {uri, uri}),
       "certificate must carry exactly one tamsel identity"},
      {"no identity", testing::withURIs(*ca, caKey, pub, {"https://node/x"}),
       "certificate must carry exactly one tamsel identity"},
      {"another key's ID", testing::withURIs(*ca, caKey, pub, {"tamsel://node/" + ID(other)}),
       "certificate identity does not match its key"},
      {"not ed25519", *ParseCertPEM(*base::fs::ReadFile(ecCert)), "certificate key is not ed25519"},
  };
  for (const Case& c : cases) {
    auto p = PeerOf(c.cert);
    if (c.want.empty()) {
      ASSERT_TRUE(p) << c.name << ": " << p.error().message();
      EXPECT_EQ(*p, (Peer{"node", ID(pub)}));
    } else {
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error().message(), c.want) << c.name;
    }
  }
}

TEST(CertsPEM, ParsingAndLeaves) {
  base::fs::TempDir dir;
  auto ca = *LoadOrCreateCA(dir.path());
  std::string key = crypto::Ed25519GenerateKey();
  std::string cert = *ca->Issue(crypto::Ed25519PublicOf(key), "node", base::kHour);
  // Holds three blocks in order: the private key, the component certificate and the CA
  // certificate. ParseCertsPEM finds two certificates in it, while ParseCertPEM stops at the key
  // because it looks at the first block alone.
  std::string keyFirst = testing::keyPEM(key) + cert + ca->PEM;

  auto all = ParseCertsPEM(keyFirst);  // the key block before the certificates is skipped
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  EXPECT_EQ(ParseCertPEM(keyFirst).error().message(), "no certificate PEM block");
  EXPECT_EQ(ParseCertsPEM(testing::keyPEM(key)).error().message(), "no certificate PEM block");
  // A block labelled as a certificate that does not parse is an error; it is not skipped like a
  // block of another type.
  EXPECT_FALSE(ParseCertsPEM(crypto::PEMEncode("CERTIFICATE", "garbage")));

  auto leaf = leafFor(key, cert + ca->PEM);
  ASSERT_TRUE(leaf) << leaf.error().message();
  EXPECT_EQ(leaf->peer, (Peer{"node", ID(crypto::Ed25519PublicOf(key))}));
  // Both certificates of the PEM text are presented in a handshake, while the parsed leaf is the
  // first one.
  EXPECT_EQ(leaf->cert->tls->chain().size(), 2u);
  EXPECT_EQ(leaf->cert->leaf.der(), ParseCertPEM(cert)->der());
  EXPECT_EQ(leafFor(crypto::Ed25519GenerateKey(), cert).error().message(), "certificate is for a different key");

  ChainCheck none = verifyChain({}, PoolFromPEM(ca->PEM), crypto::ExtKeyUsage::ClientAuth);
  EXPECT_EQ(none.err->message(), "no certificate presented");
  // A failed check still hands back the parsed leaf.
  ChainCheck stranger = verifyChain(testing::ders(cert), PoolFromPEM(pemOf(testing::makeCA("x", 0).cert)),
                                    crypto::ExtKeyUsage::ClientAuth);
  ASSERT_TRUE(stranger.err);
  ASSERT_TRUE(stranger.leaf);
}

TEST(CA, TwoTierChainTravelsWithTheCertificate) {
  // The root's path length of 1 leaves room for one CA beneath it; the intermediate's 0 leaves
  // room for none.
  testing::KeyedCert root = testing::makeCA("gpu-tamsel root", 1);
  testing::KeyedCert inter = testing::makeCA("gpu-tamsel intermediate", 0, &root);
  // The signing pair is the intermediate's, while the PEM that others trust is the root's. The
  // last argument is the chain that Issue appends after each certificate.
  CA ca(inter.cert, inter.key, pemOf(root.cert), true, pemOf(inter.cert));
  std::string pub(crypto::Ed25519PublicOf(crypto::Ed25519GenerateKey()));
  std::string pem = *ca.Issue(pub, "gateway", base::kHour);
  std::vector<std::string> chain = testing::ders(pem);
  ASSERT_EQ(chain.size(), 2u);  // component, then intermediate
  EXPECT_EQ(chain[1], inter.cert.der());
  ChainCheck r = verifyChain(chain, PoolFromPEM(ca.PEM), crypto::ExtKeyUsage::ClientAuth);
  EXPECT_FALSE(r.err) << r.err->message();
  ChainCheck alone = verifyChain({chain[0]}, PoolFromPEM(ca.PEM), crypto::ExtKeyUsage::ClientAuth);
  EXPECT_TRUE(alone.err);  // without the intermediate the root alone is not enough
}

TEST(Signatures, CASignedAndChainSignedTable) {
  testing::KeyedCert root = testing::makeCA("root", 1);
  testing::KeyedCert inter = testing::makeCA("intermediate", 0, &root);
  testing::KeyedCert stranger = testing::makeCA("stranger", 0);
  CA ca(inter.cert, inter.key, pemOf(root.cert), true, pemOf(inter.cert));
  std::string componentKey = crypto::Ed25519GenerateKey();
  // A second authority signs with the root key directly, which gives a component certificate that
  // chains to the anchors in one step.
  CA flat(root.cert, root.key, pemOf(root.cert), false, "");
  std::string component = *flat.Issue(crypto::Ed25519PublicOf(componentKey), "gateway", base::kHour);

  const std::string msg = "signed list";
  std::string byRoot = *crypto::Ed25519Sign(root.key, msg);
  std::string byInter = *ca.Sign(msg);
  std::string byComponent = *crypto::Ed25519Sign(componentKey, msg);
  // The unrelated certificate comes first, so a check that stopped at the first anchor would fail.
  std::string anchors = pemOf(stranger.cert) + pemOf(root.cert);

  EXPECT_TRUE(VerifyCASigned(anchors, msg, byRoot));  // any CA of the bundle
  // The root vouches for the intermediate, but VerifyCASigned does not follow chains: the
  // signature must come from a certificate in the bundle itself.
  EXPECT_EQ(VerifyCASigned(anchors, msg, byInter).error().message(), "not signed by this CA");
  EXPECT_EQ(VerifyCASigned(anchors, "other", byRoot).error().message(), "not signed by this CA");
  EXPECT_EQ(VerifyCASigned("no pem here", msg, byRoot).error().message(), "no certificate in the CA PEM");

  struct Case {
    const char* name;
    std::string anchors, signer, signature;
    std::string want;  // empty: success; otherwise the message's start
  };
  // The component case matters most: its certificate chains to the root and its signature is
  // genuine, yet it is refused because a component may not sign on behalf of the CA.
  std::vector<Case> cases = {
      {"empty signer, root signature", anchors, "", byRoot, ""},
      {"empty signer, other signature", anchors, "", byInter, "not signed by this CA"},
      {"empty signer, no anchors", "", "", byRoot, "no certificate in the CA PEM"},
      {"intermediate signer", anchors, ca.chain(), byInter, ""},
      {"intermediate signer, wrong signature", anchors, ca.chain(), byRoot, "not signed by this CA"},
      {"component signer, good signature", anchors, component, byComponent, "signer is not a CA"},
      {"signer under another anchor", pemOf(stranger.cert), ca.chain(), byInter,
       "signer does not chain to the trust anchor: x509: "},
      {"anchors without a certificate", "junk", ca.chain(), byInter, "bad trust anchor"},
      {"signer not a certificate", anchors, "junk", byInter, "no certificate PEM block"},
  };
  for (const Case& c : cases) {
    auto r = VerifyChainSigned(c.anchors, c.signer, msg, c.signature);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      // Comparing just the start leaves the x509 detail after the prefix free to vary.
      EXPECT_EQ(r.error().message().substr(0, c.want.size()), c.want) << c.name << ": " << r.error().message();
    }
  }
  // A verifier holding nothing but the root accepts the pair, because SignChained sends the
  // intermediate along.
  auto ca2 = ca.SignChained(msg);
  EXPECT_TRUE(VerifyChainSigned(pemOf(root.cert), ca2->chain, msg, ca2->signature));
}

}  // namespace
}  // namespace pki
