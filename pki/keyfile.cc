/*
 * Loads a private key from disk, making one on first use, and derives an ID from a public key.
 * Loading reads first, then creates the file exclusively, and reads again if another creator got
 * there first, so a key is returned only once it is the one in the file.
 */
#include "pki/keyfile.h"

#include "base/crypto/ed25519.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs.h"

namespace pki {
namespace {

// Owns the bytes it is given, so content of the wrong length is wiped before the error returns.
base::Result<std::string> checkKey(const std::string& path, std::string content) {
  if (content.size() != base::crypto::kEd25519PrivateKeySize) {
    base::crypto::Wipe(content);
    return base::Errorf("{}: not an ed25519 private key", path);
  }
  return content;
}

}  // namespace

std::string NodeID(std::string_view publicKey) {
  return base::HexEncode(base::crypto::SHA256(publicKey).substr(0, 16));
}

base::Result<std::string> loadOrCreateKey(const std::string& path) {
  auto content = base::fs::ReadFile(path);
  if (content) return checkKey(path, std::move(*content));
  // Only a missing file leads to a new key; replacing one that merely failed to read would change
  // the identity.
  if (!content.error().is(base::fs::ErrNotExist)) return content.error();

  std::string key = base::crypto::Ed25519GenerateKey();
  auto created = base::fs::CreateExclusive(path, key, 0600);
  if (created) return key;
  base::crypto::Wipe(key);
  if (!created.error().is(base::fs::ErrExist)) return created.error();
  // Another process created the file first: its key is the identity.
  auto winner = base::fs::ReadFile(path);
  if (!winner) return winner.error();
  return checkKey(path, std::move(*winner));
}

}  // namespace pki
