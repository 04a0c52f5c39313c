// The controller API: every route under "/v1/" with the certificate roles it admits.
#include <algorithm>
#include <string_view>
#include <vector>

#include "base/http/mux.h"
#include "base/strings.h"
#include "garnock/controller/controller.h"
#include "pki/identity.h"

namespace garnock {
namespace {

using routeFn = void (Controller::*)(base::http::ResponseWriter&, base::http::Request&);

// The role lists of the table.
constexpr std::string_view kOpen = "";  // no check at all
// Used by the renewal route and the revocation list. A certificate with a role outside these five
// words, such as the "controller" one in the tests, is answered 403 on both.
constexpr std::string_view kAnyComponent = "node gateway ledger operator relay";

// One row of the table, consumed by Handler(): the pattern goes to the mux, the roles and `self`
// go to need(), and `fn` is called on the controller. The string views own nothing, so they must
// point at text that outlives the table, as string literals do.
struct route {
  std::string_view pattern;
  std::string_view roles;  // space-separated; kOpen for the routes without a check
  bool self = false;       // "{id}" must be the caller's own ID
  routeFn fn = nullptr;
  bool mergeOnly = false;  // registered only with AccountMerge
};

// In the order of registration; no two patterns of one method match the same path.
const std::vector<route>& routeTable() {
  // Rows are filled by position, so a new field belongs at the end with a default; put anywhere
  // else it shifts the meaning of the values after it. A row that stops after the function leaves
  // `mergeOnly` false. The table is built on the first call and shared afterwards. A new route
  // also needs a row in the expected table of api_test.cc, whose size check counts 93.
  static const std::vector<route> table = {
      {"POST /v1/enroll", kOpen, false, &Controller::enroll},
      {"POST /v1/renew", kAnyComponent, false, &Controller::renew},
      {"GET /v1/revoked", kAnyComponent, false, &Controller::revokedList},
      {"POST /v1/revoke", "operator", false, &Controller::revoke},
      {"POST /v1/tokens", "operator", false, &Controller::issueToken},
      {"POST /v1/relays", "relay", false, &Controller::registerRelay},
      {"POST /v1/sites", "gateway", false, &Controller::registerSite},
      {"GET /v1/sites", "gateway operator", false, &Controller::siteList},
      {"GET /v1/replica/status", "operator", false, &Controller::replicaStatus},
      {"POST /v1/nodes/{id}/trust", "operator", false, &Controller::setTrust},
      {"POST /v1/nodes/{id}/dek", "node", true, &Controller::releaseKey},
      {"POST /v1/apikeys", "operator", false, &Controller::issueAPIKey},
      {"POST /v1/audits", "gateway", false, &Controller::recordAudit},
      {"GET /v1/audits", "operator", false, &Controller::auditSummary},
      {"GET /v1/machines", "operator", false, &Controller::machineList},
      {"GET /v1/presence", "operator", false, &Controller::presence},
      {"GET /v1/market", "node operator", false, &Controller::market},
      {"POST /v1/accounts/merge", "gateway", false, &Controller::mergeAccounts, true},
      {"POST /v1/accounts/{tenant}/credit", "operator", false, &Controller::creditAccount},
      {"POST /v1/tenants/{tenant}/api-earnings", "gateway", false, &Controller::apiEarn},
      {"GET /v1/accounts/{tenant}", "operator gateway", false, &Controller::getAccount},
      {"GET /v1/accounts", "operator", false, &Controller::listAccounts},
      {"GET /v1/usage/daily", "operator", false, &Controller::dailyUsage},
      {"GET /v1/usage/orgs", "operator", false, &Controller::orgUsage},
      {"GET /v1/orgs", "operator", false, &Controller::listOrgs},
      {"POST /v1/orgs", "operator", false, &Controller::assignOrg},
      {"GET /v1/balances", "gateway operator", false, &Controller::listBalances},
      {"GET /v1/accounts/{tenant}/history", "operator", false, &Controller::accountHistory},
      {"POST /v1/usage", "gateway", false, &Controller::recordUsage},
      {"POST /v1/invites", "operator", false, &Controller::issueInvite},
      {"GET /v1/invites", "operator", false, &Controller::listInvites},
      {"DELETE /v1/invites/{id}", "operator", false, &Controller::revokeInvite},
      {"POST /v1/signup", "gateway", false, &Controller::signup},
      {"POST /v1/claim", "gateway", false, &Controller::claimTrial},
      {"POST /v1/claim-into", "gateway", false, &Controller::claimInto},
      {"POST /v1/install", "gateway", false, &Controller::installKey},
      {"POST /v1/email/code", "gateway", false, &Controller::emailCode},
      {"POST /v1/key/rotate", "gateway", false, &Controller::rotateKey},
      {"POST /v1/tenants/{tenant}/node-token", "gateway", false, &Controller::nodeToken},
      {"GET /v1/tenants/{tenant}/devices", "gateway", false, &Controller::devices},
      {"GET /v1/tenants/{tenant}/eligibility", "gateway operator", false, &Controller::eligibility},
      {"GET /v1/tenants/{tenant}/vault", "gateway", false, &Controller::vault},
      {"PUT /v1/tenants/{tenant}/vault", "gateway", false, &Controller::putVault},
      {"POST /v1/tenants/{tenant}/grants", "gateway", false, &Controller::makeGrant},
      {"GET /v1/tenants/{tenant}/grants", "gateway", false, &Controller::listGrants},
      {"POST /v1/tenants/{tenant}/grants/{id}/revoke", "gateway", false,
       &Controller::revokeGrant},
      {"POST /v1/tenants/{tenant}/deposit", "gateway", false, &Controller::lockDeposit},
      {"POST /v1/tenants/{tenant}/deposit/withdraw", "gateway", false, &Controller::withdrawDeposit},
      {"POST /v1/tenants/{tenant}/payouts", "gateway", false, &Controller::requestPayout},
      {"GET /v1/tenants/{tenant}/payouts", "gateway operator", false, &Controller::listTenantPayouts},
      {"POST /v1/tenants/{tenant}/payouts/{id}/cancel", "gateway", false, &Controller::cancelPayout},
      {"GET /v1/payouts", "operator", false, &Controller::listPayouts},
      {"POST /v1/tenants/{tenant}/limits", "operator", false, &Controller::setLimits},
      {"GET /v1/limits", "operator", false, &Controller::listLimits},
      {"POST /v1/limits/usage", "gateway", false, &Controller::exchangeMinute},
      {"POST /v1/demand", "gateway", false, &Controller::postDemand},
      {"GET /v1/scaling", "operator", false, &Controller::scaling},
      {"GET /v1/redundancy", "operator", false, &Controller::redundancyView},
      {"POST /v1/payouts/{id}/approve", "operator", false, &Controller::approvePayout},
      {"POST /v1/payouts/{id}/reject", "operator", false, &Controller::rejectPayout},
      {"POST /v1/payouts/{id}/paid", "operator", false, &Controller::markPayoutPaid},
      {"POST /v1/accounts/{tenant}/kyc", "operator", false, &Controller::setKYC},
      {"GET /v1/tenants/{tenant}/contributions", "gateway operator", false, &Controller::contributions},
      {"GET /v1/tenants/{tenant}/apikeys", "gateway", false, &Controller::listTenantKeys},
      {"POST /v1/tenants/{tenant}/apikeys", "gateway", false, &Controller::addTenantKey},
      {"POST /v1/tenants/{tenant}/apikeys/{id}/disable", "gateway", false, &Controller::disableTenantKey},
      {"POST /v1/tenants/{tenant}/apikeys/{id}/note", "gateway", false, &Controller::renameTenantKey},
      {"POST /v1/tenants/{tenant}/apikeys/revoke-others", "gateway", false,
       &Controller::revokeOtherTenantKeys},
      {"POST /v1/tenants/{tenant}/recovery", "gateway", false, &Controller::issueRecovery},
      {"POST /v1/recover", "gateway", false, &Controller::recoverAccount},
      {"POST /v1/nodes/{id}/quarantine/confirm", "operator", false, &Controller::confirmFraud},
      {"POST /v1/apikeys/{id}/disable", "operator", false, &Controller::disableAPIKey},
      {"GET /v1/apikeys", "gateway operator", false, &Controller::listAPIKeys},
      {"GET /v1/relays", "node gateway operator", false, &Controller::relayList},
      {"GET /v1/fronts", "node gateway operator", false, &Controller::frontList},
      {"GET /v1/attest/token/{ref}", kOpen, false, &Controller::attestToken},
      {"GET /v1/nodes/{id}/attest/nonce", "node", true, &Controller::attestNonce},
      {"POST /v1/nodes/{id}/attest", "node", true, &Controller::attestSubmit},
      {"POST /v1/nodes/{id}/attest/revoke", "operator", false, &Controller::revokeNodeAttest},
      {"GET /v1/attest", "operator", false, &Controller::attestList},
      {"PUT /v1/attest/measurements/{hash}", "operator", false, &Controller::putMeasurement},
      {"DELETE /v1/attest/measurements/{hash}", "operator", false, &Controller::revokeMeasurement},
      {"POST /v1/nodes", "node", true, &Controller::registerNode},
      {"GET /v1/nodes/{id}/assignment", "node", true, &Controller::assignment},
      {"GET /v1/nodes/{id}/key", "ledger gateway", false, &Controller::key},
      {"POST /v1/nodes/{id}/instances", "node", true, &Controller::report},
      {"POST /v1/nodes/{id}/failures", "node", true, &Controller::failure},
      {"GET /v1/catalog", "operator", false, &Controller::catalogList},
      {"GET /v1/catalog/digests", "gateway operator", false, &Controller::catalogDigests},
      {"PUT /v1/catalog/{name}", "operator", false, &Controller::catalogPut},
      {"DELETE /v1/catalog/{name}", "operator", false, &Controller::catalogDelete},
      {"GET /v1/clusters", "gateway", false, &Controller::clusters},
      {"GET /v1/state", "gateway", false, &Controller::state},
  };
  return table;
}

}  // namespace

// Wraps `h` in checks with a fixed order: certificate (401), then revocation, role and own ID (403
// each). The first one that fails writes the answer and `h` does not run. The returned handler
// owns its copies of `h` and `roles` but holds only a pointer to the controller, which must
// therefore outlive it.
base::http::Handler Controller::need(base::http::Handler h, std::vector<std::string> roles, bool selfOnly) {
  return [this, h = std::move(h), roles = std::move(roles), selfOnly](base::http::ResponseWriter& w,
                                                                       base::http::Request& r) {
    // Looked at on each request, not when the route is wrapped. Without a CA there is no
    // certificate identity to compare with, so every check below is skipped and the request goes
    // straight to `h`.
    if (!CA) return h(w, r);
    auto peer = pki::PeerFromState(r.tls());
    // A certificate that lacks a role or an ID counts as no certificate. The steps below depend on
    // both: the ID is the key into `revoked` and the value compared for `selfOnly`, the role is
    // searched in `roles`.
    if (!peer || peer->Role.empty() || peer->ID.empty()) {
      return base::http::WriteError(w, "client certificate required", 401);
    }
    bool isRevoked;
    {
      // The lock covers the lookup alone. Handlers such as clusters() lock `mu` themselves, so
      // keeping it until `h` runs would lock it twice on one thread. It is also released before a
      // refusal is written, so a slow reader does not hold up others.
      std::lock_guard lock(mu);
      isRevoked = revoked.count(peer->ID) != 0;
    }
    // Comes before the role check, so a revoked caller gets this answer whatever its role. As it
    // runs per request, a revocation also reaches clients that were admitted a moment ago.
    if (isRevoked) return base::http::WriteError(w, "identity revoked", 403);
    if (std::find(roles.begin(), roles.end(), peer->Role) == roles.end()) {
      return base::http::WriteError(w, "role " + peer->Role + " may not call this", 403);
    }
    if (selfOnly) {
      // The value comes from the pattern the mux matched, so need() has to sit inside the mux and
      // not around it. The comparison applies only where the path carries an "{id}"; for a pattern
      // without one, such as "POST /v1/nodes", the value is empty and the request goes on to the
      // handler.
      const std::string id = r.PathValue("id");
      if (!id.empty() && id != peer->ID) return base::http::WriteError(w, "a node may only act for itself", 403);
    }
    h(w, r);
  };
}

base::http::Handler Controller::Handler() {
  // Read once, here. Changing AccountMerge later has no effect on a handler already built, which
  // is why the tests set it before they call Handler().
  const bool merge = AccountMerge;
  base::http::Mux mux;
  for (const route& rt : routeTable()) {
    if (rt.mergeOnly && !merge) {
      // Without merging the path is no route at all, even though "GET /v1/accounts/{tenant}"
      // matches it for another method.
      mux.Handle(rt.pattern, [](base::http::ResponseWriter& w, base::http::Request&) {
        // The same status and text as the mux gives for an unknown path.
        base::http::WriteError(w, "404 page not found", 404);
      });
      continue;
    }
    // Binds the member function to this controller. `fn` is copied, so the handler does not refer
    // to the table row.
    base::http::Handler h = [this, fn = rt.fn](base::http::ResponseWriter& w, base::http::Request& r) {
      (this->*fn)(w, r);
    };
    // Compares the text, not the address. An open route bypasses need() entirely: no certificate
    // is asked for, `revoked` is not consulted and `self` would have no effect.
    if (rt.roles == kOpen) {
      mux.Handle(rt.pattern, std::move(h));
      continue;
    }
    std::vector<std::string> roles;
    // "gateway operator" becomes the two entries "gateway" and "operator", so need() compares
    // whole role names; a search in the unsplit text would also accept a fragment of one. The
    // words are copied because need() keeps its list as strings of its own.
    for (std::string_view role : base::Split(rt.roles, " ")) roles.emplace_back(role);
    mux.Handle(rt.pattern, need(std::move(h), std::move(roles), rt.self));
  }
  // The mux is a local variable, so the returned handler carries a copy of it.
  return [mux](base::http::ResponseWriter& w, base::http::Request& r) { mux.ServeHTTP(w, r); };
}

}  // namespace garnock
