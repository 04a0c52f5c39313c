// The catalog routes of the controller API. Every change is checked against the whole
// catalog and written to the file before it becomes current, so the catalog in memory is
// always the one in the file.
#include <set>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strconv.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"
#include "garnock/controller/start_checks.h"
#include "garnock/trust/trust.h"
#include "pki/identity.h"

namespace garnock {

namespace {

// The most of an upload that is read; a longer body is refused whole.
constexpr int64_t kCatalogEntryLimit = 262144;

// One row of the digest list.
struct ModelDigest {
  std::string Model{};   // "model"
  std::string SHA256{};  // "sha256", lower case
  int64_t Size = 0;      // "size", left out when 0

  nlohmann::ordered_json ToJSON() const {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["model"] = Model;
    o["sha256"] = SHA256;
    if (Size != 0) o["size"] = Size;
    return o;
  }
};

// The ID from the caller's TLS identity, or an empty string when there is none. The handlers here
// use it only to name the caller in the log.
std::string callerID(base::http::Request& r) {
  auto peer = pki::PeerFromState(r.tls());
  return peer ? peer->ID : "";
}

// Changes only the letters A to Z, whatever the locale; other bytes pass through.
std::string lowerCase(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

// Checks a complete list, not a single change, and stops at the first fault. Rules for one model
// run inside the loop, and those that compare models run after it. The manifests are checked only
// when CA is set.
base::Result<void> Controller::validateCatalog(const std::vector<CatalogModel>& catalog) const {
  std::set<std::string, std::less<>> seen;
  for (const CatalogModel& m : catalog) {
    // insert reports false for a name already in the set, so in a, b, a the third entry is
    // refused.
    if (!seen.insert(m.Name).second) return base::Errorf("model {} is listed twice", m.Name);
    if (!m.Level.empty() && m.Level != "L1" && m.Level != "L2" && m.Level != "L3") {
      return base::Errorf("model {}: level {} is not L1, L2 or L3", m.Name, base::Quote(m.Level));
    }
    BASE_RETURN_IF_ERROR(validateSDModel(m));
    BASE_RETURN_IF_ERROR(checkStage(m));
  }
  BASE_RETURN_IF_ERROR(validateTerritories(catalog));
  BASE_RETURN_IF_ERROR(validateScaling(catalog));
  if (CA) BASE_RETURN_IF_ERROR(checkCatalogManifests(catalog, *CA));
  return base::Ok();
}

// With no path set nothing is written and the call succeeds, so the catalog then lives in memory
// only. On an error the callers must leave Catalog as it was.
base::Result<void> Controller::persistCatalogLocked(const std::vector<CatalogModel>& catalog) const {
  if (CatalogPath.empty()) return base::Ok();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const CatalogModel& m : catalog) list.push_back(m.ToJSON());
  const std::string text = base::json::Indented(list, "  ") + "\n";
  // The side copy is a convenience for operators; the write does not depend on it.
  if (auto previous = base::fs::ReadFile(CatalogPath)) {
    (void)base::fs::WriteAtomic(CatalogPath + ".prev", *previous, 0600);
  }
  return base::fs::WriteAtomic(CatalogPath, text, 0600, ".catalog-");
}

// Copies the rows under the lock and writes the answer after releasing it, so a slow client does
// not hold up the controller.
void Controller::catalogDigests(base::http::ResponseWriter& w, base::http::Request&) {
  std::vector<ModelDigest> rows;
  {
    std::lock_guard lock(mu);
    for (const CatalogModel& m : Catalog) {
      // Leaves out models without a digest, encrypted ones and those with a class.
      if (m.SHA256.empty() || m.Encrypted || !m.Class.empty()) continue;
      rows.push_back({m.Name, lowerCase(m.SHA256), m.Size});
    }
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ModelDigest& d : rows) list.push_back(d.ToJSON());
  writeJSONResp(w, list);
}

// Reads and checks the entry alone before taking the lock. Under the lock it then builds the new
// list, validates it, writes it and makes it current, so no other change can slip in between.
void Controller::catalogPut(base::http::ResponseWriter& w, base::http::Request& r) {
  const std::string name = r.PathValue("name");
  CatalogModel entry;
  auto body = r.ReadBody(kCatalogEntryLimit);
  // Has to come first: it has already answered the client when it returns true.
  if (refusedTooLarge(w, body)) return;
  // A failed read is carried on as a decoding error, so both end in the same 400 answer.
  base::Result<void> decoded = body ? base::json::DecodeStrict(*body, entry) : base::Result<void>(body.error());
  if (!decoded) return base::http::WriteError(w, "not a catalog entry: " + decoded.error().message(), 400);
  if (entry.Name != name) return base::http::WriteError(w, "the name in the entry and in the address differ", 400);
  if (auto ok = checkCatalogEntry(entry); !ok) return base::http::WriteError(w, ok.error().message(), 400);
  const std::string by = callerID(r);

  std::string answer;
  {
    std::lock_guard lock(mu);
    // The change is made on a copy, so a refusal or a failed write leaves the current catalog
    // untouched. A known name is replaced in its place, and a new one goes to the end.
    std::vector<CatalogModel> next = Catalog;
    auto same = std::find_if(next.begin(), next.end(), [&](const CatalogModel& m) { return m.Name == name; });
    if (same != next.end()) {
      *same = entry;
    } else {
      next.push_back(entry);
    }
    if (auto ok = validateCatalog(next); !ok) return base::http::WriteError(w, ok.error().message(), 400);
    if (auto ok = persistCatalogLocked(next); !ok) {
      base::log::Error("catalog: write failed", {{"path", CatalogPath}, {"err", ok.error().message()}});
      return base::http::WriteError(w, "could not write the catalog file", 500);
    }
    // Only now, with the file written, does the new list become current.
    Catalog = std::move(next);
    unplacedWhy.clear();  // the next pass names every model it cannot place again
    base::log::Info("catalog: model saved", {{"model", name}, {"by", by}});
    answer = encodeJSONResp(entry.ToJSON());
  }
  writeEncodedJSON(w, answer);
}

// Answers 404 for an unknown name and changes nothing. Otherwise it follows the order of
// catalogPut: write the shorter list first, then make it current.
void Controller::catalogDelete(base::http::ResponseWriter& w, base::http::Request& r) {
  const std::string name = r.PathValue("name");
  const std::string by = callerID(r);
  {
    std::lock_guard lock(mu);
    auto first = std::find_if(Catalog.begin(), Catalog.end(), [&](const CatalogModel& m) { return m.Name == name; });
    if (first == Catalog.end()) return base::http::WriteError(w, "no such model", 404);
    std::vector<CatalogModel> next;
    // The subtraction cannot wrap below zero, because a model was found and the list has at least
    // one entry.
    next.reserve(Catalog.size() - 1);
    for (auto it = Catalog.begin(); it != Catalog.end(); ++it) {
      // Compares positions, not names, so exactly the entry that was found is dropped.
      if (it != first) next.push_back(*it);
    }
    if (auto ok = persistCatalogLocked(next); !ok) {
      base::log::Error("catalog: write failed", {{"path", CatalogPath}, {"err", ok.error().message()}});
      return base::http::WriteError(w, "could not write the catalog file", 500);
    }
    Catalog = std::move(next);
    unplacedWhy.clear();
    // Runs after the swap and still under the lock, so the catalog it works from no longer holds
    // the model.
    dropUncataloguedLocked();
    base::log::Info("catalog: model removed", {{"model", name}, {"by", by}});
  }
  nlohmann::ordered_json removed = nlohmann::ordered_json::object();
  removed["removed"] = name;
  writeJSONResp(w, removed);
}

void Controller::catalogList(base::http::ResponseWriter& w, base::http::Request&) {
  std::string answer;
  {
    std::lock_guard lock(mu);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const CatalogModel& m : Catalog) list.push_back(m.ToJSON());
    // Encoded under the lock, because the list must not change meanwhile; it is sent after the
    // lock is released.
    answer = encodeJSONResp(list);
  }
  writeEncodedJSON(w, answer);
}

}  // namespace garnock
