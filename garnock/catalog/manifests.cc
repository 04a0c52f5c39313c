// Signed model manifests as the assignment poll delivers them: the node checks the
// downloaded file against the manifest before it runs it.
#include "artifact/manifest.h"
#include "garnock/controller/controller.h"
#include "garnock/catalog/manifests.h"
#include "pki/ca.h"

namespace garnock {

// The signing error is dropped: a caller learns only that there is no manifest.
std::optional<artifact::Signed> signManifest(const pki::CA& ca, const std::string& model, const std::string& sha256,
                                             int64_t size, bool encrypted, const std::string& plainSHA256) {
  auto s = artifact::Sign(
      artifact::Manifest{.Model = model, .SHA256 = sha256, .Size = size, .Encrypted = encrypted, .PlainSHA256 = plainSHA256},
      ca);
  if (!s) return std::nullopt;
  return std::move(*s);
}

// The caller must hold `mu`, as Catalog and CA are read here without locking. Under a two-tier CA
// the stored root-signed manifest is handed on, since one signed by the intermediate would not
// verify against the root; otherwise a manifest is signed anew on each call.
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

#include "garnock/controller/start_checks.h"

namespace garnock {

// Stops at the first entry that fails and names it in the error.
base::Result<void> checkCatalogManifests(const std::vector<CatalogModel>& catalog, const pki::CA& ca) {
  for (const CatalogModel& m : catalog) {
    // These entries skip all checks, the root-signed manifest included.
    if (m.Kind == "comfyui") continue;
    if (m.SHA256.empty() || m.Size == 0) {
      return base::Errorf("model {} has no sha256/size; with mTLS every model needs them (run: garnock manifest -in {})",
                          m.Name, m.File);
    }
    // With a single-tier CA the controller signs from digest and size itself, so there is no
    // stored manifest to check.
    if (!ca.TwoTier) continue;
    if (!m.Manifest) {
      return base::Errorf(
          "model {} has no root-signed manifest; with a two-tier CA every model needs one (run: garnock manifest -in {} "
          "-model {} -root root.pem -root-shares ...)",
          m.Name, m.File, m.Name);
    }
    auto f = artifact::Verify(*m.Manifest, ca.PEM);
    if (!f) return f.error().wrap("model " + m.Name);
    // A good signature proves only that the root signed some manifest. Comparing all five fields
    // ties it to this entry, so one made for another model or file is refused.
    if (f->Model != m.Name || f->SHA256 != m.SHA256 || f->Size != m.Size || f->Encrypted != m.Encrypted ||
        f->PlainSHA256 != m.PlainSHA256) {
      return base::Errorf("model {}: root-signed manifest {} does not match the catalog entry", m.Name, f->String());
    }
  }
  return {};
}

}  // namespace garnock
