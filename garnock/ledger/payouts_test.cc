// Payouts from request to payment, their refusals, the operator's CSV export, KYC, and
// changes whose save failed.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <regex>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/strings.h"
#include "garnock/ledger/payout_csv.h"
#include "garnock/test_support/ledger_testing.h"

namespace garnock {
namespace {

using nlohmann::json;
using testing::ledgerRig;

// Channel "bank" open, no KYC needed, alice has earned 10.
struct payoutRig : ledgerRig {
  // Prepares an account whose requests can be accepted; a test that wants another rule changes the
  // controller or the account afterwards. The ten credits matter to the cases below, where 10 is
  // payable and 10.000001 is too much.
  payoutRig() {
    c->Payout.Channels = {"bank"};
    c->Payout.NoKYC = true;
    account("alice").Earned = 10;
  }
  // Returns the raw response whatever its status, so that refusals can be checked; `request`
  // builds on it for tests that just need the id of an accepted payout.
  base::http::ResponseRecorder ask(double credits, const std::string& tenant = "alice",
                                   const std::string& destination = "x") {
    return call("POST", "/v1/tenants/" + tenant + "/payouts",
                json{{"credits", credits}, {"channel", "bank"}, {"destination", destination}}.dump());
  }
  std::string request(double credits, const std::string& tenant = "alice") {
    auto w = ask(credits, tenant);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function returning a string. A refusal is reported here and yields an empty id.
    EXPECT_EQ(w.status(), 200) << w.body();
    return w.status() == 200 ? json::parse(w.body())["id"].get<std::string>() : "";
  }
  // `action` becomes the last part of the path: approve, reject or paid. The body carries a note
  // or a payment reference and may be left out.
  base::http::ResponseRecorder decide(const std::string& id, const std::string& action, const std::string& body = "") {
    return call("POST", "/v1/payouts/" + id + "/" + action, body);
  }
  // Makes every save fail until restore().
  void breakSaves() {
    // Calling this twice without restore() in between would overwrite the working path with the
    // broken one.
    saved = c->StatePath;
    const std::string folder = dir.Path("gone");
    // Creating the folder and then removing it leaves StatePath pointing into a folder that does
    // not exist, so opening a file there fails.
    ASSERT_TRUE(base::fs::MkdirAll(folder));
    c->StatePath = folder + "/s.json";
    ASSERT_TRUE(base::fs::RemoveAll(folder));
  }
  void restore() { c->StatePath = saved; }
  std::string saved;
};

TEST(Payouts, FromRequestToPayment) {
  payoutRig rig;
  // The blanks around the destination test trimming: " x " is sent and "x" is expected back.
  auto w = rig.ask(5, "alice", " x ");
  ASSERT_EQ(w.status(), 200) << w.body();
  auto p = json::parse(w.body());
  const std::string id = p["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("po-[0-9a-f]{12}"))) << id;
  EXPECT_EQ(p["status"], "requested");
  EXPECT_EQ(p["destination"], "x");
  EXPECT_EQ(p["requested"], "2025-12-06T05:46:40Z");
  EXPECT_EQ(p["eligible"], "2025-12-07T05:46:40Z");
  // Asking already moves the credits: 10 earned less 5 leaves 5, and the other 5 wait in
  // PayoutHold, where a second request cannot spend them.
  EXPECT_EQ(rig.account("alice").Earned, 5);
  EXPECT_EQ(rig.account("alice").PayoutHold, 5);
  // The rig sets Earned directly, which writes no journal line, so the hold is expected to be the
  // very first one.
  auto journal = json::parse(base::Split(rig.read(".accounts.jsonl"), "\n")[0]);
  EXPECT_EQ(journal["entry"]["kind"], "payout-hold");
  EXPECT_EQ(journal["entry"]["credits"], -5);
  EXPECT_EQ(journal["entry"]["note"], "payout " + id + " requested via bank");
  EXPECT_TRUE(rig.read(".payouts.jsonl").starts_with("{\"at\":")) << rig.read(".payouts.jsonl");
  struct stat st{};
  ASSERT_EQ(::stat((rig.c->StatePath + ".payouts.jsonl").c_str(), &st), 0);
  // The mask drops the file type that st_mode also holds. 0600 lets only the owner read or write
  // the log.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Stops 1.5 seconds short of the 24-hour cooldown, at 05:46:38.5 the next day. The two seconds
  // added after the refusal bring the clock to 05:46:40.5, half a second past `eligible`.
  rig.now = rig.now + base::kHour * 24 - base::kMillisecond * 1500;
  w = rig.decide(id, "approve");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "cooling down until 2025-12-07T05:46:40Z\n");
  rig.now = rig.now + base::kSecond * 2;
  w = rig.decide(id, "approve", R"({"note":"ok"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  p = json::parse(w.body());
  EXPECT_EQ(p["status"], "approved");
  EXPECT_EQ(p["note"], "ok");
  EXPECT_TRUE(p.contains("decided"));
  EXPECT_FALSE(p.contains("ref"));

  // A reference made of blanks counts as missing. The refusal must leave the payout approved, or
  // the payment that follows would be refused too.
  EXPECT_EQ(rig.decide(id, "paid", R"({"ref":"  "})").body(), "need the payment's reference\n");
  w = rig.decide(id, "paid", R"({"ref":"T1"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(json::parse(w.body())["status"], "paid");
  EXPECT_EQ(rig.account("alice").PaidOut, 5);
  EXPECT_EQ(rig.account("alice").PayoutHold, 0);
  const AccountEntry& last = rig.account("alice").Log.back();
  EXPECT_EQ(last.Kind, "payout");
  EXPECT_EQ(last.Note, "payout " + id + " paid: 5.0000 credits via bank, ref T1");
  // The early approval and the payment without a reference were refused and must not have added a
  // line; either one would push this count past 4.
  EXPECT_EQ(base::Split(rig.read(".payouts.jsonl"), "\n").size(), 4u) << "three events and the final line feed";

  // After payment a new request is taken.
  EXPECT_EQ(rig.ask(1).status(), 200);
}

TEST(Payouts, Refusals) {
  // `setup` changes the rig before `act` sends the request under test, and the last response that
  // `act` returns is the one compared with `status` and `body`.
  struct Case {
    std::string name;
    std::function<void(payoutRig&)> setup;
    std::function<base::http::ResponseRecorder(payoutRig&)> act;
    int status;
    std::string body;  // empty: any
  };
  // Returns a function instead of asking at once, because the rig of a case does not exist until
  // the loop below creates it. `credits` is captured by value, since the outer call has ended by
  // then.
  auto ask = [](double credits) { return [credits](payoutRig& r) { return r.ask(credits); }; };
  auto none = [](payoutRig&) {};
  const std::vector<Case> cases = {
      {"no channel open", [](payoutRig& r) { r.c->Payout.Channels.clear(); }, ask(5), 400, "no such channel; open: \n"},
      {"unknown channel", none,
       [](payoutRig& r) { return r.call("POST", "/v1/tenants/alice/payouts", R"({"credits":5,"channel":"cash","destination":"x"})"); },
       400, "no such channel; open: bank\n"},
      {"the minimum exactly", [](payoutRig& r) { r.c->Payout.Min = 2; }, ask(2), 200, ""},
      {"a millionth below the minimum", [](payoutRig& r) { r.c->Payout.Min = 2; }, ask(1.999999), 400,
       "the minimum is 2.0000 credits\n"},
      {"rounded to nothing", none, ask(0.0000004), 400, "the minimum is 1.0000 credits\n"},
      {"zero", none, ask(0), 400, "need credits > 0, a channel and a destination\n"},
      {"past 10^12", none, ask(1e12 + 1), 400, "need credits > 0, a channel and a destination\n"},
      {"the payable amount exactly", none, ask(10), 200, ""},
      {"a millionth past payable", none, ask(10.000001), 402,
       "only 10.0000 credits are payable (earned, past what you used)\n"},
      {"debt blocks", [](payoutRig& r) { r.account("alice").Owed = 3; }, ask(5), 403,
       "not payable: the account owes 3.0000 credits\n"},
      {"the cap exactly", [](payoutRig& r) { r.c->Payout.DailyCap = 10; }, ask(10), 200, ""},
      {"a millionth past the cap, paid ones counting",
       [](payoutRig& r) {
         // Of the three payouts placed here just po-old counts: po-gone was rejected, and po-older
         // was requested exactly 24 hours ago, which is already outside the window. That makes 4
         // used, and 4 + 6.000001 = 10.000001 passes the cap of 10. Earned is still 10, so the
         // payable check does not refuse first, and none of the three is open, so the open-request
         // check does not either.
         r.c->Payout.DailyCap = 10;
         r.c->payouts["po-old"] = Payout{.ID = "po-old", .Tenant = "alice", .Credits = 4, .Status = "paid", .Requested = r.now};
         r.c->payouts["po-gone"] = Payout{.ID = "po-gone", .Tenant = "alice", .Credits = 4, .Status = "rejected", .Requested = r.now};
         r.c->payouts["po-older"] = Payout{.ID = "po-older", .Tenant = "alice", .Credits = 4, .Status = "paid",
                                           .Requested = r.now - base::kHour * 24};
       },
       ask(6.000001), 429, "the daily cap is 10.0000 credits (4.0000 used)\n"},
      {"a second open request",
       [](payoutRig& r) { r.request(1); }, ask(1), 409, "an earlier request is still open\n"},
      {"no such account", none, [](payoutRig& r) { return r.ask(1, "nobody"); }, 404, "no such account\n"},
      {"201 bytes", none, [](payoutRig& r) { return r.ask(1, "alice", std::string(201, 'd')); }, 400,
       "destination: 1 to 200 characters, one line\n"},
      {"two lines", none, [](payoutRig& r) { return r.ask(1, "alice", "a\nb"); }, 400,
       "destination: 1 to 200 characters, one line\n"},
      {"KYC needed", [](payoutRig& r) { r.c->Payout.NoKYC = false; }, ask(1), 403,
       "not payable: the account is not verified (status: none)\n"},
      {"paid before approval", none, [](payoutRig& r) { return r.decide(r.request(1), "paid", R"({"ref":"T"})"); }, 409,
       "approve it first (status: requested)\n"},
      {"another account's payout", none,
       [](payoutRig& r) { return r.call("POST", "/v1/tenants/bob/payouts/" + r.request(1) + "/cancel"); }, 404,
       "no such payout\n"},
      {"cancelling an approved one",
       [](payoutRig& r) { r.c->Payout.Cooldown = base::kSecond; },
       [](payoutRig& r) {
         const std::string id = r.request(1);
         // Moves the clock by exactly the cooldown, which shows that approval is allowed from the
         // eligible instant itself and not just after it.
         r.now = r.now + base::kSecond;
         EXPECT_EQ(r.decide(id, "approve").status(), 200);
         return r.call("POST", "/v1/tenants/alice/payouts/" + id + "/cancel");
       },
       409, "only a request not yet approved can be cancelled\n"},
      {"no such payout", none, [](payoutRig& r) { return r.decide("po-000000000000", "approve"); }, 404, "no such payout\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new rig for each case keeps holds, open requests and changed settings from leaking into
    // the next one.
    payoutRig rig;
    tc.setup(rig);
    auto w = tc.act(rig);
    EXPECT_EQ(w.status(), tc.status) << w.body();
    if (!tc.body.empty()) {
      EXPECT_EQ(w.body(), tc.body);
    }
  }
}

TEST(Payouts, ReturnsFeesViewsAndLists) {
  payoutRig rig;
  // A reject pays the debt first.
  const std::string id = rig.request(10);
  // The debt is set after the request, because an account that owes is refused a payout. The
  // rejection then returns 10 credits: 3 clear the debt and 7 go back to Earned.
  rig.account("alice").Owed = 3;
  auto w = rig.decide(id, "reject", R"({"note":"no"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(rig.account("alice").Owed, 0);
  EXPECT_EQ(rig.account("alice").Earned, 7);
  EXPECT_EQ(rig.account("alice").Log.back().Note, "payout " + id + " rejected: no");
  EXPECT_EQ(rig.decide(id, "reject").body(), "already rejected\n");

  // The fee is clamped when computed; the view shows it as set.
  for (auto [fee, kept] : std::vector<std::pair<double, double>>{{0.7, 1}, {-1, 0}}) {
    payoutRig r;
    r.c->Payout.Fee = fee;
    // With 0.7 the fee on 2 credits would be 1.4, but 1 is expected, half of the request; with -1
    // it is 0 rather than negative.
    auto p = json::parse(r.ask(2).body());
    // The default of 0.0 makes the check hold even if a zero fee is left out of the JSON.
    EXPECT_EQ(p.value("fee", 0.0), kept) << fee;
    EXPECT_EQ(json::parse(r.call("GET", "/v1/tenants/alice/payouts").body())["fee"], fee);
  }

  payoutRig empty;
  empty.c->Payout.Channels.clear();
  auto view = json::parse(empty.call("GET", "/v1/tenants/alice/payouts").body());
  // Comparing parsed JSON ignores the order of the members but not their presence, so a new or
  // missing member fails here. With nothing to show, `channels` is null while `payouts` is an
  // empty list.
  EXPECT_EQ(view, json::parse(R"({"payable":10,"held":0,"kyc":"","min":1,"cooldown":"24h0m0s","fee":0,
      "channels":null,"payouts":[]})"));
  // The operators' list is null when nothing matches, unlike the empty list in the account's view.
  EXPECT_EQ(empty.call("GET", "/v1/payouts?status=paid").body(), "null\n");

  // Newest first for the account, oldest first for operators.
  payoutRig two;
  two.account("bob").Earned = 5;
  const std::string first = two.request(1, "alice");
  // The minute between the requests gives them different times, so their order in the list is
  // determined by time.
  two.now = two.now + base::kMinute;
  const std::string second = two.request(1, "bob");
  auto all = json::parse(two.call("GET", "/v1/payouts").body());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["id"], first);
  EXPECT_EQ(json::parse(two.call("GET", "/v1/payouts?tenant=bob").body())[0]["id"], second);
}

TEST(Payouts, KYCStatus) {
  payoutRig rig;
  rig.c->Payout.NoKYC = false;
  auto w = rig.call("POST", "/v1/accounts/alice/kyc", R"({"status":"verified","note":"passport"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"tenant\":\"alice\",\"kyc\":\"verified\"}\n");
  EXPECT_EQ(rig.account("alice").Log.back().Note, "verified passport");
  EXPECT_EQ(rig.ask(1).status(), 200);
  // "none" comes back as an empty status, while the `blocked` text of the view below spells it out
  // as "none" again.
  EXPECT_EQ(rig.call("POST", "/v1/accounts/alice/kyc", R"({"status":"none"})").body(),
            "{\"tenant\":\"alice\",\"kyc\":\"\"}\n");
  EXPECT_EQ(json::parse(rig.call("GET", "/v1/tenants/alice/payouts").body())["blocked"],
            "the account is not verified (status: none)");
  EXPECT_EQ(rig.call("POST", "/v1/accounts/alice/kyc", R"({"status":"ok"})").body(),
            "status: none, pending, verified or rejected\n");
  EXPECT_EQ(rig.call("POST", "/v1/accounts/nobody/kyc", R"({"status":"none"})").status(), 404);
}

TEST(Payouts, CSVExport) {
  // The export needs plain digits at both ends of the range: general formatting such as %g would
  // turn 0.000001 into 1e-06 and 1e12 into 1e+12.
  EXPECT_EQ(plainDecimal(100), "100");
  EXPECT_EQ(plainDecimal(12.5), "12.5");
  EXPECT_EQ(plainDecimal(0.000001), "0.000001");
  EXPECT_EQ(plainDecimal(1e12), "1000000000000");
  payoutRig rig;
  // Placed straight into the map, so the request checks do not apply and the rows can hold extreme
  // amounts and awkward text.
  rig.c->payouts["po-a"] = Payout{.ID = "po-a", .Tenant = "alice", .Credits = 0.000001, .Channel = "bank",
                                  .Destination = "IBAN 1, main", .Status = "requested", .Requested = rig.now,
                                  .Note = "=SUM(A1)"};
  rig.c->payouts["po-b"] = Payout{.ID = "po-b", .Tenant = "bob", .Credits = 1e12, .Fee = 0.5, .NetUSD = 12.5, .Channel = "bank",
                                  .Destination = " lead", .Status = "paid", .Requested = rig.now + base::kSecond,
                                  .Paid = rig.now + base::kHour, .Ref = "say \"hi\""};
  auto w = rig.call("GET", "/v1/payouts?format=csv");
  EXPECT_EQ(w.sentHeader().Get("Content-Type"), "text/csv; charset=utf-8");
  // Fields with a comma, a quote or a leading blank are quoted, and inner quotes are doubled. The
  // note "=SUM(A1)" gets a leading apostrophe so that a spreadsheet takes it as text, not as a
  // formula. Times that were never set become empty columns.
  EXPECT_EQ(w.body(),
            "id,tenant,credits,fee_credits,net_usd,channel,destination,status,requested,decided,paid,by,ref,note\n"
            "po-a,alice,0.000001,0,0,bank,\"IBAN 1, main\",requested,2025-12-06T05:46:40Z,,,,,'=SUM(A1)\n"
            "po-b,bob,1000000000000,0.5,12.5,bank,\" lead\",paid,2025-12-06T05:46:41Z,,2025-12-06T06:46:40Z,,\"say \"\"hi\"\"\",\n");
}

// A change whose save failed is taken back, so the identical retry succeeds.
TEST(Payouts, FailedSavesChangeNothing) {
  payoutRig rig;
  rig.c->Payout.Cooldown = base::kSecond;
  // Covers memory and both files, so a change taken back in one place but left in another is
  // caught. It is called just while StatePath is the working one.
  auto snapshot = [&] {
    std::lock_guard lock(rig.c->mu);
    json payouts = json::object();
    for (const auto& [id, p] : rig.c->payouts) payouts[id] = p.ToJSON();
    return json{{"account", rig.c->accounts.at("alice")->ToJSON()}, {"payouts", payouts},
                {"journal", rig.read(".accounts.jsonl")}, {"log", rig.read(".payouts.jsonl")}};
  };
  struct Step {
    std::string name;
    std::function<base::http::ResponseRecorder()> act;
  };
  // Shared by the lambdas below, which capture it by reference, so it must be declared before them
  // and outlive the loop.
  std::string id;
  const std::vector<Step> steps = {
      {"request", [&] { return rig.ask(5); }},
      {"approve", [&] {
         // Looked up when the step runs, because the payout exists only after the request step.
         // The retry reuses the id.
         if (id.empty()) id = json::parse(rig.call("GET", "/v1/payouts").body())[0]["id"];
         return rig.decide(id, "approve");
       }},
      {"kyc", [&] { return rig.call("POST", "/v1/accounts/alice/kyc", R"({"status":"pending"})"); }},
  };
  rig.now = rig.now;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Passes the one-second cooldown before the snapshot is taken, so that the broken save is the
    // one reason left for the approval to fail.
    if (s.name == "approve") rig.now = rig.now + base::kMinute;
    const json before = snapshot();
    rig.breakSaves();
    auto w = s.act();
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(w.body(), "could not persist\n");
    rig.restore();
    EXPECT_EQ(snapshot(), before);
    // The retry would show a leftover change: had the failed request stayed, this one would be
    // refused because an earlier request is still open.
    w = s.act();
    EXPECT_EQ(w.status(), 200) << w.body();
  }
}

}  // namespace
}  // namespace garnock
