// The contributor routes in process: node tokens behind the deposit gate, the
// contributions view and the eligibility count.
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "garnock/controller/controller.h"
#include "garnock/controller/join_tokens.h"
#include "garnock/test_support/ledger_testing.h"

namespace garnock {
namespace {

using testing::ledgerRig;

// Sets up accounts, keys and nodes directly in a controller and checks what the node-token,
// contributions and eligibility routes make of them. This helper builds one backend report with a
// device per listed kind, which the GPU counting tests combine into nodes. The token tests follow
// an issued token into the controller's map and the saved state, then make saving fail to see that
// no token remains. The contributions test relies on its route releasing due earnings first, so it
// compares the account after the call.
BackendStatus backend(const std::string& status, std::vector<std::string> deviceBackends, bool bench = true) {
  BackendStatus b{.Engine = "e", .Status = status};
  for (const std::string& kind : deviceBackends) b.Devices.push_back({.Backend = kind, .FreeMB = 24000});
  if (bench) b.Bench = BenchResult{.GenerateTokS = 10};
  return b;
}

// Goes through who ends up as owner and device of a token, then through the two failures: an
// unknown tenant and a state that cannot be saved.
TEST(NodeToken, OwnerDeviceAndTheStoredHash) {
  ledgerRig rig;
  Controller& c = *rig.c;
  rig.account("alice");
  // A merged account: tokens asked for under "old" must belong to "alice".
  rig.account("old").MergedInto = "alice";
  // This tenant has an API key but no account, which is enough to get a token.
  c.apiKeys["keyonly1"] = APIKey{.ID = "keyonly1", .Tenant = "keyonly"};
  c.apiKeys["dev1"] = APIKey{.ID = "dev1", .Tenant = "alice", .Device = "inst-hash"};
  c.apiKeys["devold"] = APIKey{.ID = "devold", .Tenant = "old", .Device = "inst-hash-2"};
  c.apiKeys["plain1"] = APIKey{.ID = "plain1", .Tenant = "alice"};
  c.apiKeys["bobdev"] = APIKey{.ID = "bobdev", .Tenant = "bob", .Device = "inst-hash-3"};

  struct want {
    std::string tenant, body, owner, device;
  };
  // The device is kept only if its key carries a Device value and belongs to the same owner once
  // merges are followed, which is why "devold" passes for "old". Another tenant's key, a key
  // without a device, an unknown key and an unreadable body all still give a token, with the
  // device left empty.
  const std::vector<want> cases = {
      {"keyonly", "", "keyonly", ""},
      {"old", "", "alice", ""},
      {"alice", R"({"device":"dev1"})", "alice", "dev1"},
      {"old", R"({"device":"devold"})", "alice", "devold"},
      {"alice", R"({"device":"bobdev"})", "alice", ""},
      {"alice", R"({"device":"plain1"})", "alice", ""},
      {"alice", R"({"device":"missing"})", "alice", ""},
      {"alice", "not json", "alice", ""},
  };
  const std::regex tokenForm("jt1\\.[0-9a-f]{48}");
  for (const want& tc : cases) {
    SCOPED_TRACE(tc.tenant + " " + tc.body);
    auto w = rig.call("POST", "/v1/tenants/" + tc.tenant + "/node-token", tc.body);
    ASSERT_EQ(w.status(), 200) << w.body();
    auto got = nlohmann::json::parse(w.body());
    const std::string text = got["token"];
    EXPECT_TRUE(std::regex_match(text, tokenForm)) << text;
    EXPECT_EQ(got["expires"], (rig.now + base::kHour).RFC3339());
    // Asserted before the lookup below because operator[] would insert an empty token for a
    // missing hash and hide the failure.
    ASSERT_EQ(c.tokens.count(tokenHash(text)), 1u);
    const joinToken& t = c.tokens[tokenHash(text)];
    EXPECT_EQ(t, (joinToken{.Device = tc.device, .Role = "node", .Expires = rig.now + base::kHour,
                            .Note = "contributed by " + tc.owner, .Issuer = "self-service", .Trust = "volunteer",
                            .Owner = tc.owner}));
    // Reads the saved state to see that the hash reached it and the token's text did not; the text
    // appears only in the answer.
    const std::string saved = rig.read("");
    EXPECT_NE(saved.find(tokenHash(text)), std::string::npos);
    EXPECT_EQ(saved.find(text), std::string::npos) << "the state holds the token's hash only";
  }

  auto w = rig.call("POST", "/v1/tenants/nobody/node-token");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "no such account\n");

