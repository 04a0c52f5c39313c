// `garnock payouts` against a real controller on mutual TLS: the list and its CSV export,
// decisions, and KYC.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "garnock/cmd/subcommands.h"
#include "garnock/test_support/controller_testing.h"

namespace garnock {
namespace {

struct payoutsRun {
  int code;
  std::string out, err;
};

class PayoutsCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.c->JoinTokens = {{"operator", "TOKEN"}};
    rig.c->Now = [this] { return now; };
    // The clock stands still in the past, so enrolments signed on the real clock are taken.
    rig.c->MaxAge = base::kHour * 24 * 365 * 20;
    rig.c->StatePath = rig.dir.Path("s.json");
    rig.c->Payout.Channels = {"bank"};
    rig.c->Payout.NoKYC = true;
    std::lock_guard lock(rig.c->mu);
    rig.c->accountLocked("alice").Earned = 10;
  }

  payoutsRun payouts(std::vector<std::string> more) {
    Args args = {"-controller", rig.url, "-ca", rig.dir.Path("ca.pem"), "-key", rig.dir.Path("op.key"), "-join-token", "TOKEN"};
    args.insert(args.end(), more.begin(), more.end());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int code = cmdPayouts(args);
    std::fflush(stdout);
    std::fflush(stderr);
    std::string out = ::testing::internal::GetCapturedStdout();
    return {code, std::move(out), ::testing::internal::GetCapturedStderr()};
  }

  // A payout request as the gateway sends it; its ID.
  std::string request(double credits, const std::string& destination) {
    auto resp = gw.client->Post(base::Background(), rig.url + "/v1/tenants/alice/payouts", "application/json",
                                nlohmann::json{{"credits", credits}, {"channel", "bank"}, {"destination", destination}}.dump());
    EXPECT_TRUE(resp);
    auto body = resp->ReadAll();
    EXPECT_EQ(resp->status(), 200) << *body;
    return nlohmann::json::parse(*body)["id"];
  }

  testing::tlsRig rig;
  testing::component gw = rig.member("gateway");
  base::Time now = base::Time::Unix(1765000000);
};

TEST_F(PayoutsCommand, ListsExportsAndDecides) {
  EXPECT_EQ(payouts({}).out, "") << "nothing to list";
  const std::string id = request(4, "IBAN DE00, main");
  payoutsRun listed = payouts({});
  EXPECT_EQ(listed.code, 0);
  EXPECT_EQ(listed.out, id + "    requested  alice            4.0000 credits (net 0.00 USD) -> bank: IBAN DE00, main  "
                             "eligible 2025-12-07 05:46:40\n");

  // The export is the controller's bytes, unchanged.
  auto direct = rig.member("operator").client->Get(base::Background(), rig.url + "/v1/payouts?status=&format=csv");
  ASSERT_TRUE(direct);
  const std::string sent = *direct->ReadAll();
  EXPECT_EQ(payouts({"-csv"}).out, sent);
  EXPECT_NE(sent.find("\"IBAN DE00, main\""), std::string::npos) << sent;
  EXPECT_EQ(payouts({"-status", "paid"}).out, "");

  payoutsRun early = payouts({"-approve", id});
  EXPECT_EQ(early.code, 1);
  EXPECT_NE(early.err.find("ERROR"), std::string::npos) << early.err;
  EXPECT_NE(early.err.find("409 Conflict: cooling down until"), std::string::npos) << early.err;

  now = now + base::kHour * 25;
  // -kyc wins over a decision, which is then not made.
  EXPECT_EQ(payouts({"-kyc", "verified", "-tenant", "alice", "-approve", id}).out, "alice: kyc \"verified\"\n");
  EXPECT_EQ(payouts({"-status", "requested"}).out, listed.out);
  EXPECT_EQ(payouts({"-kyc", "none", "-tenant", "alice"}).out, "alice: kyc \"\"\n");

  EXPECT_EQ(payouts({"-approve", id, "-note", "ok"}).out, id + ": approved, 4.0000 credits to IBAN DE00, main (bank)\n");
  // With -paid beside another decision, only the payment is recorded.
  EXPECT_EQ(payouts({"-reject", id, "-paid", id, "-ref", "T1"}).out,
            id + ": paid, 4.0000 credits to IBAN DE00, main (bank)\n");
  std::lock_guard lock(rig.c->mu);
  EXPECT_EQ(rig.c->payouts.at(id).Ref, "T1");
  EXPECT_EQ(rig.c->payouts.at(id).By.size(), 32u) << "the operator's identity decided";
}

}  // namespace
}  // namespace garnock
