/*
 * Seals bytes to a P-256 public key and opens them with the matching scalar. Sealing makes a
 * one-time key pair, agrees on a secret with the recipient's key and encrypts under a key derived
 * from it; opening reads the sender's public key from the envelope and reaches the same secret
 * from the other side. Both directions use one derivation, which works only if each passes the
 * sender's key first and the recipient's second.
 */
#include "agent/seal/seal.h"

#include "base/crypto/aes_gcm.h"
#include "base/crypto/hash.h"
#include "base/crypto/hkdf.h"
#include "base/crypto/p256.h"
#include "base/encoding.h"

namespace agent {
namespace {

using base::Error;
using base::Result;
namespace crypto = base::crypto;

constexpr char kVersion1 = 0x01;
constexpr std::string_view kInfo = "hive-seal-v1";
// The nonce starts at 1 + 65 = 66 and the ciphertext at 78; the 16-byte tag brings an empty
// envelope to 94 bytes.
constexpr size_t kNonceAt = 1 + kSealPublicSize;
constexpr size_t kCipherAt = kNonceAt + crypto::kAESGCMNonceSize;

// The AES-256-GCM instance of one envelope: HKDF of the ECDH secret, salted with the
// sender's public key and then the recipient's.
Result<crypto::AESGCM> contentCipher(std::string shared, std::string_view senderPublic, std::string_view recipientPublic) {
  std::string salt;
  salt.reserve(2 * kSealPublicSize);
  salt.append(senderPublic).append(recipientPublic);
  std::string prk = crypto::HKDFExtract(salt, shared);
  // `shared` is this function's own copy, moved in by the callers, so wiping it here covers the
  // error returns below too.
  crypto::Wipe(shared);
  auto key = crypto::HKDFExpand(prk, kInfo, 32);
  crypto::Wipe(prk);
  if (!key) return key.error();
  auto aead = crypto::AESGCM::New(*key);
  crypto::Wipe(*key);
  return aead;
}

}  // namespace

SealKey::~SealKey() { crypto::Wipe(scalar_); }

std::string SealKey::PublicB64() const { return base::Base64URLEncode(public_); }

Result<SealKey> NewSealKey() { return SealKeyFromBytes(crypto::P256GenerateScalar()); }

Result<SealKey> SealKeyFromBytes(std::string_view scalar) {
  auto pub = crypto::P256PublicOf(scalar);
  if (!pub) return pub.error();
  return SealKey(std::string(scalar), std::move(*pub));
}

Result<std::string> ParseSealPublic(std::string_view text) {
  auto raw = base::Base64URLDecode(text);
  if (!raw) return raw.error().wrap("public key");
  auto point = crypto::P256ParsePublic(*raw);
  if (!point) return point.error().wrap("public key");
  // The parsed point serves only as a check; what is returned is the decoded bytes, the form that
  // `Seal` takes and that goes into the salt.
  return std::move(*raw);
}

Result<std::string> Seal(std::string_view recipientPublic, std::string_view plaintext, std::string_view aad) {
  // A new scalar and nonce for each envelope make two seals of the same text differ. The scalar is
  // wiped whether or not sealing succeeded.
  std::string ephemeral = crypto::P256GenerateScalar();
  auto out = sealWith(ephemeral, crypto::RandomBytes(crypto::kAESGCMNonceSize), recipientPublic, plaintext, aad);
  crypto::Wipe(ephemeral);
  return out;
}

Result<std::string> sealWith(std::string_view ephemeralScalar, std::string_view nonce, std::string_view recipientPublic,
                             std::string_view plaintext, std::string_view aad) {
  if (nonce.size() != crypto::kAESGCMNonceSize) return Error("bad nonce size");
  auto ephemeralPublic = crypto::P256PublicOf(ephemeralScalar);
  if (!ephemeralPublic) return ephemeralPublic.error();
  auto recipient = crypto::P256ParsePublic(recipientPublic);
  if (!recipient) return recipient.error().wrap("recipient key");
  auto shared = crypto::P256ECDH(ephemeralScalar, *recipient);
  if (!shared) return shared.error();
  auto aead = contentCipher(std::move(*shared), *ephemeralPublic, recipientPublic);
  if (!aead) return aead.error();

  std::string out;
  out.reserve(kSealOverhead + plaintext.size());
  out.push_back(kVersion1);
  out.append(*ephemeralPublic).append(nonce);
  if (auto sealed = aead->Seal(nonce, aad, plaintext, out); !sealed) return sealed.error();
  return out;
}

Result<std::string> SealKey::Open(std::string_view envelope, std::string_view aad) const {
  // The length is tested first, so an empty envelope is refused without reading its version byte.
  if (envelope.size() < kSealOverhead || envelope[0] != kVersion1) return Error("not a sealed envelope");
  std::string_view senderPublic = envelope.substr(1, kSealPublicSize);
  auto sender = crypto::P256ParsePublic(senderPublic);
  if (!sender) return sender.error().wrap("envelope key");
  auto shared = crypto::P256ECDH(scalar_, *sender);
  if (!shared) return shared.error();
  auto aead = contentCipher(std::move(*shared), senderPublic, public_);
  if (!aead) return aead.error();
  auto plain = aead->Open(envelope.substr(kNonceAt, crypto::kAESGCMNonceSize), aad, envelope.substr(kCipherAt));
  // A failed tag cannot tell a wrong key from wrong associated data or altered bytes, so one
  // message stands for them all.
  if (!plain) return Error("the envelope is not for this key, or was changed");
  return plain;
}

}  // namespace agent