  // Counted before the failing call, so the comparison at the end shows that the token made for it
  // was removed again.
  const size_t tokens = c.tokens.size();
  const std::string folder = rig.dir.Path("gone");
  ASSERT_TRUE(base::fs::MkdirAll(folder));
  c.StatePath = folder + "/s.json";
  ASSERT_TRUE(base::fs::RemoveAll(folder));
  w = rig.call("POST", "/v1/tenants/alice/node-token");
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "could not persist token\n");
  EXPECT_EQ(c.tokens.size(), tokens);
}

// Walks one account through the gate: no deposit, enough deposit, a pending withdrawal, then a
// top-up.
TEST(NodeToken, TheDepositGate) {
  ledgerRig rig;
  rig.c->MinDeposit = 10;
  rig.c->apiKeys["keyonly1"] = APIKey{.ID = "keyonly1", .Tenant = "keyonly"};
  Account& a = rig.account("alice");
  // Purchased credits alone do not open the gate, although 20 is above the minimum of 10; they
  // have to be locked as a deposit.
  a.Purchased = 20;
  const std::string refused =
      "lock a deposit of at least 10 credits first (POST /v1/deposit); it is returned when you withdraw it, after the "
      "hold\n";
  // A tenant known only by its key has no deposit either, and gets the same refusal as an account
  // without one.
  for (const char* tenant : {"alice", "keyonly"}) {
    auto w = rig.call("POST", std::string("/v1/tenants/") + tenant + "/node-token");
    EXPECT_EQ(w.status(), 403) << tenant;
    EXPECT_EQ(w.body(), refused) << tenant;
  }
  ASSERT_EQ(rig.call("POST", "/v1/tenants/alice/deposit", R"({"credits":10})").status(), 200);
  EXPECT_EQ(rig.call("POST", "/v1/tenants/alice/node-token").status(), 200);
  ASSERT_EQ(rig.call("POST", "/v1/tenants/alice/deposit/withdraw").status(), 200);
  EXPECT_EQ(rig.call("POST", "/v1/tenants/alice/node-token").body(), refused) << "a pending withdrawal";
  // One credit is below the minimum by itself, so the token that follows shows that the 10 under
  // withdrawal count again after a top-up.
  ASSERT_EQ(rig.call("POST", "/v1/tenants/alice/deposit", R"({"credits":1})").status(), 200);
  EXPECT_EQ(rig.call("POST", "/v1/tenants/alice/node-token").status(), 200);
}

