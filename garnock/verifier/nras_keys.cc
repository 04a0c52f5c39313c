// NVIDIA's token signing keys pinned in a file: {"kid": "PEM public key", ...}.
#include <nlohmann/json.hpp>

#include "base/crypto/pem.h"
#include "base/crypto/public_key.h"
#include "base/fs.h"
#include "garnock/verifier/appraisers.h"

namespace garnock {

// Bytes that do not parse give an error, while a key of another kind gives false, so the caller
// can word the two refusals differently.
base::Result<bool> isECDSAPublicKey(std::string_view der) {
  auto key = base::crypto::ParsePublicKey(der);
  if (!key) return key.error();
  return key->kind == base::crypto::KeyKind::ECDSA;
}

base::Result<std::map<std::string, std::string>> loadNRASKeys(const std::string& path) {
  auto text = base::fs::ReadFile(path);
  if (!text) return text.error();
  std::map<std::string, std::string> pems;
  // An empty object is refused like malformed JSON, so a successful load holds at least one key.
  if (!base::json::Decode(*text, pems) || pems.empty()) {
    return base::Error(path + ": want a JSON object that maps \"kid\" to \"PEM public key\"");
  }
  std::map<std::string, std::string> keys;
  for (const auto& [kid, pem] : pems) {
    // PEMDecode moves the view it is given, so it needs a variable of its own.
    std::string_view rest = pem;
    auto block = base::crypto::PEMDecode(rest);
    if (!block) return base::Error(path + ": key " + kid + " is not PEM");
    auto ecdsa = isECDSAPublicKey(block->bytes);
    if (!ecdsa) return ecdsa.error().wrap(path + ": key " + kid);
    if (!*ecdsa) return base::Error(path + ": key " + kid + " is not an ECDSA key");
    // Keeps the decoded bytes that were just checked, not the PEM text.
    keys[kid] = block->bytes;
  }
  return keys;
}

}  // namespace garnock
