// The devices view through the controller's router, nodes enrolled with a device's node
// token through admission, and the tidy form of device names.
#include "garnock/access/devices.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "garnock/controller/controller.h"
#include "garnock/test_support/ledger_testing.h"

namespace garnock {
namespace {

using testing::ledgerRig;

// Fetches the view through the router, so path handling and JSON output are tested along with the
// sums.
nlohmann::json view(ledgerRig& rig, const std::string& tenant) {
  auto w = rig.call("GET", "/v1/tenants/" + tenant + "/devices");
  EXPECT_EQ(w.status(), 200) << w.body();
  return nlohmann::json::parse(w.body());
}

// Returns the nodes' IDs, in the order of the answer, although that order is by name.
std::vector<std::string> names(const nlohmann::json& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n["id"]);
  return out;
}

// The key k1 is bound to no device, so no device is listed and both of bob's nodes are unassigned.
TEST(Devices, KeysWithoutDevicesLeaveEveryNodeUnassigned) {
  ledgerRig rig;
  // Both calls reach the same record, so a gift of 2 less 0.5 owed gives the 1.5 available below.
  rig.account("bob").Gift = 2;
  rig.account("bob").Owed = 0.5;
  rig.c->apiKeys["k1"] = APIKey{.ID = "k1", .Tenant = "bob"};
  rig.c->owners = {{"n1", "bob"}, {"n2", "bob"}, {"n3", "carol"}};
  // The names run against the IDs, so the expected n2, n1 proves the sort is by name. n3 belongs
  // to carol and must not show.
  rig.c->nodes["n1"] = Descriptor{.Node = "b-node"};
  rig.c->nodes["n2"] = Descriptor{.Node = "a-node"};
  auto got = view(rig, "bob");
  EXPECT_EQ(got["devices"], nlohmann::json::array());
  EXPECT_EQ(names(got["unassigned"]), (std::vector<std::string>{"n2", "n1"}));
  EXPECT_EQ(got["available"], 1.5);
  EXPECT_FALSE(got.contains("email"));
  EXPECT_FALSE(got.contains("standby"));

  auto w = rig.call("GET", "/v1/tenants/nobody/devices");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "no such account\n");
}

