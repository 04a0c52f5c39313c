/*
 * Decodes Base64-wrapped minisign files and checks their Ed25519 signatures with libsodium.
 * ParseMinisignKey yields the id and key bytes that VerifyMinisign needs. Verification settles the
 * file's layout, algorithm tag and key id before any cryptography, then checks the signature over
 * the data and last the one over the trusted comment. It succeeds only when both hold.
 */
#include "desktop/update/minisign.h"

#include <sodium.h>

#include <vector>

#include "base/encoding.h"

namespace desktop {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The file's lines without their ends; a final line feed does not start another line.
std::vector<std::string_view> lines(std::string_view text) {
  // The views point into the caller's text, so the decoded file must outlive them.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool initSodium() {
  // The static is initialised once, even with several threads calling. sodium_init returns 1 when
  // the library was already set up, so only a negative result is a failure.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

base::Result<MinisignKey> ParseMinisignKey(std::string_view base64KeyFile) {
  auto file = base::Base64Decode(base64KeyFile);
  if (!file) return base::Error("the update key is not base64");
  auto l = lines(*file);
  if (l.size() != 2 || !startsWith(l[0], kUntrusted)) return base::Error("the update key is not a minisign public key");
  auto raw = base::Base64Decode(l[1]);
  // The 42 bytes are the 2-byte tag, the 8-byte key id and the 32-byte key, which is why the key
  // starts at offset 10.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return base::Error("the update key is not a minisign public key");
  return MinisignKey{raw->substr(2, 8), raw->substr(10)};
}

base::Result<void> VerifyMinisign(const MinisignKey& key, std::string_view base64SigFile, std::string_view data) {
  if (!initSodium()) return base::Error("signature check unavailable");
  auto file = base::Base64Decode(base64SigFile);
  if (!file) return base::Error("the signature is not base64");
  auto l = lines(*file);
  if (l.size() < 4 || !startsWith(l[0], kUntrusted) || !startsWith(l[2], kTrusted))
    return base::Error("the signature is not a minisign signature");
  auto sig = base::Base64Decode(l[1]);
  auto global = base::Base64Decode(l[3]);
  // Here 74 is the same 10-byte head plus a 64-byte signature. Fixing both sizes keeps the raw
  // pointers below within their buffers.
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
    return base::Error("the signature is not a minisign signature");
  const std::string alg = sig->substr(0, 2);
  if (alg != "Ed" && alg != "ED") return base::Error("the signature's algorithm is not supported");
  // Comparing ids first gives a wrong key its own message instead of a general mismatch.
  if (sig->substr(2, 8) != key.id) return base::Error("the signature was made with another key");
  if (key.key.size() != crypto_sign_PUBLICKEYBYTES) return base::Error("the update key is not a minisign public key");
  const auto* pk = reinterpret_cast<const unsigned char*>(key.key.data());
  const auto* sigBytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  std::string message(data);
  if (alg == "ED") {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    // The digest buffer is 64 bytes, the BLAKE2b-512 length, and the null key makes the hash
    // unkeyed. The signature is then checked over the digest in place of the data.
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    message.assign(reinterpret_cast<const char*>(digest), sizeof digest);
  }
  if (crypto_sign_verify_detached(sigBytes, reinterpret_cast<const unsigned char*>(message.data()), message.size(), pk) != 0)
    return base::Error("the signature does not match the update");
  // The global signature covers the 64 signature bytes followed by the comment without its prefix,
  // which ties the comment to this one signature.
  std::string signedComment = sig->substr(10) + std::string(l[2].substr(kTrusted.size()));
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signedComment.data()), signedComment.size(),
                                  pk) != 0)
    return base::Error("the signature's trusted comment does not match");
  return base::Ok();
}

}  // namespace desktop
