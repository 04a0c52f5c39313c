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

// ---- What mutual TLS requires of the catalog ----

#include <fmt/format.h>

#include "garnock/start_checks.h"
#include "pki/certs.h"

namespace garnock {
namespace {

struct manifestFields {
  std::string model, sha256, plain;
  int64_t size = 0;
  bool encrypted = false;
  void ReadJSON(const base::json::Reader& r) {
    r.get("model", model);
    r.get("sha256", sha256);
    r.get("size", size);
    r.get("encrypted", encrypted);
    r.get("plain_sha256", plain);
  }
  std::string text() const {
    return fmt::format("{{Model:{} SHA256:{} Size:{} Encrypted:{} PlainSHA256:{}}}", model, sha256, size, encrypted,
                       plain);
  }
};

}  // namespace

base::Result<void> checkCatalogManifests(const std::vector<CatalogModel>& catalog, const pki::CA& ca) {
  for (const CatalogModel& m : catalog) {
    if (m.Kind == "comfyui") continue;
    if (m.SHA256.empty() || m.Size == 0) {
      return base::Errorf("model {} has no sha256/size; with mTLS every model needs them (run: garnock manifest -in {})",
                          m.Name, m.File);
    }
    if (!ca.TwoTier) continue;
    if (!m.Manifest) {
      return base::Errorf(
          "model {} has no root-signed manifest; with a two-tier CA every model needs one (run: garnock manifest -in {} "
          "-model {} -root root.pem -root-shares ...)",
          m.Name, m.File, m.Name);
    }
    if (auto ok = pki::VerifyCASigned(ca.PEM, m.Manifest->Body, m.Manifest->Signature); !ok) {
      return ok.error().wrap("model " + m.Name);
    }
    manifestFields f;
    if (auto ok = base::json::Decode(m.Manifest->Body, f); !ok) return ok.error().wrap("model " + m.Name);
    if (f.model != m.Name || f.sha256 != m.SHA256 || f.size != m.Size || f.encrypted != m.Encrypted ||
        f.plain != m.PlainSHA256) {
      return base::Errorf("model {}: root-signed manifest {} does not match the catalog entry", m.Name, f.text());
    }
  }
  return {};
}

}  // namespace garnock
