/*
 * Runs checkCatalogManifests on one encrypted entry under a two-tier CA, changing only its
 * manifest between calls: matching, signed but different, signed by the wrong key, and absent.
 */
#include <gtest/gtest.h>

#include "artifact/manifest.h"
#include "base/fs.h"
#include "garnock/controller/start_checks.h"
#include "pki/ca.h"
#include "pki/root.h"

namespace garnock {
namespace {

// A two-tier CA folder: the offline root's certificate and an intermediate under it.
struct twoTier {
  base::fs::TempDir dir;
  pki::NewRootResult root;
  std::shared_ptr<const pki::CA> ca;
  twoTier() {
    // Three root shares with a threshold of two. The intermediate lives one day, well within the
    // root's ten.
    root = *pki::NewRoot(3, 2, base::kHour * 24 * 10);
    auto inter = pki::NewIntermediate({root.shares[0], root.shares[1]}, root.pem, base::kHour * 24);
    EXPECT_TRUE(base::fs::WriteAtomic(dir.Path("root.pem"), root.pem));
    EXPECT_TRUE(base::fs::WriteAtomic(dir.Path("ca.pem"), inter->pem));
    EXPECT_TRUE(base::fs::WriteAtomic(dir.Path("ca.key"), inter->key));
    // Loads the folder just filled, so the three files must be written first.
    auto loaded = pki::LoadOrCreateCA(dir.path());
    EXPECT_TRUE(loaded) << loaded.error().message();
    ca = *loaded;
  }
  // Uses shares 2 and 0, while the intermediate was made with 0 and 1: any two will do.
  artifact::Signed rootSigned(const artifact::Manifest& m) {
    return *artifact::SignWithRoot(m, {root.shares[2], root.shares[0]}, root.pem);
  }
};

TEST(CatalogManifests, TwoTierNeedsAMatchingRootSignedManifest) {
  twoTier t;
  ASSERT_TRUE(t.ca && t.ca->TwoTier);
  CatalogModel m;
  m.Name = "m";
  m.File = "m.smf";
  m.SHA256 = std::string(64, 'a');
  m.Size = 10;
  m.Encrypted = true;
  m.PlainSHA256 = std::string(64, 'b');
  // Mirrors `m` field by field, since the check compares all five.
  const artifact::Manifest full{.Model = "m", .SHA256 = m.SHA256, .Size = 10, .Encrypted = true, .PlainSHA256 = m.PlainSHA256};

  m.Manifest = t.rootSigned(full);
  EXPECT_TRUE(checkCatalogManifests({m}, *t.ca));

  // What the "manifest" command makes of a sealed file carries no "encrypted".
  m.Manifest = t.rootSigned(artifact::Manifest{.Model = "m", .SHA256 = m.SHA256, .Size = 10});
  // The signature is good here; Encrypted and PlainSHA256 differ, and that alone must be enough to
  // refuse.
  auto r = checkCatalogManifests({m}, *t.ca);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "model m: root-signed manifest {Model:m SHA256:" + m.SHA256 +
                                     " Size:10 Encrypted:false PlainSHA256:} does not match the catalog entry");

  // Signed by the intermediate, not by the root.
  m.Manifest = *artifact::Sign(full, *t.ca);
  // The fields match this time, so only the signer can be the cause.
  r = checkCatalogManifests({m}, *t.ca);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "model m: model manifest: not signed by this CA");

  // Without a manifest the check returns before it verifies anything, and the error tells how to
  // make one.
  m.Manifest.reset();
  r = checkCatalogManifests({m}, *t.ca);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "model m has no root-signed manifest; with a two-tier CA every model needs one (run: garnock manifest -in "
            "m.smf -model m -root root.pem -root-shares ...)");
}

}  // namespace
}  // namespace garnock
