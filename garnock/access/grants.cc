// Delegated keys: keys a tenant hands to an application, with a budget and an end. The
// controller only keeps and publishes them; the gateway decides what a key past its budget
// or its end may still do.
#include "garnock/access/grants.h"

#include <nlohmann/json.hpp>

#include "base/http/request.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/strings.h"
#include "garnock/access/apikeys.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"

namespace garnock {

using base::json::Put;
using base::json::PutUnlessEmpty;
using nlohmann::ordered_json;

namespace {
// Makes, lists and revokes keys that belong to a tenant but carry a KeyGrant with a budget and an
// end. The grant sits inside its APIKey in apiKeys, while spending is kept apart in keySpent; mu
// guards both. makeGrant checks the body before it locks, then finds an own key to copy from,
// counts the active grants, adds the new key and saves. grantViewLocked joins key and spending
// into the tenant's view, and keyRoomsLocked works out what is left of the budgets.
constexpr int64_t kGrantBodyLimit = 4096;
constexpr size_t kMaxApp = 60;  // bytes
constexpr double kMaxBudget = 1e9;
constexpr int64_t kMaxDays = 365;
constexpr size_t kMaxGrants = 20;  // active and unexpired, per tenant
}  // namespace

ordered_json GrantRequest::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "app", App);
  Put(o, "budget", Budget);
  Put(o, "days", Days);
  PutUnlessEmpty(o, "from", From);
  return o;
}

void GrantRequest::ReadJSON(const base::json::Reader& r) {
  r.get("app", App);
  r.get("budget", Budget);
  r.get("days", Days);
  r.get("from", From);
}

ordered_json GrantView::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "id", ID);
  Put(o, "app", App);
  Put(o, "budget", Budget);
  Put(o, "spent", Spent);
  PutUnlessEmpty(o, "expires", Expires);
  Put(o, "created", Created);
  PutUnlessEmpty(o, "disabled", Disabled);
  return o;
}

void GrantView::ReadJSON(const base::json::Reader& r) {
  r.get("id", ID);
  r.get("app", App);
  r.get("budget", Budget);
  r.get("spent", Spent);
  r.get("expires", Expires);
  r.get("created", Created);
  r.get("disabled", Disabled);
}

// Expired delegations stay in: the gateway decides what an expired key may still do.
std::map<std::string, double> Controller::keyRoomsLocked() const {
  std::map<std::string, double> rooms;
  for (const auto& [id, k] : apiKeys) {
    // A key without a budget gets no entry, so absence means "no budget", which differs from a
    // room of 0, a budget just used up.
    if (k.Disabled || !k.Grant || k.Grant->Budget <= 0) continue;
    auto spent = keySpent.find(id);
    // The room is not cut off at zero: a budget of 10 with 12.5 spent gives -2.5.
    rooms[id] = round6(k.Grant->Budget - (spent == keySpent.end() ? 0 : spent->second));
  }
  return rooms;
}

// The caller holds mu. A key without a grant still yields a view, with its grant fields left at
// their defaults, and a key missing from keySpent shows 0 spent.
GrantView Controller::grantViewLocked(const APIKey& k) const {
  GrantView v{.ID = k.ID, .Disabled = k.Disabled};
  if (k.Grant) {
    v.App = k.Grant->App;
    v.Budget = k.Grant->Budget;
    v.Expires = k.Grant->Expires;
    v.Created = k.Grant->Created;
  }
  if (auto spent = keySpent.find(k.ID); spent != keySpent.end()) v.Spent = round6(spent->second);
  return v;
}

