// The keyring of one agent task: from the task's 32-byte master key and the agent's name it
// derives an AES-256-GCM key and a nonce key, and seals every record under a purpose label
// ("head", "entry", "snapshot", "lease", "manifest", "chunk", "bundle", "event").
//
// Sealing is deterministic: the nonce is derived from the label and the plaintext, so the
// same agent, label and plaintext always give the same bytes (and the same blob). The
// agent's name and the label are bound in as associated data, so a record opens only under
// its own label and agent. The hive pages seal task bundles in the browser with the same
// construction, byte for byte:
//
//   seal key  = HKDF-SHA256(master, salt none, info "tembra seal " + agent, 32)
//   nonce key = HKDF-SHA256(master, salt none, info "tembra nonce " + agent, 32)
//   nonce     = HMAC-SHA256(nonce key, label || 0x00 || plaintext)[:12]
//   sealed    = nonce || AES-256-GCM(seal key, nonce, plaintext, aad = agent || 0x00 || label)
//
//   auto keys = agent::NewKeyring(*agent::ReadMasterKey(dataDir + "/hive.key"), "hive-t1");
//   std::string sealed = (*keys)->seal("entry", plaintext);
//   auto back = (*keys)->open("entry", sealed);
//
// A Keyring never changes after it is made and may be shared by any number of tasks.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/crypto/aes_gcm.h"
#include "base/error.h"

namespace agent {

inline constexpr size_t kMasterKeySize = 32;

class Keyring {
 public:
  // The sealed bytes: the 12-byte nonce, then the ciphertext with its 16-byte tag.
  std::string seal(std::string_view label, std::string_view plaintext) const;
  // "sealed data is too short" below 28 bytes; "opening <label>: wrong key or tampered
  // data" for anything that does not authenticate.
  base::Result<std::string> open(std::string_view label, std::string_view sealed) const;

  const std::string& agent() const { return agent_; }

 private:
  friend base::Result<std::shared_ptr<const Keyring>> NewKeyring(std::string_view, std::string_view);
  Keyring(base::crypto::AESGCM aead, std::string nonceKey, std::string agent)
      : aead_(std::move(aead)), nonceKey_(std::move(nonceKey)), agent_(std::move(agent)) {}
  std::string associatedData(std::string_view label) const;

  mutable std::mutex mu_;  // the cipher's contexts serve one call at a time
  base::crypto::AESGCM aead_;
  std::string nonceKey_;
  std::string agent_;
};

// Fails with "the master key must be 32 bytes, got %d" and "the agent has no name".
base::Result<std::shared_ptr<const Keyring>> NewKeyring(std::string_view masterKey, std::string_view agent);

// A new master key: 32 random bytes as 64 lower-case hexadecimal digits.
base::Result<std::string> GenerateMasterKey();

// The 32 key bytes of a master key file (hexadecimal, either case, white space around it
// ignored); "<path> is not a 32-byte hex key" otherwise, a read error unchanged.
base::Result<std::string> ReadMasterKey(const std::string& path);

}  // namespace agent
