/*
 * Makes roots and intermediates, rebuilds root keys from picked shares, and checks the
 * certificates, signatures and exact error texts that come back. The folder tests then write
 * root.pem, ca.pem and ca.key to a temporary directory and load them with LoadOrCreateCA, so the
 * output of NewRoot and NewIntermediate is tested in the form a two-tier CA reads. Tests that only
 * need some valid root share one; those that need other limits or a foreign root make their own.
 * Fake clocks stand behind the validity bounds that are compared for equality.
 */
#include "pki/root.h"

#include <gtest/gtest.h>

#include "base/crypto/ed25519.h"
#include "base/fs.h"
#include "pki/ca.h"
#include "pki/certs.h"
#include "pki/pki_testing.h"
#include "pki/shamir.h"

namespace pki {
namespace {

namespace crypto = base::crypto;

const base::Duration kDay = base::kHour * 24;

// A root of 5 shares with threshold 3, made once for the tests that only read it.
const NewRootResult& sharedRoot() {
  // The 365 days are a limit the intermediate tests lean on: 90 days fit inside them, 366 do not.
  // No clock is passed, so users of this root must work near the real time.
  static const NewRootResult root = *NewRoot(5, 3, kDay * 365);
  return root;
}

// Indices are positions from 0, while share texts count from 1: {4, 0, 2} picks the shares
// numbered 5, 1 and 3. Order is kept and an index may repeat, which the duplicate case needs.
std::vector<std::string> pick(const std::vector<std::string>& shares, std::vector<int> which) {
  std::vector<std::string> out;
  for (int i : which) out.push_back(shares[size_t(i)]);
  return out;
}

// Writes a two-tier TLS folder: root.pem, ca.pem and ca.key.
void writeFolder(const std::string& dir, const std::string& rootPEM, const NewIntermediateResult& inter) {
  // A failed ASSERT in a helper returns from the helper alone; the calling test is marked failed
  // but runs on.
  ASSERT_TRUE(base::fs::WriteAtomic(dir + "/root.pem", rootPEM, 0644));
  ASSERT_TRUE(base::fs::WriteAtomic(dir + "/ca.pem", inter.pem, 0644));
  ASSERT_TRUE(base::fs::WriteAtomic(dir + "/ca.key", inter.key, 0600));
}

TEST(Root, CertificateProfileAndShares) {
  // A fixed time in whole seconds lets notBefore and notAfter be compared for equality.
  base::FakeClock clock(base::Time::Unix(1'800'000'000));
  auto root = NewRoot(5, 3, kDay * 3650, clock);
  ASSERT_TRUE(root) << root.error().message();
  ASSERT_EQ(root->shares.size(), 5u);
  auto cert = *ParseCertPEM(root->pem);
  EXPECT_EQ(cert.subjectCommonName(), "gpu-tamsel root " + ID(cert.ed25519PublicKey()));
  EXPECT_EQ(cert.issuerCommonName(), cert.subjectCommonName());
  EXPECT_TRUE(cert.isCA());
  // Path length 1 leaves room for one CA below the root; the intermediate has 0 and can therefore
  // issue only end certificates.
  EXPECT_EQ(cert.maxPathLen(), 1);
  EXPECT_EQ(cert.keyUsage(), uint32_t(crypto::kKeyUsageDigitalSignature | crypto::kKeyUsageCertSign));
  EXPECT_EQ(cert.notBefore(), clock.Now() - base::kHour);
  EXPECT_EQ(cert.notAfter(), clock.Now() + kDay * 3650);
  // The shares hold the seed of the certificate's key, and nothing else.
  auto seed = Combine(pick(root->shares, {4, 0, 2}));
  ASSERT_EQ(seed->size(), 32u);
  EXPECT_EQ(crypto::Ed25519PublicOf(*crypto::Ed25519KeyFromSeed(*seed)), cert.ed25519PublicKey());

  // Two shares can't meet a threshold of 3; the text is the one Split gives for k > n.
  EXPECT_EQ(NewRoot(2, 3, kDay).error().message(), "need 2 <= threshold <= shares <= 255");
}

TEST(Root, QuorumRebuildsTheKeyAndFewerAreRefused) {
  const NewRootResult& root = sharedRoot();
  // These are the shares numbered 2, 4 and 5: a quorum need not include share 1 or be consecutive.
  auto key = rootKey(pick(root.shares, {1, 3, 4}), root.pem);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(crypto::Ed25519PublicOf(key->key), key->cert.ed25519PublicKey());

  auto sig = RootSign(pick(root.shares, {0, 1, 2}), root.pem, "manifest");
  ASSERT_TRUE(sig) << sig.error().message();
  EXPECT_TRUE(VerifyCASigned(root.pem, "manifest", *sig));

  struct Case {
    const char* name;
    std::vector<std::string> shares;
    std::string pem;
    std::string want;
  };
  // With a threshold of 2, the two shares picked below do rebuild a proper root key, just not the
  // one certified in root.pem. Only the comparison with the certificate can refuse them.
  auto other = *NewRoot(3, 2, kDay);
  // The cases fail at different depths. Two shares of three still combine to 32 bytes, so the
  // mismatch shows only in the public key. The sixteen-byte text is rebuilt correctly but is too
  // short for a 32-byte seed. Picking {2, 2, 3} repeats index 3, which Combine refuses before it
  // interpolates.
  std::vector<Case> cases = {
      {"two of three", pick(root.shares, {0, 1}), root.pem, "the 2 shares given do not rebuild this root's key"},
      {"another root's shares", pick(other.shares, {0, 1}), root.pem,
       "the 2 shares given do not rebuild this root's key"},
      {"not a seed", *Split("sixteen byte key", 3, 2), root.pem, "shares do not hold a root key"},
      {"duplicate", pick(root.shares, {2, 2, 3}), root.pem, "duplicate share"},
      {"one share", pick(root.shares, {0}), root.pem, "need at least 2 shares"},
      {"no root", pick(root.shares, {0, 1, 2}), "not pem", "no certificate PEM block"},
  };
  // Signing and issuing must refuse with the same text as rootKey, so each input goes through all
  // three.
  for (const Case& c : cases) {
    auto r = rootKey(c.shares, c.pem);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    EXPECT_EQ(RootSign(c.shares, c.pem, "m").error().message(), c.want) << c.name;
    EXPECT_EQ(NewIntermediate(c.shares, c.pem, kDay).error().message(), c.want) << c.name;
  }
}

TEST(Intermediate, IssuesUnderTheRootAndLoadsAsTheTwoTierCA) {
  const NewRootResult& root = sharedRoot();
  // Certificate times hold whole seconds, so a fraction left in the clock would break the equality
  // checks on the validity. The time is the real one because the shared root's validity began
  // around now.
  base::FakeClock clock(base::SystemClock().Now().Truncate(base::kSecond));
  auto inter = NewIntermediate(pick(root.shares, {0, 2, 4}), root.pem, kDay * 90, clock);
  ASSERT_TRUE(inter) << inter.error().message();
  // A raw 64-byte Ed25519 private key, which writeFolder stores in ca.key as it is, without PEM.
  ASSERT_EQ(inter->key.size(), 64u);
  auto cert = *ParseCertPEM(inter->pem);
  EXPECT_EQ(cert.subjectCommonName(), "gpu-tamsel intermediate " + ID(cert.ed25519PublicKey()));
  EXPECT_EQ(cert.issuerCommonName(), ParseCertPEM(root.pem)->subjectCommonName());
  EXPECT_EQ(cert.maxPathLen(), 0);
  EXPECT_EQ(cert.keyUsage(), uint32_t(crypto::kKeyUsageDigitalSignature | crypto::kKeyUsageCertSign));
  EXPECT_EQ(cert.notBefore(), clock.Now() - base::kMinute * 5);
  EXPECT_EQ(cert.notAfter(), clock.Now() + kDay * 90);

  base::fs::TempDir dir;
  writeFolder(dir.path(), root.pem, *inter);
  auto ca = LoadOrCreateCA(dir.path(), clock);
  ASSERT_TRUE(ca) << ca.error().message();
  EXPECT_TRUE((*ca)->TwoTier);
  // The root alone is what others trust; the intermediate appears only in chain(), to be sent
  // along with what it issued.
  EXPECT_EQ((*ca)->PEM, root.pem);
  EXPECT_EQ((*ca)->chain(), inter->pem);
  EXPECT_EQ((*ca)->Cert.der(), cert.der());

  // A component certificate travels with the intermediate and verifies against root.pem.
  std::string pub(crypto::Ed25519PublicOf(crypto::Ed25519GenerateKey()));
  auto issued = (*ca)->Issue(pub, "node", base::kHour);
  ASSERT_TRUE(issued);
  std::vector<std::string> presented = testing::ders(*issued);
  ASSERT_EQ(presented.size(), 2u);
  // The pool is read from root.pem and holds no intermediate, so the check can succeed only
  // through the second certificate presented.
  ChainCheck check = verifyChain(presented, PoolFromPEM(*base::fs::ReadFile(dir.Path("root.pem"))),
                                 crypto::ExtKeyUsage::ClientAuth);
  EXPECT_FALSE(check.err) << check.err->message();
  EXPECT_EQ(check.peer.Role, "node");
  auto signed_ = (*ca)->SignChained("relays");
  EXPECT_TRUE(VerifyChainSigned(root.pem, signed_->chain, "relays", signed_->signature));

  // One that would outlive the root is refused.
  auto tooLong = NewIntermediate(pick(root.shares, {0, 1, 2}), root.pem, kDay * 366, clock);
  // The shared root ends 365 days after it was made, moments ago, so 366 days from now is about a
  // day too long.
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message(), "intermediate would outlive the root");
}

TEST(TwoTierCA, LoadRefusals) {
  const NewRootResult& root = sharedRoot();
  auto shares = pick(root.shares, {0, 1, 2});
  // Both intermediates come from one root but have different keys. Putting the second one's key
  // beside the first one's certificate gives two well-formed files that don't belong together.
  auto inter = *NewIntermediate(shares, root.pem, kDay * 30);
  auto otherInter = *NewIntermediate(shares, root.pem, kDay * 30);
  // The stranger's certificate and key do match each other, so its case gets past the key
  // comparison and must be stopped by the chain to root.pem.
  auto strangerRoot = *NewRoot(3, 2, kDay * 60);
  auto stranger = *NewIntermediate(pick(strangerRoot.shares, {0, 1}), strangerRoot.pem, kDay * 30);
  testing::KeyedCert legacy = testing::makeCA("gpu-tamsel CA", 0);
  // The impostor has the same subject and issuer name as a self-signed certificate would, so
  // comparing names is not enough to find it out; the signature has to be checked with its own
  // key.
  testing::KeyedCert legacyImpostor = testing::makeCA("gpu-tamsel CA", 0, &legacy);  // signed by another key
  // Used twice: as a legacy-ca.pem that is no CA certificate, and at the end as an old certificate
  // that must still verify.
  std::string componentPEM = *CA(legacy.cert, legacy.key, testing::pemOf(legacy.cert), false, "")
                                  .Issue(crypto::Ed25519PublicOf(crypto::Ed25519GenerateKey()), "node", base::kHour);

  // `prepare` gets the path of a folder that writeFolder has just filled and spoils it. Only a
  // prefix is compared because some messages go on with details such as a path.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> prepare;
    std::string want;  // the start of the error
  };
  // The first six cases damage the two-tier files themselves; the last three leave those intact
  // and add a bad legacy-ca.pem.
  std::vector<Case> cases = {
      {"no ca.key", [&](const std::string& d) { (void)base::fs::Remove(d + "/ca.key"); }, "two-tier CA: open "},
      {"no ca.pem", [&](const std::string& d) { (void)base::fs::Remove(d + "/ca.pem"); }, "open "},
      {"another intermediate's key",
       [&](const std::string& d) { (void)base::fs::WriteAtomic(d + "/ca.key", otherInter.key); },
       "ca.key does not match ca.pem"},
      {"short key", [&](const std::string& d) { (void)base::fs::WriteAtomic(d + "/ca.key", "short"); },
       "ca.key does not match ca.pem"},
      {"root.pem without a certificate",
       [&](const std::string& d) { (void)base::fs::WriteAtomic(d + "/root.pem", "nothing"); }, "bad root.pem"},
      {"intermediate of another root",
       [&](const std::string& d) {
         (void)base::fs::WriteAtomic(d + "/ca.pem", stranger.pem);
         (void)base::fs::WriteAtomic(d + "/ca.key", stranger.key);
       },
       "intermediate CA does not chain to root.pem (or has expired): x509: "},
      {"legacy component certificate",
       [&](const std::string& d) { (void)base::fs::WriteAtomic(d + "/legacy-ca.pem", componentPEM); },
       "legacy-ca.pem is not a self-signed CA certificate"},
      {"legacy signed by another key",
       [&](const std::string& d) {
         (void)base::fs::WriteAtomic(d + "/legacy-ca.pem", testing::pemOf(legacyImpostor.cert));
       },
       "legacy-ca.pem is not a self-signed CA certificate"},
      {"legacy not a certificate",
       [&](const std::string& d) { (void)base::fs::WriteAtomic(d + "/legacy-ca.pem", "junk"); },
       "legacy-ca.pem is not a self-signed CA certificate"},
  };
  // Every case starts from a fresh, complete folder, so its one change is the sole cause of the
  // refusal.
  for (const Case& c : cases) {
    base::fs::TempDir dir;
    writeFolder(dir.path(), root.pem, inter);
    c.prepare(dir.path());
    auto ca = LoadOrCreateCA(dir.path());
    ASSERT_FALSE(ca) << c.name;
    EXPECT_EQ(ca.error().message().substr(0, c.want.size()), c.want) << c.name << ": " << ca.error().message();
    // LoadOrCreateCA makes a CA in an empty folder. Here a root.pem and ca.pem are present, so a
    // missing key must end in an error and not in a newly written ca.key.
    if (c.want == "two-tier CA: open ") {
      EXPECT_FALSE(base::fs::Exists(dir.Path("ca.key"))) << "no CA is made there";
    }
  }

  // Expired: the intermediate's end is checked against the load time.
  base::fs::TempDir dir;
  writeFolder(dir.path(), root.pem, inter);
  // Day 31 is past the intermediate's 30 days but well within the root's 365, so the expiry
  // reported can only be the intermediate's.
  base::FakeClock later(base::SystemClock().Now() + kDay * 31);
  auto expired = LoadOrCreateCA(dir.path(), later);
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().is(crypto::ErrCertificateExpired)) << expired.error().message();

  // A genuine legacy CA joins the bundle after one line feed.
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("legacy-ca.pem"), testing::pemOf(legacy.cert)));
  // The same folder that was refused as expired; without the later clock it is back within its 30
  // days.
  auto withLegacy = LoadOrCreateCA(dir.path());
  ASSERT_TRUE(withLegacy) << withLegacy.error().message();
  EXPECT_EQ((*withLegacy)->PEM, root.pem + "\n" + testing::pemOf(legacy.cert));
  // The old certificate doesn't chain to the new root, so it verifies only because the bundle
  // carries the legacy CA as well.
  std::vector<std::string> old = testing::ders(componentPEM);
  EXPECT_FALSE(verifyChain(old, PoolFromPEM((*withLegacy)->PEM), crypto::ExtKeyUsage::ClientAuth).err)
      << "what the legacy CA issued stays trusted";
}

}  // namespace
}  // namespace pki
