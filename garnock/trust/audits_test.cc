// Spot checks through the controller's routes: windows, suspicion, quarantine, the
// operator's confirmation with its penalty, the refusals and the check rates.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/log_capture.h"
#include "garnock/controller/controller.h"
#include "garnock/test_support/ledger_testing.h"

namespace garnock {
namespace {

using testing::ledgerRig;

// The penalty note checked below shows only the first 12 characters of this ID.
const std::string kNode = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kRef = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// A controller with one volunteer node owned by alice and one owned reference, the least that
// recordAudit accepts a report for. Reports go through the route, so parsing and locking are
// exercised too.
struct auditFleet {
  ledgerRig rig;
  auditFleet() {
    Controller& c = *rig.c;
    c.nodes[kNode].Node = "suspect-box";
    c.nodes[kRef].Node = "reference";
    c.trust = {{kRef, "owned"}, {kNode, "volunteer"}};
    c.owners[kNode] = "alice";
  }
  int report(const std::string& body) { return rig.call("POST", "/v1/audits", body).status(); }
  int similarity(double v, const std::string& node = kNode, const std::string& ref = kRef) {
    return report(nlohmann::json{{"node", node}, {"reference", ref}, {"model", "m"}, {"similarity", v},
                                 {"request_id", "r"}}
                      .dump());
  }
};

// Follows one node from its first bad report to the forfeit of its earnings, with amounts chosen
// so that the penalty uses up the deposit and reaches into the balance.
TEST(Audits, TwoFailingWindowsQuarantineAndConfirmationForfeits) {
  base::log::CapturedDefaultLog log;
  auditFleet f;
  Controller& c = *f.rig.c;
  // Gives the node something to lose, so that the release on quarantine can be seen.
  c.assigned[kNode].Model = "m";
  Account& alice = f.rig.account("alice");
  alice.Purchased = 100;
  alice.Deposit = {.Gift = 1, .Purchased = 5};
  // Due only in seven days, so the credits are still pending when the quarantine comes and can be
  // frozen.
  alice.Pending = {{.Node = kNode, .Day = dayOf(f.rig.now), .Credits = 4, .Requests = 2,
                    .Release = f.rig.now + base::kHour * 24 * 7}};
  // The penalty is worked out from these daily credits, not from the pending entry above, so both
  // are set to 4.
  c.nodeDays[kNode] = {{.Day = dayOf(f.rig.now), .Credits = 4, .Requests = 2}};

  // Windows hold 20 reports: the 20th raises suspicion, the 21st to 39th only fill the second
  // window, and the 40th quarantines.
  for (int i = 1; i <= 40; ++i) {
    ASSERT_EQ(f.similarity(0.1), 204);
    if (i == 19) {
      EXPECT_FALSE(log.has("node suspected"));
    }
    if (i == 20) {
      EXPECT_TRUE(log.has("node suspected; confirming with a fresh window"));
    }
    if (i < 40) {
      EXPECT_FALSE(c.quarantined.count(kNode)) << i;
    }
  }
  ASSERT_TRUE(c.quarantined.count(kNode));
  EXPECT_EQ(c.quarantined[kNode].Evidence.size(), 40u);
  EXPECT_FALSE(c.assigned.count(kNode));
  EXPECT_TRUE(log.has("quarantined: spot checks (similarity): two windows in a row below 0.70, mean 0.10 over 40 checks"));
  auto rows = nlohmann::json::parse(f.rig.call("GET", "/v1/audits").body());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["node"], kNode);
  // The live window was emptied when it was judged, so these 40 samples can only come from the
  // evidence.
  EXPECT_EQ(rows[0]["samples"], 40);
  EXPECT_TRUE(rows[0].contains("quarantined"));
  // Reap is what freezes the pending earnings of a quarantined node; recording the last report
  // does not do it.
  f.rig.c->Reap();
  EXPECT_TRUE(alice.Pending.at(0).Frozen);

  ASSERT_EQ(f.rig.call("POST", "/v1/nodes/" + kNode + "/quarantine/confirm").status(), 204);
  // 3 x 4 = 12: the deposit's 6, then 6 from the balance.
  EXPECT_TRUE(alice.Deposit.empty());
  EXPECT_DOUBLE_EQ(alice.Purchased, 94);
  EXPECT_EQ(alice.Log.back().Kind, "penalty");
  EXPECT_EQ(alice.Log.back().Note, "node aaaaaaaaaaaa cheated: 6.0000 from the deposit, 6.0000 from the balance");
  EXPECT_NE(f.rig.read(".accounts.jsonl").find("cheated"), std::string::npos) << "journalled after the save";
  // After the confirmation the same pass drops the frozen earnings and logs the forfeit, apart
  // from the penalty already taken.
  f.rig.c->Reap();
  EXPECT_TRUE(alice.Pending.empty());
  EXPECT_EQ(alice.Log.back().Kind, "forfeit");