TEST(Devices, NodesSpendAndEarningsGoToTheirDevice) {
  ledgerRig rig;
  Controller& c = *rig.c;
  Account& a = rig.account("alice");
  a.Email = "a@example.com";
  // Set apart from the keys' spend, which adds up to about 6.62, to show that the account's total
  // is reported as stored and not summed from its keys.
  a.Spent = 9;
  // Shares its creation time with aaadev, so only the key ID can decide between the two; olddev is
  // an hour older and comes first.
  c.apiKeys["bbbdev"] = APIKey{.ID = "bbbdev", .Tenant = "alice", .Created = rig.now, .Device = "h1", .Name = "laptop"};
  c.apiKeys["aaadev"] =
      APIKey{.ID = "aaadev", .Tenant = "alice", .Disabled = true, .Created = rig.now, .Device = "h2", .Name = "desk"};
  c.apiKeys["olddev"] =
      APIKey{.ID = "olddev", .Tenant = "alice", .Created = rig.now - base::kHour, .Device = "h3", .Name = "old"};
  c.apiKeys["plain"] = APIKey{.ID = "plain", .Tenant = "alice"};
  // Delegated keys carry a grant; one made from a device, one from a plain key.
  c.apiKeys["deleg1"] = APIKey{.ID = "deleg1", .Tenant = "alice", .Grant = KeyGrant{.From = "bbbdev"}};
  c.apiKeys["deleg2"] = APIKey{.ID = "deleg2", .Tenant = "alice", .Grant = KeyGrant{.From = "plain"}};
  // The laptop should get 0.1234567 of its own and 1.5 from deleg1. The 2 of deleg2 and the 3 of
  // plain belong to no device.
  c.keySpent = {{"bbbdev", 0.1234567}, {"deleg1", 1.5}, {"deleg2", 2}, {"plain", 3}};
  c.keyLastUsed["bbbdev"] = rig.now - base::kMinute;

  // A node enrols with a node token asked for by the laptop.
  auto w = rig.call("POST", "/v1/tenants/alice/node-token", R"({"device":"bbbdev"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  const std::string token = nlohmann::json::parse(w.body())["token"];
  const std::string id(32, 'e');
  {
    // admitLocked expects mu to be held. The block lets go of it before the next request, whose
    // handler takes mu itself.
    std::lock_guard lock(c.mu);
    ASSERT_TRUE(c.admitLocked(id, "node", token));
  }
  c.nodes[id] = Descriptor{.Node = "gpu-box"};
  // Already released, so the laptop starts at 1.25; the held 0.5 set below brings it to 1.75.
  c.nodeEarn[id] = NodeEarnings{.Requests = 3, .Credits = 1.25};
  c.owners["ghost"] = "alice";  // never registered
  // A held earning of the node fell due: the view pays it before it adds up earnings.
  a.Pending = {Earning{.Node = id, .Day = "2025-12-05", .Credits = 0.5, .Requests = 1, .Release = rig.now}};

  auto got = view(rig, "alice");
  EXPECT_EQ(got["email"], "a@example.com");
  EXPECT_EQ(got["spent"], 9);
  ASSERT_EQ(got["devices"].size(), 3u);
  EXPECT_EQ(got["devices"][0]["key_id"], "olddev");
  EXPECT_EQ(got["devices"][1]["key_id"], "aaadev") << "equal creation times go by key ID";
  EXPECT_EQ(got["devices"][1]["disabled"], true);
  const nlohmann::json& laptop = got["devices"][2];
  EXPECT_EQ(laptop["name"], "laptop");
  EXPECT_EQ(laptop["spent"], 1.623457) << "its own and its delegated key's spend, not the plain key's";
  // 1.25 released earlier plus the 0.5 that this very request paid out.
  EXPECT_EQ(laptop["earned"], 1.75);
  EXPECT_EQ(laptop["last_used"], (rig.now - base::kMinute).RFC3339());
  EXPECT_FALSE(laptop.contains("disabled"));
  EXPECT_EQ(names(laptop["nodes"]), (std::vector<std::string>{id}));
  // The test sets no trust level for this node, so this one comes from its admission, as does the
  // owner checked next.
  EXPECT_EQ(laptop["nodes"][0]["trust"], "volunteer");
  EXPECT_EQ(c.owners[id], "alice");
  // The whole entry is compared, which also shows that empty fields such as "serving" and
  // "machine" are left out.
  EXPECT_EQ(got["unassigned"], nlohmann::json::parse(
      R"([{"id":"ghost","name":"","trust":"","online":false,"released":{"requests":0,"credits":0}}])"));
  // The payout made by the view is a real ledger change and must reach the journal.
  EXPECT_NE(rig.read(".accounts.jsonl").find("\"kind\":\"earned\""), std::string::npos);

  // An operator who sets the owner again cuts the node's tie to the device.
  w = rig.call("POST", "/v1/nodes/" + id + "/trust", R"({"trust":"volunteer","owner":"alice"})");
  ASSERT_EQ(w.status(), 204) << w.body();
  got = view(rig, "alice");
  EXPECT_EQ(got["devices"][2]["nodes"], nlohmann::json::array());
  // Earnings follow the node, so they leave the device's sum together with it.
  EXPECT_EQ(got["devices"][2]["earned"], 0);
  // ghost has no name and sorts before "gpu-box".
  EXPECT_EQ(names(got["unassigned"]), (std::vector<std::string>{"ghost", id}));
}

TEST(Devices, CleanDeviceName) {
  // 20 + 8 + 22 = 50 characters, but 66 bytes, as each Japanese character takes three. A cut by
  // bytes would end elsewhere than the expected 20 + 8 + 12 = 40.
  const std::string fifty = std::string(20, 'a') + std::string("日本語のパソコン") + std::string(22, 'b');
  struct tc {
    std::string in, want;
  };
  // The second case mixes a no-break space with a plain blank, and the pair must become one blank.
  // Input that is empty or only white space gives an empty name.
  for (const tc& c : std::vector<tc>{
           {"  my\tlaptop\n\nat  home \r\n", "my laptop at home"},
           {"\u3000wide\u00a0 space\u3000", "wide space"},
           {fifty, std::string(20, 'a') + "日本語のパソコン" + std::string(12, 'b')},
           {"", ""},
           {" \t\n", ""},
       }) {
    EXPECT_EQ(cleanDeviceName(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace garnock