// Follows two earnings on either side of their release time through the view, then asks for a
// tenant that has none.
TEST(Contributions, ViewPaysWhatIsDueFirstAndShowsHeldEarnings) {
  ledgerRig rig;
  Controller& c = *rig.c;
  c.EarnHold = base::kHour * 36;
  Account& a = rig.account("alice");
  // The first earning is due exactly now, which already counts as due. The second has an hour to
  // go and stays pending, with 0.25 of its 0.5 verified.
  a.Pending = {Earning{.Node = "n1", .Day = "2025-12-01", .Credits = 2, .Requests = 4, .Release = rig.now},
               Earning{.Node = "n2", .Day = "2025-12-06", .Credits = 0.5, .Requests = 1,
                       .Release = rig.now + base::kHour, .Verified = 0.25}};
  a.Deposit = {.Purchased = 3};
  // The node ids and names sort in opposite ways: n2 is "alpha" and n1 is "zeta". The answer has
  // n2 first, so the order comes from the name. Bob's node must not show up.
  c.owners = {{"n2", "alice"}, {"n1", "alice"}, {"other", "bob"}};
  c.nodes["n1"] = Descriptor{.Node = "zeta"};
  c.nodes["n2"] = Descriptor{.Node = "alpha", .Machine = "0123456789abcdef"};
  c.seen["n2"] = rig.now;
  c.trust["n2"] = "volunteer";

  auto w = rig.call("GET", "/v1/tenants/alice/contributions");
  ASSERT_EQ(w.status(), 200);
  auto got = nlohmann::json::parse(w.body());
  EXPECT_EQ(got["hold_days"], 1.5);
  EXPECT_EQ(got["node_share"], 0.7);
  EXPECT_EQ(got["earned"], 2) << "the due earning is paid before the view";
  EXPECT_EQ(got["pending"], 0.5);
  EXPECT_EQ(got["pending_verified"], 0.25);
  EXPECT_EQ(got["deposit"], nlohmann::json::parse(R"({"purchased":3})"));
  // After the release the account's first pending entry is the one for n2, so index 0 here is not
  // the entry that was written first above.
  EXPECT_EQ(got["held"], nlohmann::json::parse("[" + base::json::Canonical(a.Pending[0].ToJSON()) + "]"));
  ASSERT_EQ(got["nodes"].size(), 2u);
  EXPECT_EQ(got["nodes"][0], nlohmann::json::parse(R"({"id":"n2","name":"alpha","trust":"volunteer","online":true,
      "machine":"0123456789abcdef","released":{"requests":0,"credits":0},"standby":"gpu-failed"})"));
  EXPECT_EQ(got["nodes"][1]["name"], "zeta");
  // The released totals are kept per node: all 4 requests and 2 credits belong to n1, and n2 shows
  // zeros.
  EXPECT_EQ(got["nodes"][1]["released"], nlohmann::json::parse(R"({"requests":4,"credits":2})"));
  EXPECT_FALSE(got.contains("standby"));
  EXPECT_NE(rig.read(".accounts.jsonl").find("\"kind\":\"earned\""), std::string::npos);

  // Unlike the eligibility route, an unknown tenant is no error here; the share and hold terms are
  // still filled in.
  w = rig.call("GET", "/v1/tenants/nobody/contributions");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(nlohmann::json::parse(w.body()), nlohmann::json::parse(R"({"account":"nobody","node_share":0.7,
      "hold_days":1.5,"earned":0,"pending":0,"pending_verified":0,"deposit":{},"nodes":[]})"));
}

// Only two nodes count. "two-backends" gives 3 GPUs and is online, "silent" gives 1 but is not,
// hence 4 registered, 3 online and a node count of 2.
TEST(Eligibility, CountsContributedGPUsOfCountedNodes) {
  ledgerRig rig;
  Controller& c = *rig.c;
  Account& a = rig.account("alice");
  // The blanks around the address must be gone in the answer.
  a.Email = "  alice@example.com ";
  auto node = [&](const std::string& id, std::vector<BackendStatus> backends, base::Time seen) {
    c.owners[id] = "alice";
    c.nodes[id] = Descriptor{.Node = id, .Backends = std::move(backends)};
    c.seen[id] = seen;
  };
  node("cpu", {backend("ok", {"CPU", " cpu "})}, rig.now);
  // The best working backend counts: 3 Vulkan devices beat 2 CUDA ones, the CPU is left out, and
  // the 4 devices of the failed backend are ignored.
  node("two-backends", {backend("ok", {"CUDA", "CUDA"}), backend("ok", {"Vulkan", "Vulkan", "Vulkan", "CPU"}),
                        backend("fail", {"CUDA", "CUDA", "CUDA", "CUDA"})},
       rig.now);
  // Last seen five minutes ago, which is past the rig's limit: still registered, no longer online.
  node("silent", {backend("ok", {"CUDA"})}, rig.now - base::kMinute * 5);
  node("quarantined", {backend("ok", {"CUDA"})}, rig.now);
  c.quarantined["quarantined"] = {};
  // Owned but without a descriptor, so there is nothing to count.
  c.owners["unregistered"] = "alice";
  Descriptor own{.Node = "own", .Backends = {backend("ok", {"CUDA"})}, .OwnOnly = true};
  c.owners["own"] = "alice";
  c.nodes["own"] = own;

  auto w = rig.call("GET", "/v1/tenants/alice/eligibility");
  ASSERT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), R"({"account":"alice","email":"alice@example.com","email_verified":true,"online_gpus":3,)"
                      R"("registered_gpus":4,"node_count":2})"
                      "\n");
  w = rig.call("GET", "/v1/tenants/nobody/eligibility");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "no such account\n");
}

}  // namespace
}  // namespace garnock
