/*
 * Checks the verifier against signatures made with generated keys, in both the legacy and the
 * pre-hashed form. Each pass first accepts the untouched signature, then changes one thing at a
 * time: the data, the key, the trusted comment or the signature's length. sigLines and joinLines
 * take a signature file apart and rebuild it, so that a single line can be altered.
 */
#include "desktop/update/minisign.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/fs.h"
#include "testing/fileserver/app_feed.h"

namespace desktop {
namespace {

// The signature file's lines, to change one of them.
std::vector<std::string> sigLines(const std::string& b64) {
  std::vector<std::string> out;
  std::string text = *base::Base64Decode(b64);
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    // Without a final line feed nl is npos; the length is then larger than what remains, and
    // substr stops at the end of the text.
    out.push_back(text.substr(at, nl - at));
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return base::Base64Encode(text);
}

TEST(Minisign, TheProgramsSignaturesVerifyAndEveryChangeFails) {
  base::fs::TempDir tmp;
  // The second pair supplies a well-formed key with another id, for the wrong-key case.
  standin::MinisignKeys keys(tmp.Path("keys")), other(tmp.Path("other"));
  ASSERT_TRUE(keys.ok() && other.ok()) << "minisign did not make keys";
  // The Base64 of the whole key file. Its comment names the key's random ID in hex without
  // leading zeros, so its length is not fixed: one key in 256 makes a shorter file.
  auto file = base::Base64Decode(keys.publicKey());
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->starts_with("untrusted comment: minisign public key ")) << *file;
  auto key = ParseMinisignKey(keys.publicKey());
  ASSERT_TRUE(key) << key.error().message();
  auto otherKey = ParseMinisignKey(other.publicKey());
  ASSERT_TRUE(otherKey);

  const std::string installer = "#!/bin/sh\necho installing\n";
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("installer"), installer));
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy Ed" : "pre-hashed ED");
    std::string sig = keys.Sign(tmp.Path("installer"), legacy);
    ASSERT_FALSE(sig.empty());
    EXPECT_EQ(base::Base64Decode(sigLines(sig)[1])->substr(0, 2), legacy ? "Ed" : "ED") << "the algorithm tag";
    EXPECT_TRUE(VerifyMinisign(*key, sig, installer));

    std::string changed = installer;
    // Flips the lowest bit of the "b" in "/bin", making it "c" and leaving the length unchanged.
    changed[3] ^= 1;
    EXPECT_FALSE(VerifyMinisign(*key, sig, changed)) << "a changed installer byte";
    auto wrongKey = VerifyMinisign(*otherKey, sig, installer);
    ASSERT_FALSE(wrongKey);
    EXPECT_EQ(wrongKey.error().message(), "the signature was made with another key");

    auto lines = sigLines(sig);
    // The data signature still matches here, so the exact message shows that it was the global
    // signature that failed.
    lines[2] += " edited";
    auto edited = VerifyMinisign(*key, joinLines(lines), installer);
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error().message(), "the signature's trusted comment does not match");

    lines = sigLines(sig);
    std::string raw = *base::Base64Decode(lines[1]);
    // Dropping one of the 74 bytes must be caught by the size check, before the bytes reach
    // libsodium.
    lines[1] = base::Base64Encode(raw.substr(0, raw.size() - 1));  // a 63-byte signature
    EXPECT_FALSE(VerifyMinisign(*key, joinLines(lines), installer));
  }
  // The layout of two lines is right, but four Base64 characters give at most three bytes, far
  // from the 42 required.
  EXPECT_FALSE(ParseMinisignKey(base::Base64Encode("untrusted comment: x\nRWQ=\n")));
  EXPECT_FALSE(ParseMinisignKey("not base64!"));
}

}  // namespace
}  // namespace desktop
