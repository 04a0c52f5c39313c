// The operator's trust route: levels, owners resolved through keys and merges, the lifted
// quarantine and the work a lower level no longer clears.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "garnock/controller/controller.h"
#include "garnock/test_support/ledger_testing.h"

namespace garnock {
namespace {

using testing::ledgerRig;

const std::string kNode = "cccccccccccccccccccccccccccccccc";

int setTrust(ledgerRig& rig, const std::string& body) {
  return rig.call("POST", "/v1/nodes/" + kNode + "/trust", body).status();
}

// The rows run in order against one controller, so the stored owner expected after a refused row
// is the one the last accepted row left, here "a8".
TEST(SetTrust, OwnersThroughKeysAndMerges) {
  ledgerRig rig;
  Controller& c = *rig.c;
  // This tenant has an API key but no account record, and must still be accepted as an owner.
  c.apiKeys["k1"] = {.ID = "k1", .Tenant = "keyonly"};
  // a0 -> a1 -> ... -> a9: nine links.
  for (int i = 0; i < 10; ++i) {
    // a9 is the end of the chain. From a7 two steps reach it; from a0 eight steps get only as far
    // as a8.
    Account& a = rig.account("a" + std::to_string(i));
    if (i < 9) a.MergedInto = "a" + std::to_string(i + 1);
  }
  c.nodeDevice[kNode] = "dev";
  struct tc {
    std::string owner;
    int status;
    std::string stored;
  };
  const tc cases[] = {
      {"keyonly", 204, "keyonly"},
      {"a7", 204, "a9"},
      {"a0", 204, "a8"},  // stops after 8 steps
      {"nobody", 400, "a8"},
      {"Bad Name", 400, "a8"},
  };
  for (const tc& t : cases) {
    EXPECT_EQ(setTrust(rig, R"({"trust":"partner","owner":")" + t.owner + R"("})"), t.status) << t.owner;
    EXPECT_EQ(c.owners[kNode], t.stored) << t.owner;
  }
  // The link set before the loop went with the first accepted owner, since naming an owner erases
  // it.
  EXPECT_FALSE(c.nodeDevice.count(kNode));
  auto w = rig.call("POST", "/v1/nodes/" + kNode + "/trust", R"({"trust":"partner","owner":"nobody"})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_NE(w.body().find("no such account for the owner"), std::string::npos);
  // "tee" is refused because an operator cannot set it: that level comes from a valid attestation.
  // The last two bodies are broken JSON and an owner without a level.
  for (const char* bad : {R"({"trust":"tee"})", R"({"trust":"bogus"})", "{", R"({"owner":"a9"})"}) {
    auto refused = rig.call("POST", "/v1/nodes/" + kNode + "/trust", bad);
    EXPECT_EQ(refused.status(), 400) << bad;
    EXPECT_NE(refused.body().find("trust must be volunteer, partner or owned"), std::string::npos) << bad;
  }
  // None of the refused bodies touched the level set by the accepted rows.
  EXPECT_EQ(c.trust[kNode], "partner");
}

// Sets the level twice: the first call keeps the work and lifts the quarantine, the second takes
// the work away.
TEST(SetTrust, LiftsQuarantineAndReleasesWorkNoLongerCleared) {
  ledgerRig rig;
  Controller& c = *rig.c;
  CatalogModel m;
  m.Name = "m";
  m.Class = "internal";
  c.Catalog = {m};
  c.trust[kNode] = "partner";
  c.assigned[kNode] = {.Model = "m"};
  c.quarantined[kNode] = {.Reason = "spot checks"};
  c.clean[kNode] = 5;
  // One record under each kind, so clearing only one of the two kinds would leave an entry behind
  // and fail the test.
  c.suspects[kNode + "|likelihood"] = {{}};
  c.audits[kNode + "|similarity"] = {{}};
  ASSERT_EQ(setTrust(rig, R"({"trust":"partner"})"), 204);
  EXPECT_TRUE(c.quarantined.empty());
  EXPECT_TRUE(c.clean.empty());
  EXPECT_TRUE(c.suspects.empty());
  EXPECT_TRUE(c.audits.empty());
  EXPECT_TRUE(c.assigned.count(kNode)) << "still cleared for internal";
  // A volunteer is cleared for public only, which ranks below the model's "internal".
  ASSERT_EQ(setTrust(rig, R"({"trust":"volunteer"})"), 204);
  EXPECT_FALSE(c.assigned.count(kNode));
  // The subscript also yields false for a missing key, so this passes with no mark as well as with
  // a false one; only a release marked as lost would fail.
  EXPECT_EQ(c.lostOnly[kNode + "|m"], false);
}

TEST(SetTrust, PartnerShowsInternalInTheRoutingTable) {
  ledgerRig rig;
  Controller& c = *rig.c;
  // The node, its last contact, its assignment and its running instance are all filled in, with
  // both times at the rig's present. The level itself comes through the route, so the table must
  // reflect the change at once.
  c.nodes[kNode].Node = "n";
  c.seen[kNode] = rig.now;
  c.assigned[kNode] = {.Model = "m", .Engine = "cuda"};
  c.instances[kNode] = {.instance = {.Model = "m", .Endpoint = "https://n:1", .Engine = "cuda"}, .seen = rig.now};
  ASSERT_EQ(setTrust(rig, R"({"trust":"partner"})"), 204);
  auto w = rig.call("GET", "/v1/clusters");
  ASSERT_EQ(w.status(), 200);
  EXPECT_NE(w.body().find(R"("max_class":"internal")"), std::string::npos) << w.body();
}

}  // namespace
}  // namespace garnock
