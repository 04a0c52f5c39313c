/*
 * Derives two keys from one master key and uses them to seal and open labelled records. NewKeyring
 * checks its input, derives the keys and hands the cipher and nonce key to a Keyring. There, seal
 * computes a nonce and puts it in front of the ciphertext, and open reads it back from there. Both
 * rebuild the same associated data, so a change to its layout makes existing records unreadable.
 */
#include "agent/store/keyring.h"

#include "base/crypto/hash.h"
#include "base/crypto/hkdf.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/strings.h"

namespace agent {
namespace {

constexpr size_t kNonceSize = base::crypto::kAESGCMNonceSize;
// 12 nonce bytes and a 16-byte tag make 28, the size of a sealed empty plaintext.
constexpr size_t kSealedMin = kNonceSize + base::crypto::kAESGCMTagSize;

base::Result<std::string> derive(std::string_view master, std::string_view info) {
  std::string prk = base::crypto::HKDFExtract("", master);
  auto key = base::crypto::HKDFExpand(prk, info, 32);
  // Both keys can be derived from this value, so it is not left in memory.
  base::crypto::Wipe(prk);
  return key;
}

}  // namespace

base::Result<std::shared_ptr<const Keyring>> NewKeyring(std::string_view masterKey, std::string_view agent) {
  if (masterKey.size() != kMasterKeySize) {
    return base::Errorf("the master key must be {} bytes, got {}", kMasterKeySize, masterKey.size());
  }
  if (agent.empty()) return base::Error("the agent has no name");
  auto sealKey = derive(masterKey, "tembra seal " + std::string(agent));
  if (!sealKey) return sealKey.error();
  auto nonceKey = derive(masterKey, "tembra nonce " + std::string(agent));
  if (!nonceKey) return nonceKey.error();
  auto aead = base::crypto::AESGCM::New(*sealKey);
  // Wiped before the check below, so the failure path clears it too.
  base::crypto::Wipe(*sealKey);
  if (!aead) return aead.error();
  return std::shared_ptr<const Keyring>(new Keyring(std::move(*aead), std::move(*nonceKey), std::string(agent)));
}

std::string Keyring::associatedData(std::string_view label) const {
  std::string aad = agent_;
  // The zero byte keeps name and label apart: without it, "a" with "bc" and "ab" with "c" would
  // give the same bytes.
  aad.push_back('\0');
  aad.append(label);
  return aad;
}

std::string Keyring::seal(std::string_view label, std::string_view plaintext) const {
  std::string input(label);
  input.push_back('\0');
  input.append(plaintext);
  std::string out = base::crypto::HMACSHA256(nonceKey_, input).substr(0, kNonceSize);
  // A copy, because Seal appends to out while it still needs the nonce.
  const std::string nonce = out;
  std::lock_guard lock(mu_);
  // Only an oversized plaintext (above 2 GiB) can fail, which no record comes near.
  (void)aead_.Seal(nonce, associatedData(label), plaintext, out);
  return out;
}

base::Result<std::string> Keyring::open(std::string_view label, std::string_view sealed) const {
  // Also protects the substr calls below, which throw if the data is shorter than the nonce.
  if (sealed.size() < kSealedMin) return base::Error("sealed data is too short");
  std::lock_guard lock(mu_);
  auto plain = aead_.Open(sealed.substr(0, kNonceSize), associatedData(label), sealed.substr(kNonceSize));
  if (!plain) return base::Errorf("opening {}: wrong key or tampered data", label);
  return plain;
}

base::Result<std::string> GenerateMasterKey() { return base::HexEncode(base::crypto::RandomBytes(kMasterKeySize)); }

base::Result<std::string> ReadMasterKey(const std::string& path) {
  auto text = base::fs::ReadFile(path);
  if (!text) return text.error();
  auto key = base::HexDecode(base::TrimSpace(*text));
  // The message names the path and not the text, which may be most of a real key.
  if (!key || key->size() != kMasterKeySize) return base::Errorf("{} is not a {}-byte hex key", path, kMasterKeySize);
  return key;
}

}  // namespace agent
