/*
 * Seals bytes to a hybrid public key and opens them again, mixing an X25519 secret and an
 * ML-KEM-768 secret into one AES-256-GCM key. Sealing encapsulates to the recipient, runs a key
 * exchange with a fresh X25519 key, and writes the header before the sealed text; opening cuts the
 * same offsets back out and repeats both exchanges with the private halves. Both directions meet
 * in one key derivation, so a change to its inputs or their order must reach both. Intermediate
 * secrets are wiped as soon as the next value has been derived from them.
 */
#include "agent/seal/pqc_envelope.h"

#include "base/crypto/aes_gcm.h"
#include "base/crypto/hash.h"
#include "base/crypto/hkdf.h"
#include "base/crypto/x25519.h"

namespace agent {
namespace {

using base::Error;
using base::Result;
namespace crypto = base::crypto;

constexpr char kPQVersion = 0x02;
constexpr std::string_view kPQSaltLabel = "tembra-pqc-v2-salt";
constexpr std::string_view kPQInfo = "tembra-hybrid-x25519-mlkem768-aes256gcm";
// The offsets come to 1, 33, 1121 and 1133. With a 16-byte tag after the last one, an envelope of
// empty text is 1149 bytes, which is `kPQSealOverhead`.
constexpr size_t kPQX25519At = 1;
constexpr size_t kPQCiphertextAt = kPQX25519At + crypto::kX25519KeySize;
constexpr size_t kPQNonceAt = kPQCiphertextAt + crypto::kMLKEM768CiphertextSize;
constexpr size_t kPQSealedAt = kPQNonceAt + crypto::kAESGCMNonceSize;

// Takes the two secrets by value so that callers can move them in and they are wiped here before
// the derivation's result is even looked at, on failure as on success.
Result<crypto::AESGCM> pqContentCipher(std::string x25519Secret, std::string mlkemSecret, std::string_view ephemeralPublic,
                                     std::string_view ciphertext) {
  auto key = deriveHybridAESKey(x25519Secret, mlkemSecret, ephemeralPublic, ciphertext);
  crypto::Wipe(x25519Secret);
  crypto::Wipe(mlkemSecret);
  if (!key) return key.error();
  auto aead = crypto::AESGCM::New(*key);
  crypto::Wipe(*key);
  return aead;
}

}  // namespace

Result<std::string> deriveHybridAESKey(std::string_view x25519Secret, std::string_view mlkemSecret,
                                       std::string_view ephemeralPublic, std::string_view mlkemCiphertext) {
  std::string saltInput;
  saltInput.reserve(kPQSaltLabel.size() + 1 + ephemeralPublic.size() + mlkemCiphertext.size());
  // The salt input is the label, a zero byte, the ephemeral key and the ciphertext, hashed before
  // use. Altering either public value therefore yields a different content key.
  saltInput.append(kPQSaltLabel).push_back('\0');
  saltInput.append(ephemeralPublic).append(mlkemCiphertext);
  std::string ikm;
  // Reserving the full size keeps the second append from reallocating, which would free a buffer
  // still holding the first secret before the wipe could reach it.
  ikm.reserve(x25519Secret.size() + mlkemSecret.size());
  ikm.append(x25519Secret).append(mlkemSecret);
  std::string prk = crypto::HKDFExtract(crypto::SHA256(saltInput), ikm);
  crypto::Wipe(ikm);
  auto key = crypto::HKDFExpand(prk, kPQInfo, 32);
  crypto::Wipe(prk);
  return key;
}

HybridPQKey::~HybridPQKey() {
  crypto::Wipe(x25519Private_);
  crypto::Wipe(mlkem_.decapsulationKey);
}

std::string HybridPQKey::PublicBytes() const {
  std::string out;
  out.reserve(kHybridPublicSize);
  out.append(x25519Public_).append(mlkem_.encapsulationKey);
  return out;
}

Result<HybridPQKey> GenerateHybridPQKey() {
  HybridPQKey key;
  key.x25519Private_ = crypto::RandomBytes(crypto::kX25519KeySize);
  auto pub = crypto::X25519PublicOf(key.x25519Private_);
  if (!pub) return pub.error().wrap("generate x25519");
  key.x25519Public_ = std::move(*pub);
  // The random source aborts rather than fail, so ML-KEM key generation cannot fail here.
  key.mlkem_ = crypto::MLKEM768GenerateKey();
  return key;
}

Result<std::string> SealPQ(std::string_view recipientPublic, std::string_view plaintext, std::string_view aad) {
  // The exact length lets the key be split without more checks: the first 32 bytes are X25519, the
  // remaining 1184 the encapsulation key.
  if (recipientPublic.size() != kHybridPublicSize) {
    return base::Errorf("invalid hybrid public key size {} (want {})", recipientPublic.size(), kHybridPublicSize);
  }
  std::string_view recipientX25519 = recipientPublic.substr(0, crypto::kX25519KeySize);
  // Encapsulating checks the encapsulation key first, so a malformed one is reported before
  // any key exchange is tried.
  auto sent = crypto::MLKEM768Encapsulate(recipientPublic.substr(crypto::kX25519KeySize));
  if (!sent) return sent.error().wrap("parse recipient ml-kem-768 pub");

  std::string ephemeral = crypto::RandomBytes(crypto::kX25519KeySize);
  auto ephemeralPublic = crypto::X25519PublicOf(ephemeral);
  // If the public key could not be computed, its error is carried into `shared`, so the wipe and
  // the failure branch below serve both cases.
  auto shared = ephemeralPublic ? crypto::X25519(ephemeral, recipientX25519) : ephemeralPublic;
  crypto::Wipe(ephemeral);
  if (!shared) {
    crypto::Wipe(sent->sharedSecret);
    return shared.error();
  }
  auto aead = pqContentCipher(std::move(*shared), std::move(sent->sharedSecret), *ephemeralPublic, sent->ciphertext);
  if (!aead) return aead.error();

  std::string nonce = crypto::RandomBytes(crypto::kAESGCMNonceSize);
  std::string out;
  out.reserve(kPQSealOverhead + plaintext.size());
  out.push_back(kPQVersion);
  out.append(*ephemeralPublic).append(sent->ciphertext).append(nonce);
  // The header is not passed as associated data. The ephemeral key and ciphertext are bound
  // through the key derivation, and the nonce is itself an input of the cipher.
  if (auto sealed = aead->Seal(nonce, aad, plaintext, out); !sealed) return sealed.error();
  return out;
}

Result<std::string> HybridPQKey::OpenPQ(std::string_view envelope, std::string_view aad) const {
  // Checked before any byte is read; it puts all the later slices in range and leaves at least a
  // whole tag for the cipher.
  if (envelope.size() < kPQSealOverhead) return Error("hybrid pqc envelope too short");
  if (envelope[0] != kPQVersion) return base::Errorf("unsupported pqc envelope version 0x{:02x}", uint8_t(envelope[0]));
  std::string_view ephemeralPublic = envelope.substr(kPQX25519At, crypto::kX25519KeySize);
  std::string_view ciphertext = envelope.substr(kPQCiphertextAt, crypto::kMLKEM768CiphertextSize);
  auto x25519Secret = crypto::X25519(x25519Private_, ephemeralPublic);
  if (!x25519Secret) return x25519Secret.error();
  // By the ML-KEM standard, an altered ciphertext of the right size decapsulates to an unrelated
  // secret instead of failing, so such a change shows up only when the tag is checked at the end.
  auto mlkemSecret = crypto::MLKEM768Decapsulate(mlkem_.decapsulationKey, ciphertext);
  if (!mlkemSecret) {
    crypto::Wipe(*x25519Secret);
    return mlkemSecret.error();
  }
  auto aead = pqContentCipher(std::move(*x25519Secret), std::move(*mlkemSecret), ephemeralPublic, ciphertext);
  if (!aead) return aead.error();
  return aead->Open(envelope.substr(kPQNonceAt, crypto::kAESGCMNonceSize), aad, envelope.substr(kPQSealedAt));
}

}  // namespace agent
