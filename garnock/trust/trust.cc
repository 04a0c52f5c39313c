/*
 * Works out which nodes may run a model, from trust level, attestation, data class and country.
 * For placement, excludeUnclearedLocked asks whyNotLocked about each live node; that compares the
 * model's class with clearanceLocked, which starts from the stored level and lets a valid
 * attestation raise it. The Locked methods take no lock themselves and leave the controller's maps
 * unchanged. The territory functions stand apart and need only their arguments.
 */
#include "garnock/trust/trust.h"

#include <algorithm>
#include <array>

#include "base/strconv.h"
#include "base/strings.h"
#include "garnock/controller/controller.h"
#include "garnock/records/data_class.h"
#include "garnock/records/records.h"

namespace garnock {
namespace {

constexpr std::array<std::string_view, 27> kEU = {"AT", "BE", "BG", "HR", "CY", "CZ", "DK", "EE", "FI",
                                                  "FR", "DE", "GR", "HU", "IE", "IT", "LV", "LT", "LU",
                                                  "MT", "NL", "PL", "PT", "RO", "SK", "SI", "ES", "SE"};

bool twoLetters(std::string_view s) {
  return s.size() == 2 && std::all_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Looks up without adding an entry, which the const callers need; a missing key and an empty value
// look the same.
std::string stored(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? "" : it->second;
}

}  // namespace

bool territoryExcluded(std::string_view country, const std::vector<std::string>& territories) {
  if (territories.empty()) return false;
  const std::string n = normCountry(country);
  // Tested after the empty list, so a node without a country can still run models that exclude
  // nothing. "USA" has three letters and is kept out whatever the list says.
  if (!twoLetters(n)) return true;
  for (const std::string& t : territories) {
    const std::string e = normCountry(t);
    if (e == n) return true;
    if (e == "EU" && std::find(kEU.begin(), kEU.end(), n) != kEU.end()) return true;
  }
  return false;
}

base::Result<void> validateTerritories(const std::vector<CatalogModel>& catalog) {
  for (const CatalogModel& m : catalog) {
    for (const std::string& t : m.ExcludedTerritories) {
      // Normalised before the test, so " eu" passes; the error quotes the entry as it was written.
      const std::string e = normCountry(t);
      if (e != "EU" && !twoLetters(e)) {
        return base::Error("model " + m.Name + ": excluded territory " + base::Quote(t) +
                           " is not an ISO country code or EU");
      }
    }
  }
  return base::Ok();
}

std::optional<AttestRecord> Controller::attestOfLocked(const std::string& node, base::Time t) const {
  auto cur = attestCur.find(node);
  if (cur == attestCur.end()) return std::nullopt;
  auto rec = attestRefs.find(cur->second);
  // The period includes Since but not Until: a record whose Until equals t is already over. A
  // reference with no record behind it counts as no attestation.
  if (rec == attestRefs.end() || !(rec->second.Since <= t && t < rec->second.Until)) return std::nullopt;
  return rec->second;
}

std::string Controller::attestRefNowLocked(const std::string& node) const {
  auto rec = attestOfLocked(node, Now());
  return rec ? rec->Ref : "";
}

std::string Controller::effectiveTrustLocked(const std::string& node) const {
  if (attestOfLocked(node, Now())) return "tee";
  return stored(trust, node);
}

// A node with no stored level, or one not named here, gets "public".
std::string Controller::baseClearanceLocked(const std::string& node) const {
  const std::string level = stored(trust, node);
  if (level == "owned") return OwnedConfidential ? "confidential" : "internal";
  if (level == "partner") return "internal";
  return "public";
}

std::string Controller::clearanceLocked(const std::string& node) const {
  std::string c = baseClearanceLocked(node);
  // An attestation can only raise: a partner node attested for "public" keeps "internal".
  if (auto rec = attestOfLocked(node, Now()); rec && DataClassRank(rec->Claims.Class) > DataClassRank(c)) {
    c = rec->Claims.Class;
  }
  return c;
}

// Gives the first reason that applies, or an empty string when the node may serve, so the order of
// the checks decides which message is seen.
std::string Controller::whyNotLocked(const std::string& node, const CatalogModel& m) const {
  const std::string cls = m.Class.empty() ? "public" : m.Class;
  const int rank = DataClassRank(cls);
  // A class without a rank is refused on every node, whatever its clearance.
  if (rank < 0 || rank > DataClassRank(clearanceLocked(node))) return "not cleared for " + cls;
  const std::string level = stored(trust, node);
  // Goes by the stored level, so an attested partner node is still refused.
  if (m.Encrypted && level != "owned") return "encrypted models stay on owned nodes";
  // Applies to the stored level "volunteer" only; a node with no level skips both checks.
  if (!m.VolunteerOK && level == "volunteer") {
    bool repeatable = m.Runtime.empty() || m.Runtime == "llama.cpp" || m.Runtime == "sd.cpp" || m.Runtime == "comfyui";
    if (!repeatable) {
      auto d = nodes.find(node);
      if (d != nodes.end()) {
        // For other runtimes the node's own report decides, and it must be for this very engine.
        repeatable = std::any_of(d->second.Engines.begin(), d->second.Engines.end(), [&](const EngineReport& e) {
          return e.ID == m.Runtime && e.Determinism == "exact";
        });
      }
    }
    if (!repeatable) {
      return "this engine's answers are not repeatable, so spot checks cannot vouch for them and volunteer nodes "
             "do not get it";
    }
    if (m.Kind == "comfyui" || m.Kind == "sdcpp") {
      return "image and video output is not spot-checked, so volunteer nodes do not get it";
    }
  }
  return "";
}

// Only adds to the set, so exclusions made earlier by the caller stay. A quarantined node is out
// even for a public model.
void Controller::excludeUnclearedLocked(const nodeMap& live, nodeIDSet& excluded, const CatalogModel& m) const {
  for (const auto& [id, d] : live) {
    if (excluded.count(id)) continue;  // adding it again would change nothing
    if (quarantined.count(id) || !whyNotLocked(id, m).empty()) excluded.insert(id);
  }
}

}  // namespace garnock