void Controller::makeGrant(base::http::ResponseWriter& w, base::http::Request& r) {
  const std::string tenant = r.PathValue("tenant");
  GrantRequest req;
  auto body = r.ReadBody(kGrantBodyLimit);
  // An oversized body gets its own answer here, so this check comes before the one that turns
  // other failed reads into "bad request".
  if (refusedTooLarge(w, body)) return;
  if (!body || !base::json::Decode(*body, req)) return base::http::WriteError(w, "bad request", 400);
  const std::string app(base::TrimSpace(req.App));
  // The budget test is written as a negated range so that NaN is refused too: comparisons with NaN
  // are false, and "below 0 or above the limit" would let it through.
  if (app.empty() || app.size() > kMaxApp || !(req.Budget >= 0 && req.Budget <= kMaxBudget) || req.Days < 0 ||
      req.Days > kMaxDays) {
    return base::http::WriteError(w, "need app (up to 60 characters), budget >= 0 and days 0-365", 400);
  }
  SignupResponse out;
  GrantView view;
  {
    std::lock_guard lock(mu);
    std::optional<APIKey> first;
    // The first active own key supplies the class and the rate of the new one. A tenant whose own
    // keys are all disabled cannot delegate, even if it still has delegated keys.
    for (const APIKey& k : ownKeysLocked(tenant)) {
      if (!k.Disabled) {
        first = k;
        break;
      }
    }
    if (!first) return base::http::WriteError(w, "no such account", 404);
    const base::Time now = Now();
    // Revoked and expired grants free their place. A key whose end is exactly now counts as
    // expired, since `now < Expires` is false. The lock stays held from this count to the insert,
    // so two requests at once cannot both take the twentieth place.
    size_t active = 0;
    for (const APIKey& k : tenantKeysLocked(tenant)) {
      if (k.Grant && !k.Disabled && (k.Grant->Expires.IsZero() || now < k.Grant->Expires)) ++active;
    }
    if (active >= kMaxGrants) return base::http::WriteError(w, "too many delegated keys; revoke one first", 409);

    KeyGrant g{.App = app, .Budget = req.Budget, .Created = now};
    // Another tenant's key is dropped as quietly as one that does not exist.
    auto from = apiKeys.find(req.From);
    if (from != apiKeys.end() && from->second.Tenant == tenant) g.From = req.From;
    // Days 0 leaves Expires at zero, which the count above reads as no end. The 365-day limit
    // keeps the product small: at most 8,760 hours.
    if (req.Days > 0) g.Expires = now + base::kHour * 24 * req.Days;
    auto [text, k] = newAPIKeyLocked(tenant, first->Class, first->RPM, "delegated to " + app);
    k.Grant = g;
    // The key goes into the map before the save, because the save writes what the controller holds
    // in memory.
    apiKeys[k.ID] = k;
    if (auto saved = saveLocked(); !saved) {
      // Its text was never shown, so the key must not stay and count toward the limit.
      apiKeys.erase(k.ID);
      base::log::Error("saving controller state failed", {{"err", saved.error()}});
      return base::http::WriteError(w, "could not persist", 500);
    }
    // Copies out what the answer and the log need, so both can be produced after the lock is
    // released.
    out = SignupResponse{.Tenant = tenant, .KeyID = k.ID, .Key = text, .Hash = k.Hash, .Class = k.Class, .RPM = k.RPM};
    view = grantViewLocked(k);
  }
  base::log::Info("key delegated", {{"tenant", tenant},
                                    {"key", out.KeyID},
                                    {"app", app},
                                    {"budget", req.Budget},
                                    {"expires", view.Expires}});
  ordered_json answer = out.ToJSON();
  answer["grant"] = view.ToJSON();
  writeJSONResp(w, answer);
}

void Controller::listGrants(base::http::ResponseWriter& w, base::http::Request& r) {
  const std::string tenant = r.PathValue("tenant");
  std::string answer;
  {
    // The list is built and encoded under the lock but written after it, so a slow client does not
    // hold up other requests. A tenant with no grants, or an unknown one, gets an empty array.
    std::lock_guard lock(mu);
    ordered_json out = ordered_json::array();
    for (const APIKey& k : tenantKeysLocked(tenant)) {
      if (k.Grant) out.push_back(grantViewLocked(k).ToJSON());
    }
    answer = encodeJSONResp(out);
  }
  writeEncodedJSON(w, answer);
}

void Controller::revokeGrant(base::http::ResponseWriter& w, base::http::Request& r) {
  const std::string tenant = r.PathValue("tenant");
  const std::string id = r.PathValue("id");
  std::string app;
  {
    std::lock_guard lock(mu);
    auto it = apiKeys.find(id);
    // An unknown ID, another tenant's key and the tenant's own undelegated key get the same
    // answer, so this route can neither disable an own key nor tell whether an ID exists
    // elsewhere.
    if (it == apiKeys.end() || it->second.Tenant != tenant || !it->second.Grant) {
      return base::http::WriteError(w, "no such delegated key", 404);
    }
    // The entry is kept and only marked, so the grant stays in the list with its spending, and
    // revoking it again gives 204 once more.
    it->second.Disabled = true;
    app = it->second.Grant->App;
    if (auto saved = saveLocked(); !saved) base::log::Error("saving controller state failed", {{"err", saved.error()}});
  }
  base::log::Info("delegated key revoked", {{"tenant", tenant}, {"key", id}, {"app", app}});
  w.WriteHeader(204);
}

}  // namespace garnock