  // A repeated confirmation still succeeds, because the node remains quarantined.
  ASSERT_EQ(f.rig.call("POST", "/v1/nodes/" + kNode + "/quarantine/confirm").status(), 204);
  EXPECT_DOUBLE_EQ(alice.Purchased, 94) << "the penalty is applied once";
  EXPECT_EQ(f.rig.call("POST", "/v1/nodes/" + kRef + "/quarantine/confirm").status(), 404);
}

// Sends one report for each reason to refuse and checks the message as well as the status, since
// all of them answer 400.
TEST(Audits, RefusalsChangeNothing) {
  auditFleet f;
  Controller& c = *f.rig.c;
  // Trusted, but not "owned", so it must not serve as a reference.
  c.trust["partner"] = "partner";
  struct tc {
    std::string body;
    std::string msg;
  };
  const std::string base = R"("node":")" + kNode + R"(","reference":")" + kRef + R"(","request_id":"r")";
  const std::vector<tc> cases = {
      {"{" + base + R"(,"kind":"Similarity","similarity":0.5})", "bad report"},
      {"{" + base + R"(,"kind":"likelihood","delta":51})", "bad report"},
      {"{" + base + R"(,"similarity":1.5})", "bad report"},
      {"not json", "bad report"},
      {R"({"node":")" + kNode + R"(","reference":"partner","similarity":0.5})", "reference is not an owned node"},
      {R"({"node":"ghost","reference":")" + kRef + R"(","similarity":0.5})", "unknown node"},
      {R"({"node":")" + kRef + R"(","reference":")" + kRef + R"(","similarity":0.5})", "unknown node"},
  };
  for (const tc& t : cases) {
    auto w = f.rig.call("POST", "/v1/audits", t.body);
    EXPECT_EQ(w.status(), 400) << t.body;
    EXPECT_NE(w.body().find(t.msg), std::string::npos) << t.body << ": " << w.body();
  }
  // Shows that no refused report got as far as creating a window.
  EXPECT_TRUE(c.audits.empty());
  EXPECT_EQ(f.rig.call("POST", "/v1/nodes/" + kNode + "/quarantine/confirm").status(), 404);
}

// Walks the check rate from new to settled and back, and shows that the two kinds are suspected
// separately.
TEST(Audits, CheckRatesAndWindowsOfEachKind) {
  auditFleet f;
  Controller& c = *f.rig.c;
  {
    // checkRateLocked expects mu to be held. The block ends before the reports are sent, because
    // recordAudit takes the same lock and would otherwise wait forever.
    std::lock_guard lock(c.mu);
    EXPECT_DOUBLE_EQ(c.checkRateLocked(kRef), 0);
    EXPECT_DOUBLE_EQ(c.checkRateLocked(kNode), 0.2);
    // One window short of settled: the 20 passing reports below bring it to 2000.
    c.clean[kNode] = 1980;
  }
  for (int i = 0; i < 20; ++i) ASSERT_EQ(f.similarity(0.9), 204);
  {
    std::lock_guard lock(c.mu);
    EXPECT_EQ(c.clean[kNode], 2000);
    EXPECT_DOUBLE_EQ(c.checkRateLocked(kNode), 0.05);
  }
  // A failing likelihood window makes the node a suspect of that kind only.
  for (int i = 0; i < 20; ++i) {
    // A delta of -3 is within the accepted range of -50 to 50, so it is recorded and fails on the
    // threshold instead of being refused.
    ASSERT_EQ(f.report(R"({"node":")" + kNode + R"(","reference":")" + kRef +
                       R"(","kind":"likelihood","delta":-3,"request_id":"r"})"),
              204);
  }
  std::lock_guard lock(c.mu);
  EXPECT_TRUE(c.suspects.count(kNode + "|likelihood"));
  EXPECT_FALSE(c.suspects.count(kNode + "|similarity"));
  // Suspicion in one kind is enough for the higher rate, even though the similarity window passed.
  EXPECT_DOUBLE_EQ(c.checkRateLocked(kNode), 0.2);
  // The failing window wiped all 2000 clean checks, so the node has to earn the settled rate again
  // from zero.
  EXPECT_FALSE(c.clean.count(kNode));
}

// Uses the bare rig, since auditFleet would register two nodes.
TEST(Audits, SummaryIsNullWithoutNodes) {
  ledgerRig rig;
  auto w = rig.call("GET", "/v1/audits");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "null\n");
}

}  // namespace
}  // namespace garnock
