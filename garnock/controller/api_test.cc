/*
 * Checks the controller's routing and access rules from outside, through the handler that
 * Controller::Handler() builds. Three tests call the handler in process with made-up requests; the
 * last goes over real mutual TLS to see status lines and headers as a client does. The tests tell
 * an access refusal from a handler's own error by the refusal's text, so a changed wording in
 * need() or the mux must be followed here.
 */
#include <gtest/gtest.h>

#include <optional>
#include <regex>

#include <nlohmann/json.hpp>

#include "base/http/handler.h"
#include "garnock/test_support/controller_testing.h"

namespace garnock {
namespace {

using testing::component;
using testing::inProcess;
using testing::tlsRig;

// One line of the expected table. `roles` is a space-separated list like the one in the router's
// table, but an open route is marked with "*".
struct expectedRoute {
  const char* method;
  const char* path;
  const char* roles;  // "*": no check at all
  bool self;
};

// The controller's route table, written out here from its definition, independently of
// the table the router is built from.
const expectedRoute kTable[] = {
    {"POST", "/v1/enroll", "*", false},
    {"POST", "/v1/renew", "node gateway ledger operator relay", false},
    {"GET", "/v1/revoked", "node gateway ledger operator relay", false},
    {"POST", "/v1/revoke", "operator", false},
    {"POST", "/v1/tokens", "operator", false},
    {"POST", "/v1/relays", "relay", false},
    {"POST", "/v1/sites", "gateway", false},
    {"GET", "/v1/sites", "gateway operator", false},
    {"GET", "/v1/replica/status", "operator", false},
    {"POST", "/v1/nodes/{id}/trust", "operator", false},
    {"POST", "/v1/nodes/{id}/dek", "node", true},
    {"POST", "/v1/apikeys", "operator", false},
    {"POST", "/v1/audits", "gateway", false},
    {"GET", "/v1/audits", "operator", false},
    {"GET", "/v1/machines", "operator", false},
    {"GET", "/v1/presence", "operator", false},
    {"GET", "/v1/market", "node operator", false},
    {"POST", "/v1/accounts/{tenant}/credit", "operator", false},
    {"POST", "/v1/tenants/{tenant}/api-earnings", "gateway", false},
    {"GET", "/v1/accounts/{tenant}", "operator gateway", false},
    {"GET", "/v1/accounts", "operator", false},
    {"GET", "/v1/usage/daily", "operator", false},
    {"GET", "/v1/usage/orgs", "operator", false},
    {"GET", "/v1/orgs", "operator", false},
    {"POST", "/v1/orgs", "operator", false},
    {"GET", "/v1/balances", "gateway operator", false},
    {"GET", "/v1/accounts/{tenant}/history", "operator", false},
    {"POST", "/v1/usage", "gateway", false},
    {"POST", "/v1/invites", "operator", false},
    {"GET", "/v1/invites", "operator", false},
    {"DELETE", "/v1/invites/{id}", "operator", false},
    {"POST", "/v1/signup", "gateway", false},
    {"POST", "/v1/claim", "gateway", false},
    {"POST", "/v1/claim-into", "gateway", false},
    {"POST", "/v1/install", "gateway", false},
    {"POST", "/v1/email/code", "gateway", false},
    {"POST", "/v1/key/rotate", "gateway", false},
    {"POST", "/v1/tenants/{tenant}/node-token", "gateway", false},
    {"GET", "/v1/tenants/{tenant}/devices", "gateway", false},
    {"GET", "/v1/tenants/{tenant}/eligibility", "gateway operator", false},
    {"GET", "/v1/tenants/{tenant}/vault", "gateway", false},
    {"PUT", "/v1/tenants/{tenant}/vault", "gateway", false},
    {"POST", "/v1/tenants/{tenant}/grants", "gateway", false},
    {"GET", "/v1/tenants/{tenant}/grants", "gateway", false},
    {"POST", "/v1/tenants/{tenant}/grants/{id}/revoke", "gateway", false},
    {"POST", "/v1/tenants/{tenant}/deposit", "gateway", false},
    {"POST", "/v1/tenants/{tenant}/deposit/withdraw", "gateway", false},
    {"POST", "/v1/tenants/{tenant}/payouts", "gateway", false},
    {"GET", "/v1/tenants/{tenant}/payouts", "gateway operator", false},
    {"POST", "/v1/tenants/{tenant}/payouts/{id}/cancel", "gateway", false},
    {"GET", "/v1/payouts", "operator", false},
    {"POST", "/v1/tenants/{tenant}/limits", "operator", false},
    {"GET", "/v1/limits", "operator", false},
    {"POST", "/v1/limits/usage", "gateway", false},
    {"POST", "/v1/demand", "gateway", false},
    {"GET", "/v1/scaling", "operator", false},
    {"GET", "/v1/redundancy", "operator", false},
    {"POST", "/v1/payouts/{id}/approve", "operator", false},
    {"POST", "/v1/payouts/{id}/reject", "operator", false},
    {"POST", "/v1/payouts/{id}/paid", "operator", false},
    {"POST", "/v1/accounts/{tenant}/kyc", "operator", false},
    {"GET", "/v1/tenants/{tenant}/contributions", "gateway operator", false},
    {"GET", "/v1/tenants/{tenant}/apikeys", "gateway", false},
    {"POST", "/v1/tenants/{tenant}/apikeys", "gateway", false},
    {"POST", "/v1/tenants/{tenant}/apikeys/{id}/disable", "gateway", false},
    {"POST", "/v1/tenants/{tenant}/apikeys/{id}/note", "gateway", false},
    {"POST", "/v1/tenants/{tenant}/apikeys/revoke-others", "gateway", false},
    {"POST", "/v1/tenants/{tenant}/recovery", "gateway", false},
    {"POST", "/v1/recover", "gateway", false},
    {"POST", "/v1/nodes/{id}/quarantine/confirm", "operator", false},
    {"POST", "/v1/apikeys/{id}/disable", "operator", false},
    {"GET", "/v1/apikeys", "gateway operator", false},
    {"GET", "/v1/relays", "node gateway operator", false},
    {"GET", "/v1/fronts", "node gateway operator", false},
    {"GET", "/v1/attest/token/{ref}", "*", false},
    {"GET", "/v1/nodes/{id}/attest/nonce", "node", true},
    {"POST", "/v1/nodes/{id}/attest", "node", true},
    {"POST", "/v1/nodes/{id}/attest/revoke", "operator", false},
    {"GET", "/v1/attest", "operator", false},
    {"PUT", "/v1/attest/measurements/{hash}", "operator", false},
    {"DELETE", "/v1/attest/measurements/{hash}", "operator", false},
    {"POST", "/v1/nodes", "node", true},
    {"GET", "/v1/nodes/{id}/assignment", "node", true},
    {"GET", "/v1/nodes/{id}/key", "ledger gateway", false},
    {"POST", "/v1/nodes/{id}/instances", "node", true},
    {"POST", "/v1/nodes/{id}/failures", "node", true},
    {"GET", "/v1/catalog", "operator", false},
    {"GET", "/v1/catalog/digests", "gateway operator", false},
    {"PUT", "/v1/catalog/{name}", "operator", false},
    {"DELETE", "/v1/catalog/{name}", "operator", false},
    {"GET", "/v1/clusters", "gateway", false},
    {"GET", "/v1/state", "gateway", false},
};
// Kept out of kTable because the route exists only with AccountMerge on. The test without a CA
// walks kTable with merging off and would take this route's 404 for a refusal.
const expectedRoute kMergeRoute = {"POST", "/v1/accounts/merge", "gateway", false};

// The path of a route with its "{name}" segments filled; "{id}" becomes `id`.
std::string pathFor(const std::string& pattern, const std::string& id) {
  // "{id}" has to go first, since the second expression matches it as well. With the ID "ab",
  // "/v1/tenants/{tenant}/grants/{id}/revoke" becomes "/v1/tenants/x1/grants/ab/revoke".
  std::string p = std::regex_replace(pattern, std::regex(R"(\{id\})"), id);
  return std::regex_replace(p, std::regex(R"(\{[a-z]+\})"), "x1");
}

// True for the texts that need() and the routing write, and false for an error from the handler
// itself. An admitted request may well end in a 400 or 404 of the handler's own, so the status
// alone could not tell the two apart. The role message names the caller's role, hence the match on
// its start only.
bool isRefusal(const std::string& body) {
  return body == "client certificate required\n" || body == "identity revoked\n" ||
         body == "a node may only act for itself\n" || body.starts_with("role ") || body == "404 page not found\n";
}

struct answer {
  int status;
  std::string body;
};

// Runs one request without a body through `h` and returns what was recorded. A null `as` stands
// for a caller without a certificate.
answer call(const base::http::Handler& h, const std::string& method, const std::string& path, const component* as) {
  auto req = inProcess(method, path, as);
  base::http::ResponseRecorder w(req.get());
  h(w, *req);
  return {w.status(), w.body()};
}

// Tries every route with no certificate and with one certificate per role, and compares the
// outcome with the expected table. Admitted means only that no refusal text came back, because the
// empty requests may fail in the handler's own checks.
TEST(ControllerAPI, EveryRouteAdmitsExactlyItsRoles) {
  tlsRig rig(false);
  // Has to be set before Handler() is called, which reads it while registering the routes.
  rig.c->AccountMerge = true;
  rig.c->Fronts = {{"127.0.0.1:1", ""}};  // else the front list is 404 for everyone
  const auto h = rig.c->Handler();
  std::vector<component> callers;
  // The five roles the table uses, plus "controller", which no route lists and which must
  // therefore be turned away everywhere except on the open routes.
  for (const char* role : {"node", "gateway", "ledger", "operator", "relay", "controller"}) {
    callers.push_back(rig.member(role));
  }
  std::vector<expectedRoute> table(std::begin(kTable), std::end(kTable));
  table.push_back(kMergeRoute);
  // 92 rows of kTable and the merge route. The count catches a row lost from the expected table,
  // which the loop below could not notice.
  ASSERT_EQ(table.size(), 93u);
  for (const expectedRoute& rt : table) {
    // Spaces on both sides make the search below match whole words: " operator " is found in "
    // gateway operator ", while a mere part of a role name is not.
    const std::string roles = std::string(" ") + rt.roles + " ";
    const bool open = std::string(rt.roles) == "*";
    SCOPED_TRACE(std::string(rt.method) + " " + rt.path);
    answer none = call(h, rt.method, pathFor(rt.path, "0123456789abcdef0123456789abcdef"), nullptr);
    if (open) {
      EXPECT_FALSE(isRefusal(none.body)) << none.body;
    } else {
      // The certificate is checked first, so the answer is the same whatever roles the route
      // lists.
      EXPECT_EQ(none.status, 401);
      EXPECT_EQ(none.body, "client certificate required\n");
    }
    for (const component& who : callers) {
      SCOPED_TRACE(who.identity->Self.Role);
      // The caller's own ID fills "{id}", so a `self` route has no reason to refuse here and only
      // the role decides. On routes where "{id}" names something else, such as a payout, it is
      // just a value.
      answer a = call(h, rt.method, pathFor(rt.path, who.id), &who);
      const bool admitted = open || roles.find(" " + who.identity->Self.Role + " ") != std::string::npos;
      if (admitted) {
        EXPECT_FALSE(isRefusal(a.body)) << a.status << " " << a.body;
      } else {
        EXPECT_EQ(a.status, 403);
        EXPECT_EQ(a.body, "role " + who.identity->Self.Role + " may not call this\n");
      }
      // Second try with an ID that is not the caller's. Only admitted callers are worth trying,
      // because the role check comes before the ID check and would answer first.
      if (admitted && std::string(rt.path).find("{id}") != std::string::npos) {
        answer other = call(h, rt.method, pathFor(rt.path, "0123456789abcdef0123456789abcdef"), &who);
        if (rt.self) {
          EXPECT_EQ(other.status, 403);
          EXPECT_EQ(other.body, "a node may only act for itself\n");
        } else {
          // Without `self` the ID is no ground for refusal, even if the handler then finds nothing
          // under it.
          EXPECT_FALSE(isRefusal(other.body)) << other.body;
        }
      }
    }
  }
}

// With no CA, need() passes every request on. The calls carry no certificate and a foreign ID, so
// either check would show up as a refusal if it still ran.
TEST(ControllerAPI, WithoutACAEveryRouteIsOpen) {
  auto c = NewController({});
  const auto h = c->Handler();
  for (const expectedRoute& rt : kTable) {
    answer a = call(h, rt.method, pathFor(rt.path, "someone-else"), nullptr);
    // The signed lists have no key to be signed with.
    if (std::string(rt.path) == "/v1/fronts" || (std::string(rt.path) == "/v1/relays" && rt.method[0] == 'G')) {
      // The first letter of the method separates "GET /v1/relays", a signed list, from "POST
      // /v1/relays", which still goes through the refusal check below.
      EXPECT_EQ(a.status, 404) << rt.path;
      continue;
    }
    EXPECT_FALSE(isRefusal(a.body)) << rt.method << " " << rt.path << ": " << a.body;
  }
  EXPECT_EQ(call(h, "POST", "/v1/accounts/merge", nullptr).status, 404) << "merging is off";
  EXPECT_EQ(call(h, "GET", "/v1/catalog", nullptr).status, 200);
}

// Every route that reads a body refuses one byte over its limit with 413, and takes a body
// of exactly the limit to its own checks.
TEST(ControllerAPI, BodiesOverTheirLimitAre413) {
  tlsRig rig(false);
  // One route with the role that may call it and the largest body it accepts, in bytes.
  struct tc {
    const char* method;
    const char* path;
    const char* role;  // empty: no certificate
    int64_t limit;
  };
  // Each limit is tried twice: for enrolment a body of 65536 bytes must get past the limit and one
  // of 65537 must not. 1 << 20 is 1048576 bytes and 4 << 20 is 4194304.
  const tc cases[] = {
      {"POST", "/v1/enroll", "", 65536},
      {"POST", "/v1/tokens", "operator", 65536},
      {"POST", "/v1/revoke", "operator", 65536},
      {"POST", "/v1/relays", "relay", 4096},
      {"POST", "/v1/nodes", "node", 1 << 20},
      {"POST", "/v1/nodes/{id}/instances", "node", 1 << 20},
      {"POST", "/v1/nodes/{id}/failures", "node", 1 << 20},
      {"POST", "/v1/nodes/{id}/dek", "node", 4096},
      {"POST", "/v1/nodes/{id}/trust", "operator", 4096},
      {"POST", "/v1/apikeys", "operator", 4096},
      {"POST", "/v1/audits", "gateway", 4096},
      {"POST", "/v1/accounts/{tenant}/credit", "operator", 4096},
      {"POST", "/v1/usage", "gateway", 4 << 20},
      {"POST", "/v1/tenants/{tenant}/limits", "operator", 4096},
      {"POST", "/v1/limits/usage", "gateway", 4 << 20},
      {"POST", "/v1/demand", "gateway", 1 << 20},
      {"POST", "/v1/tenants/{tenant}/apikeys", "gateway", 4096},
      {"POST", "/v1/tenants/{tenant}/apikeys/{id}/note", "gateway", 4096},
      {"POST", "/v1/tenants/{tenant}/apikeys/revoke-others", "gateway", 4096},
      {"PUT", "/v1/catalog/{name}", "operator", 262144},
      {"POST", "/v1/nodes/{id}/attest", "node", 65536},
      {"POST", "/v1/nodes/{id}/attest/revoke", "operator", 4096},
      {"PUT", "/v1/attest/measurements/{hash}", "operator", 4096},
  };
  // Attestation on, so the token route reads its body.
  rig.c->AttestVerifiers["v1"] = std::string(32, 'k');
  rig.c->AttestQuorum = 1;
  const auto h = rig.c->Handler();
  for (const tc& t : cases) {
    SCOPED_TRACE(std::string(t.method) + " " + t.path);
    // Stays empty for enrolment, the one case without a role; its path has no "{id}", so the empty
    // ID passed to pathFor is not used.
    std::optional<component> who;
    if (*t.role != 0) who = rig.member(t.role);
    const std::string path = pathFor(t.path, who ? who->id : "");
    for (int64_t size : {t.limit, t.limit + 1}) {
      // Spaces alone are no JSON document, so a body of exactly the limit is read in full and then
      // fails in the handler's own checks. That keeps the size the only difference between the two
      // requests.
      auto req = inProcess(t.method, path, who ? &*who : nullptr, std::string(size_t(size), ' '));
      base::http::ResponseRecorder w(req.get());
      h(w, *req);
      if (size > t.limit) {
        EXPECT_EQ(w.status(), 413);
        EXPECT_EQ(w.body(), "request body too large\n");
      } else {
        EXPECT_NE(w.status(), 413) << w.body();
        // Makes sure the request reached the handler. A refusal by role or certificate is not a
        // 413 either and would satisfy the line above without testing the limit.
        EXPECT_FALSE(isRefusal(w.body())) << w.body();
      }
    }
  }
}

// Sends requests through real TLS clients to cover what the in-process tests leave out: the 405
// with its Allow header, the content types and a revocation while the server is running.
TEST(ControllerAPI, RefusalsAndRoutingOverMutualTLS) {
  // The only model in the catalog, so the expected answer of "GET /v1/catalog" can be computed
  // from it below.
  CatalogModel m;
  m.Name = "llama-8b";
  m.File = "llama-8b.gguf";
  m.VRAMGiB = 6;
  m.Replicas = 1;
  tlsRig rig(true, {m});
  auto relay = rig.member("relay");
  auto op = rig.member("operator");
  auto gw = rig.member("gateway");
  auto ctx = base::Background();

  struct tc {
    const char* name;
    std::shared_ptr<base::http::Client> client;
    const char* method;
    const char* path;
    int status;
    // Left empty where the body is not compared with a fixed text.
    std::string body;
  };
  // "PUT /v1/nodes" is a 405 because that path is registered for POST alone. The merge path
  // matches "GET /v1/accounts/{tenant}" too, yet it must give the 404 of an unknown path and not a
  // 405.
  const tc cases[] = {
      {"relay on the catalog", relay.client, "GET", "/v1/catalog", 403, "role relay may not call this\n"},
      {"no certificate", rig.anonymous(), "GET", "/v1/catalog", 401, "client certificate required\n"},
      {"operator", op.client, "GET", "/v1/catalog", 200, ""},
      {"other method", op.client, "PUT", "/v1/nodes", 405, ""},
      {"no route", op.client, "GET", "/nope", 404, "404 page not found\n"},
      {"merging off", op.client, "POST", "/v1/accounts/merge", 404, "404 page not found\n"},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    base::http::ClientRequest req;
    req.method = t.method;
    req.url = rig.url + t.path;
    auto resp = t.client->Do(ctx, std::move(req));
    // Holds for the client without a certificate as well: the handshake must succeed, so that
    // need() can answer 401 over HTTP.
    ASSERT_TRUE(resp) << resp.error().message();
    auto body = resp->ReadAll(1 << 20);
    EXPECT_EQ(resp->status(), t.status);
    if (!t.body.empty()) {
      EXPECT_EQ(*body, t.body);
    }
    // All refusals are plain text, whether they come from need() or from the routing.
    if (t.status != 200) {
      EXPECT_EQ(resp->header().Get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(resp->header().Get("Content-Type"), "text/plain; charset=utf-8");
    }
    if (t.status == 405) {
      EXPECT_EQ(resp->header().Get("Allow"), "POST");
    }
    if (t.status == 200) {
      EXPECT_EQ(resp->header().Get("Content-Type"), "application/json");
      // The list holds one model, encoded like any JSON answer: the canonical form with one line
      // feed at the end.
      EXPECT_EQ(*body, "[" + base::json::Canonical(m.ToJSON()) + "]\n");
    }
  }

  {
    // The server may be reading `revoked` on another thread, and need() does so under the same
    // mutex.
    std::lock_guard lock(rig.c->mu);
    rig.c->revoked[op.id] = base::SystemClock().Now();
  }
  // The same client got a 200 for this path above, so the new entry in `revoked` is all that can
  // turn it away now.
  auto resp = op.client->Get(ctx, rig.url + "/v1/catalog");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status(), 403);
  EXPECT_EQ(*resp->ReadAll(), "identity revoked\n");
}

}  // namespace
}  // namespace garnock
