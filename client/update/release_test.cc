/*
 * Tests manifest verification, key parsing, version order, name and mirror rules, and file
 * digests. Fresh Ed25519 keys are generated for the signing tests, and the manifests are signed in
 * the test itself, so no stored key or fixture is needed. Tables of cases name the failing row in
 * their messages, and error texts are compared whole where the updater code words them itself.
 */
#include "client/update/release.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/crypto/ed25519.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "client/update/pubkeys.h"
#include "client/update/version_order.h"

namespace client {
namespace {

struct Keys {
  // These are the private keys; pubs() derives the public halves in the same order.
  std::string first = base::crypto::Ed25519GenerateKey(), second = base::crypto::Ed25519GenerateKey();
  std::vector<std::string> pubs() const {
    return {std::string(base::crypto::Ed25519PublicOf(first)), std::string(base::crypto::Ed25519PublicOf(second))};
  }
};

// Signs the raw text, not its Base64 form, because verification runs over the decoded bytes.
std::string sign(const std::string& key, const std::string& bytes) {
  return base::Base64Encode(*base::crypto::Ed25519Sign(key, bytes));
}

TEST(ReleaseManifest, EitherKeyVerifiesTheExactBytes) {
  Keys k;
  // Unusual spacing and an unknown member: the signature covers the bytes as sent.
  const std::string text = R"({ "version":"0.2.0","future":1,"rollout_pct":50,
    "files":{"linux/amd64":[{"name":"tembramesh-core","url":"https://a/c","sha256":"ab","size":3,"mirrors":["https://m/c"]}]},
    "mirrors":["https://b/"],"onions":{"gateway":["x.onion"]},
    "successor":{"name":"next","version":"1.0","files":{}}})";
  // Signed with the second key, so the first attempt must fail and the loop must go on to the next
  // key.
  auto rel = VerifyReleaseAny(k.pubs(), base::Base64Encode(text), sign(k.second, text));
  ASSERT_TRUE(rel) << rel.error().message();
  EXPECT_EQ(rel->Version, "0.2.0");
  // RolloutPct is optional, so this comparison also fails when the member was not read.
  EXPECT_EQ(rel->RolloutPct, 50);
  ASSERT_EQ(rel->Files[std::string(kBuildKey)].size(), 1u);
  const ReleaseFile& f = rel->Files[std::string(kBuildKey)][0];
  EXPECT_EQ(f.Name, kCoreProgram);
  EXPECT_EQ(f.Size, 3);
  EXPECT_EQ(f.Mirrors, std::vector<std::string>{"https://m/c"});
  EXPECT_EQ(rel->Onions["gateway"], std::vector<std::string>{"x.onion"});
  ASSERT_TRUE(rel->Successor);
  EXPECT_EQ(rel->Successor->Name, "next");

  // A second, unrelated pair, whose public keys must reject a signature that is otherwise good.
  const Keys other;
  const std::string good = sign(k.first, text);
  // The URL-safe row appends the bytes 3F 3F 3E. Wherever the text's length puts them, one of them
  // ends a three-byte group, and its low six bits are 63 or 62, the two values that URL-safe
  // Base64 writes as "_" and "-". The backslash in the literal prevents a trigraph.
  struct Case {
    const char* what;
    std::vector<std::string> keys;
    std::string release, signature, err;
  } cases[] = {
      {"neither key", other.pubs(), base::Base64Encode(text), good,
       "release manifest: the signature is not the release key's"},
      {"no keys", {}, base::Base64Encode(text), good, "no release key"},
      {"a release that is not Base64", k.pubs(), "%%%", good, "release manifest: unreadable"},
      {"a 63-byte signature", k.pubs(), base::Base64Encode(text), base::Base64Encode(std::string(63, 'x')),
       "release manifest: unreadable signature"},
      {"a 65-byte signature", k.pubs(), base::Base64Encode(text), base::Base64Encode(std::string(65, 'x')),
       "release manifest: unreadable signature"},
      {"URL-safe Base64", k.pubs(), base::Base64URLEncode(text + "?\?>"), good, "release manifest: unreadable"},
      {"one changed byte", k.pubs(), base::Base64Encode(text + " "), good,
       "release manifest: the signature is not the release key's"},
  };
  for (const Case& c : cases) {
    auto r = VerifyReleaseAny(c.keys, c.release, c.signature);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.err) << c.what;
  }
}

TEST(ReleaseManifest, SignedBytesThatAreNotARelease) {
  Keys k;
  const std::string pub(base::crypto::Ed25519PublicOf(k.first));
  // Broken JSON, a number where a string belongs, and an array in place of the object. The
  // signatures are valid, so each failure has to come from the decoder.
  for (const std::string text : {"not json", R"({"version":3})", R"(["0.2.0"])"}) {
    auto r = VerifyRelease(pub, base::Base64Encode(text), sign(k.first, text));
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().message().starts_with("json: ")) << text << ": " << r.error().message();
  }
}

