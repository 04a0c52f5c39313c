// Signed model manifests as the assignment poll delivers them: the node checks the
// downloaded file against the manifest before it runs it.
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "garnock/controller.h"
#include "garnock/manifests.h"
#include "pki/ca.h"

namespace garnock {

std::optional<artifact::Signed> signManifest(const pki::CA& ca, const std::string& model, const std::string& sha256,
                                             int64_t size, bool encrypted, const std::string& plainSHA256) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["model"] = model;
  o["sha256"] = sha256;
  o["size"] = size;
  if (encrypted) o["encrypted"] = true;
  if (!plainSHA256.empty()) o["plain_sha256"] = plainSHA256;
  artifact::Signed s{.Body = base::json::Canonical(o)};
  auto sig = ca.Sign(s.Body);
  if (!sig) return std::nullopt;
  s.Signature = *sig;
  return s;
}

std::optional<artifact::Signed> Controller::manifestLocked(const std::string& model) const {
  if (!CA) return std::nullopt;
  for (const CatalogModel& m : Catalog) {
    if (m.Name != model) continue;
    if (CA->TwoTier) return m.Manifest;
    if (m.SHA256.empty()) return std::nullopt;
    return signManifest(*CA, m.Name, m.SHA256, m.Size, m.Encrypted, m.PlainSHA256);
  }
  return std::nullopt;
}

}  // namespace garnock
