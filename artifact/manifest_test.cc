/*
 * Exercises the model manifest from JSON body to signature to file check. Manifests are built in
 * memory, signed with a CA or with shares of an offline root, and passed back through Verify,
 * which must return an equal manifest. Error cases compare the whole message, so rewording an
 * error breaks these tests. The last test writes small files and compares their digest and size
 * with a manifest.
 */
#include "artifact/manifest.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "pki/ca.h"
#include "pki/root.h"

namespace artifact {
namespace {

const std::string kABC = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";  // SHA-256 of "abc"

// An Encrypted of false and an empty PlainSHA256 drop out of the body, and the exact strings pin
// the field order and the lack of spaces.
TEST(Manifest, BodyIsCompactWithOptionalFieldsLeftOut) {
  Manifest plain{.Model = "m", .SHA256 = "ab", .Size = 5};
  EXPECT_EQ(plain.Body(), R"({"model":"m","sha256":"ab","size":5})");
  Manifest sealed{.Model = "m", .SHA256 = "ab", .Size = 5, .Encrypted = true, .PlainSHA256 = "cd"};
  EXPECT_EQ(sealed.Body(), R"({"model":"m","sha256":"ab","size":5,"encrypted":true,"plain_sha256":"cd"})");
  EXPECT_EQ(sealed.String(), "{Model:m SHA256:ab Size:5 Encrypted:true PlainSHA256:cd}");
}

TEST(Manifest, SignedByTheCAVerifiesAndNothingElseDoes) {
  // Two folders, because LoadOrCreateCA on the same one could load the first CA again instead of
  // making a second.
  base::fs::TempDir dir, otherDir;
  auto ca = pki::LoadOrCreateCA(dir.path());
  auto other = pki::LoadOrCreateCA(otherDir.path());
  ASSERT_TRUE(ca && other);
  const Manifest m{.Model = "llama", .SHA256 = kABC, .Size = 3, .Encrypted = true, .PlainSHA256 = kABC};
  auto s = Sign(m, **ca);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Body, m.Body());
  EXPECT_EQ(s->Signature.size(), 64u);
  // A bundle verifies when any of its certificates signed.
  auto back = Verify(*s, (*other)->PEM + (*ca)->PEM);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);

  // Keeps the signature made for size 3 and swaps in a well-formed body for size 4, so only the
  // signature can give it away.
  Signed changed = *s;
  changed.Body = Manifest{.Model = "llama", .SHA256 = kABC, .Size = 4}.Body();
  struct tc {
    const char* what;
    Signed s;
    std::string bundle, err;
  };
  const tc cases[] = {
      {"a changed body", changed, (*ca)->PEM, "model manifest: not signed by this CA"},
      {"another CA", *s, (*other)->PEM, "model manifest: not signed by this CA"},
      {"no certificate", *s, "", "model manifest: no certificate in the CA PEM"},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.what);
    auto r = Verify(t.s, t.bundle);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), t.err);
  }
}

TEST(Manifest, SignedByTheOfflineRoot) {
  auto root = pki::NewRoot(3, 2, base::kHour * 24);
  ASSERT_TRUE(root);
  const Manifest m{.Model = "llama", .SHA256 = kABC, .Size = 3};
  // Shares 2 and 0 of three, neither adjacent nor in order: two suffice here, whichever come
  // first.
  auto s = SignWithRoot(m, {root->shares[2], root->shares[0]}, root->pem);
  ASSERT_TRUE(s) << s.error().message();
  auto back = Verify(*s, root->pem);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);

  auto stranger = pki::NewRoot(3, 2, base::kHour * 24);
  // Shares of another root must fail at signing, against the given certificate, and not yield a
  // signature that fails later in Verify.
  auto bad = SignWithRoot(m, {stranger->shares[0], stranger->shares[1]}, root->pem);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "the 2 shares given do not rebuild this root's key");
}

TEST(Manifest, HashAndCheckRealFiles) {
  base::fs::TempDir dir;
  const std::string path = dir.Path("m.gguf");
  ASSERT_TRUE(base::fs::WriteAtomic(path, "abc"));
  auto d = HashFile(path);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->sha256, kABC);
  EXPECT_EQ(d->size, 3);

  Manifest m{.Model = "llama", .SHA256 = kABC, .Size = 3};
  EXPECT_TRUE(m.CheckFile(path));

  ASSERT_TRUE(base::fs::WriteAtomic(path, "abd"));  // same size, other digest
  auto r = m.CheckFile(path);
  ASSERT_FALSE(r);
  // The message shows only the first 16 hexadecimal digits of each digest.
  EXPECT_EQ(r.error().message(), path + " does not match the signed manifest of llama (sha256 a52d159f262b2c6d\u2026, "
                                        "want ba7816bf8f01cfea\u2026): refusing to load");
  ASSERT_TRUE(base::fs::WriteAtomic(path, "abcd"));
  // With the size made to agree, only the digest comparison can reject the file.
  m.Size = 4;  // right size for "abcd", digest of "abc"
  EXPECT_FALSE(m.CheckFile(path));

  auto missing = m.CheckFile(dir.Path("gone.gguf"));
  ASSERT_FALSE(missing);
  // A missing file keeps its own error kind, so callers can tell it from a mismatch.
  EXPECT_TRUE(missing.error().is(base::fs::ErrNotExist));
  EXPECT_EQ(missing.error().message(), "open " + dir.Path("gone.gguf") + ": no such file or directory");
}

}  // namespace
}  // namespace artifact