TEST(ReleaseManifest, PubKeysAreTwoStandardBase64Keys) {
  Keys k;
  const std::string a = base::Base64Encode(k.pubs()[0]), b = base::Base64Encode(k.pubs()[1]);
  std::string urlSafe = base::Base64Encode(std::string(32, '\xff'));  // "////…8=" in the standard letters
  // Swapping the letter leaves length and padding intact, so only the alphabet can cause the
  // rejection.
  std::replace(urlSafe.begin(), urlSafe.end(), '/', '_');
  // The rows with a bad second piece start with a good key, which must be dropped too. The 31-byte
  // piece is proper Base64 and fails on size alone. A 32-byte key encodes with a single "=", so
  // cutting one character removes just the padding.
  struct Case {
    std::string text;
    size_t keys;
  } cases[] = {
      {a + "," + b, 2},
      {" " + a + " ,\t" + b + " ,", 2},
      {"", 0},
      {a + "," + base::Base64Encode(std::string(31, 'k')), 0},
      {a + "," + urlSafe, 0},
      {a + "," + b.substr(0, b.size() - 1), 0},  // padding missing
  };
  for (const Case& c : cases) EXPECT_EQ(ParsePubKeys(c.text).size(), c.keys) << c.text;
  // Counting is not enough here: the decoded bytes and their order must match as well.
  EXPECT_EQ(ParsePubKeys(a + "," + b), k.pubs());
}

TEST(ReleaseManifest, VersionOrder) {
  struct Case {
    const char *a, *b;
    bool newer;
  } cases[] = {
      {"0.4.31", "0.4.30", true},  {"0.4.30", "0.4.31", false}, {"0.4.3", "0.4.3.0", false},
      {"0.4.3.0", "0.4.3", false}, {"1.0", "v1.0", false},      {"v1.0", "1.0", false},
      {"1.0", "", true},           {"", "1.0", false},          {"1.0-rc1", "0.1", false},
      {"0.1", "1.0-rc1", true},    {"V1.0", "0.0", false},      {"0.0", "V1.0", true},
      {"1.10", "1.9", true},       {"1.+2", "1.2", false},      {"1.2", "1.+2", false},
      {"1", "1.-1", true},         {"1.-1", "1", false},        {"1..2", "0", false},
      {"1. 2", "0", false},        {"vv1", "0", false},
  };
  for (const Case& c : cases) EXPECT_EQ(versionNewer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  EXPECT_EQ(vparts("v2.0.-3"), (std::vector<int64_t>{2, 0, -3}));
  // This is 2^63, one more than a signed 64-bit integer holds, and it reads as -1. The same digits
  // with a minus sign just fit, as the next check shows.
  EXPECT_EQ(vparts("9223372036854775808"), std::vector<int64_t>{-1}) << "past 64 bits";
  EXPECT_EQ(vparts("-9223372036854775808"), std::vector<int64_t>{INT64_MIN});
}

TEST(ReleaseManifest, SafeNamesAndMirrors) {
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "c:", "/x"}) EXPECT_FALSE(safeName(bad)) << bad;
  // Only the exact names "." and ".." are refused, so three dots pass, as do dots inside a
  // version.
  for (const char* good : {"tembramesh-core.exe", "1.2.3", "...", "a b"}) EXPECT_TRUE(safeName(good)) << good;

  const std::vector<std::string> own = {"https://own/f"};
  EXPECT_EQ(expandFileMirrors(own, {}, "f"), own);
  // The file's own mirror stays in front, and the two bases that trim to nothing leave no entry
  // behind.
  EXPECT_EQ(expandFileMirrors(own, {" https://m1// ", "   ", "https://m2", "///"}, "f"),
            (std::vector<std::string>{"https://own/f", "https://m1/f", "https://m2/f"}));
  EXPECT_EQ(expandFileMirrors({}, {"https://m1/"}, "f"), std::vector<std::string>{"https://m1/f"});
}

TEST(ReleaseManifest, FileDigest) {
  base::fs::TempDir tmp;
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("f"), "abc"));
  FileDigest d = FileSHA256(tmp.Path("f"));
  EXPECT_FALSE(d.Err);
  EXPECT_EQ(d.SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(d.Size, 3);

  // A file that does not open returns before hashing, so its digest is empty text, unlike the
  // folder below, whose digest is that of zero bytes.
  FileDigest missing = FileSHA256(tmp.Path("none"));
  EXPECT_TRUE(missing.Err);
  EXPECT_EQ(missing.SHA256, "");

  // A folder opens but does not read: the digest of nothing comes with the error.
  FileDigest folder = FileSHA256(tmp.path());
  EXPECT_TRUE(folder.Err);
  EXPECT_EQ(folder.SHA256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace client
