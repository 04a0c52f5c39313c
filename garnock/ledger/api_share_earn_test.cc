// API-share earnings: the gateway's reports booked as held earnings, their checks, the
// spend-only notes of charged "api/" requests, and a booking whose save fails.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "garnock/controller/controller.h"
#include "garnock/test_support/ledger_testing.h"

namespace garnock {
namespace {

using testing::ledgerRig;

// Repeats kAPIEarnRefused, which sits in an unnamed namespace and can't be reached from here, plus
// the newline that ends the error answer. A change of the wording has to be made in both places.
constexpr const char* kRefused = "need a full account, credits > 0, a hex ref and parts that add up\n";
// Sixteen digits, the shortest reference hexRef takes, so dropping one makes it invalid and
// appending two gives a second valid one.
const std::string kRef = "0123456789abcdef";

// Hands back the answer unchecked, so refusals and failed saves go through the same helper as
// bookings.
base::http::ResponseRecorder report(ledgerRig& rig, const std::string& tenant, const nlohmann::json& body) {
  return rig.call("POST", "/v1/tenants/" + tenant + "/api-earnings", body.dump());
}

nlohmann::json parts(const std::vector<std::pair<std::string, double>>& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [req, credits] : list) out.push_back({{"req", req}, {"credits", credits}});
  return out;
}

// A charge of `inTokens` input tokens of `model` at 2 credits per million.
void charge(ledgerRig& rig, const std::string& id, const std::string& tenant, const std::string& model,
            int64_t inTokens) {
  auto w = rig.call("POST", "/v1/usage",
                    nlohmann::json::array({{{"request_id", id}, {"tenant", tenant}, {"model", model},
                                            {"input_tokens", inTokens}}})
                        .dump());
  // A fatal assertion in a helper returns from the helper alone: the test is marked failed but
  // runs on after the call.
  ASSERT_EQ(w.status(), 200) << w.body();
}

// Gives null when the account does not exist or has too few pending earnings. The lock ends with
// the call while the pointer lives on, so fetch it again after a booking or a Reap, either of
// which may move or remove the earning.
const Earning* apiEarning(ledgerRig& rig, const std::string& tenant, size_t index = 0) {
  std::lock_guard lock(rig.c->mu);
  auto it = rig.c->accounts.find(tenant);
  if (it == rig.c->accounts.end() || it->second->Pending.size() <= index) return nullptr;
  return &it->second->Pending[index];
}

TEST(APIShareEarnings, ReportIsHeldThenPaidIntoGift) {
  ledgerRig rig;
  // Kept because rig.now is moved later, while the day and the release time are counted from the
  // booking.
  const base::Time booked = rig.now;
  auto w = report(rig, "alice", {{"credits", 3}, {"ref", kRef}, {"model", "api/chat"}});
  ASSERT_EQ(w.status(), 204) << w.body();
  EXPECT_EQ(w.body(), "");

  const Earning* e = apiEarning(rig, "alice");
  ASSERT_NE(e, nullptr) << "a name without an account gets one";
  EXPECT_EQ(e->Node, "api-share");
  EXPECT_EQ(e->Day, dayOf(booked));
  EXPECT_DOUBLE_EQ(e->Credits, 3);
  EXPECT_DOUBLE_EQ(e->SpendOnly, 3) << "a report without parts is wholly spend-only";
  EXPECT_EQ(e->Requests, 1);
  EXPECT_EQ(e->Release, booked + base::kHour * 24 * 7);
  // This reference is used again after both Reap calls; the map holds accounts through pointers,
  // so the account itself stays where it is.
  Account& a = rig.account("alice");
  ASSERT_FALSE(a.Log.empty());
  EXPECT_EQ(a.Log.back().Kind, "api-share");
  EXPECT_DOUBLE_EQ(a.Log.back().Credits, 3);
  EXPECT_EQ(a.Log.back().Note, "shared API earnings held (api/chat)");
  EXPECT_NE(rig.read(".accounts.jsonl").find(R"("kind":"api-share")"), std::string::npos);
  auto state = nlohmann::json::parse(rig.read(""));
  EXPECT_TRUE(state["api_earn_refs"].contains(kRef)) << state.dump();

  // Released without receipts to match, even with a receipt ledger configured.
  rig.c->LedgerURL = "http://127.0.0.1:1";
  // One second before the release time the earning must still be pending; at exactly that time it
  // must be paid, so the bound is inclusive.
  rig.now = booked + base::kHour * 24 * 7 - base::kSecond;
  rig.c->Reap();
  EXPECT_EQ(rig.account("alice").Pending.size(), 1u);
  rig.now = booked + base::kHour * 24 * 7;
  rig.c->Reap();
  EXPECT_TRUE(a.Pending.empty());
  // All 3 credits were spend-only, so the whole amount lands in Gift and nothing is left for
  // Earned.
  EXPECT_DOUBLE_EQ(a.Gift, 3);
  EXPECT_DOUBLE_EQ(a.Earned, 0);
}

// Each case runs on a fresh controller; `check` looks at what a booking left.
struct reportCase {
  std::string name;
  std::string tenant;
  // A function rather than a value, because a case may first have to charge a request on its own
  // rig.
  std::function<nlohmann::json(ledgerRig&)> body;
  int status;
  std::function<void(ledgerRig&)> check = nullptr;
};

TEST(APIShareEarnings, Reports) {
  // A null `ps` leaves the "parts" key out altogether, which is the report without parts.
  auto plain = [](double credits, nlohmann::json ps) {
    return [credits, ps](ledgerRig&) {
      nlohmann::json b{{"credits", credits}, {"ref", kRef}};
      if (!ps.is_null()) b["parts"] = ps;
      return b;
    };
  };
  // At 0.0005 each, 20,000 parts make 10 credits and 20,001 make 10.0005. Both cases report the
  // matching total, so the count alone decides between them.
  auto many = [](size_t n) {
    nlohmann::json ps = nlohmann::json::array();
    for (size_t i = 0; i < n; ++i) ps.push_back({{"req", "r" + std::to_string(i)}, {"credits", 0.0005}});
    return ps;
  };
  // The tolerance is max(credits, 1) × 0.000001. For 10 credits that is 0.00001: parts 0.000009
  // over pass and 0.00002 over fail. Below one credit it stays at 0.000001, so 0.5000009 passes
  // for 0.5 and 0.5000011 does not. The negative parts add up to exactly 1, so their sign is what
  // refuses them.
  const std::vector<reportCase> cases = {
      {"trial account", "try-abc", plain(3, nullptr), 400},
      {"bad account name", "Alice", plain(3, nullptr), 400},
      {"no credits", "alice", plain(0, nullptr), 400},
      {"credits past the limit", "alice", plain(1e9 + 1, nullptr), 400},
      {"short ref", "alice", [](ledgerRig&) { return nlohmann::json{{"credits", 3}, {"ref", "0123456789abcde"}}; }, 400},
      {"upper-case ref", "alice",
       [](ledgerRig&) { return nlohmann::json{{"credits", 3}, {"ref", "0123456789ABCDEF"}}; }, 400},
      {"parts within a millionth", "alice", plain(10, parts({{"a", 4}, {"b", 6.000009}})), 204,
       [](ledgerRig& rig) {
         ASSERT_NE(apiEarning(rig, "alice"), nullptr);
         EXPECT_EQ(apiEarning(rig, "alice")->Requests, 2);
       }},
      {"parts past a millionth", "alice", plain(10, parts({{"a", 4}, {"b", 6.00002}})), 400},
      {"under one credit, within 0.000001", "alice", plain(0.5, parts({{"a", 0.5000009}})), 204},
      {"under one credit, past 0.000001", "alice", plain(0.5, parts({{"a", 0.5000011}})), 400},
      {"a negative part", "alice", plain(1, parts({{"a", 1.5}, {"b", -0.5}})), 400},
      {"20,000 parts", "alice", plain(10, many(20000)), 204,
       [](ledgerRig& rig) { EXPECT_EQ(apiEarning(rig, "alice")->Requests, 20000); }},
      {"20,001 parts", "alice", plain(10.0005, many(20001)), 400},
      {"a 64-byte request ID", "alice", plain(1, parts({{std::string(64, 'r'), 1}})), 204},
      {"a 65-byte request ID", "alice", plain(1, parts({{std::string(65, 'r'), 1}})), 400},
      {"a charge of 2 with 0.5 from gift", "alice",
       [](ledgerRig& rig) {
         Account& bob = rig.account("bob");
         bob.Gift = 0.5;
         bob.Purchased = 10;
         // A million tokens cost 2 credits. The gift of 0.5 goes first and purchased credits carry
         // the other 1.5, so the noted fraction is 0.5 / 2 = 0.25.
         charge(rig, "q1", "bob", "api/chat", 1000000);
         // Taken after the charge, whose handler needs the same mutex, and released on return,
         // before the report is sent.
         std::lock_guard lock(rig.c->mu);
         EXPECT_DOUBLE_EQ(rig.c->apiPaid.at("q1").SpendOnly, 0.25);
         return nlohmann::json{{"credits", 1.2}, {"ref", kRef}, {"parts", parts({{"q1", 1.2}})}};
       },
       204,
       [](ledgerRig& rig) {
         // The noted fraction times the part: 0.25 × 1.2 = 0.3.
         EXPECT_DOUBLE_EQ(apiEarning(rig, "alice")->SpendOnly, 0.3);
         EXPECT_EQ(rig.c->apiPaid.count("q1"), 0u) << "the note is used up";
         // A second report naming the same request counts it wholly spend-only.
         auto w = report(rig, "alice", {{"credits", 1.2}, {"ref", kRef + "00"}, {"parts", parts({{"q1", 1.2}})}});
         ASSERT_EQ(w.status(), 204);
         EXPECT_DOUBLE_EQ(apiEarning(rig, "alice", 1)->SpendOnly, 1.2);
       }},
      {"a request never charged", "alice", plain(2, parts({{"q9", 2}})), 204,
       [](ledgerRig& rig) { EXPECT_DOUBLE_EQ(apiEarning(rig, "alice")->SpendOnly, 2); }},
      {"the same ref twice", "alice", plain(3, nullptr), 204,
       [](ledgerRig& rig) {
         const std::string stateBefore = rig.read("");
         // A different amount under the same reference still gets 204, yet the first booking of 3
         // stands.
         auto w = report(rig, "alice", {{"credits", 7}, {"ref", kRef}});
         EXPECT_EQ(w.status(), 204);
         EXPECT_EQ(rig.account("alice").Pending.size(), 1u);
         EXPECT_DOUBLE_EQ(rig.account("alice").Pending[0].Credits, 3);
         EXPECT_EQ(rig.read(""), stateBefore) << "a repeat saves nothing";
       }},
      {"not JSON", "alice", [](ledgerRig&) { return nlohmann::json("{"); }, 400},
  };
  for (const reportCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    ledgerRig rig;
    // Built before the report is sent, since building it may charge the request whose note the
    // report uses up.
    nlohmann::json body = tc.body(rig);
    // A JSON string stands for a body that is sent as it is.
    auto w = body.is_string() ? rig.call("POST", "/v1/tenants/" + tc.tenant + "/api-earnings", body.get<std::string>())
                              : report(rig, tc.tenant, body);
    EXPECT_EQ(w.status(), tc.status) << w.body();
    if (tc.status == 400) {
      EXPECT_EQ(w.body(), body.is_string() ? "bad request\n" : kRefused);
      // Checks run before the account is looked up, so a refused report must not leave an empty
      // account behind.
      EXPECT_EQ(rig.c->accounts.count(tc.tenant), 0u);
      EXPECT_TRUE(rig.c->apiEarnRefs.empty());
    }
    if (tc.check) tc.check(rig);
  }
}

TEST(APIShareEarnings, NotesOnlyAPIChargesAndWritesNoZeroFraction) {
  ledgerRig rig;
  rig.account("bob").Purchased = 10;
  charge(rig, "q1", "bob", "api/chat", 1000000);
  // Costs as much as q1, but the model lacks the "api/" prefix, so no note is written.
  charge(rig, "q2", "bob", "chat", 1000000);
  charge(rig, "q3", "bob", "api/chat", 0);  // charged nothing
  std::lock_guard lock(rig.c->mu);
  ASSERT_EQ(rig.c->apiPaid.size(), 1u);
  EXPECT_EQ(base::json::Canonical(rig.c->apiPaid.at("q1").ToJSON()), R"({"at":")" + rig.now.RFC3339() + R"("})")
      << "paid from purchased credits: no spend_only key";
}

TEST(APIShareEarnings, OldRefsAndNotesArePrunedByTheNextBooking) {
  ledgerRig rig;
  charge(rig, "q1", "bob", "api/chat", 1000000);
  ASSERT_EQ(report(rig, "alice", {{"credits", 1}, {"ref", kRef}}).status(), 204);
  // One second past the 7,776,000 seconds that references and notes are kept; an age of exactly
  // that many would still be kept.
  rig.now = rig.now + base::kSecond * 7776001;
  EXPECT_EQ(rig.c->apiPaid.size(), 1u) << "pruning waits for a booking";
  ASSERT_EQ(report(rig, "alice", {{"credits", 1}, {"ref", kRef + "01"}}).status(), 204);
  EXPECT_EQ(rig.c->apiEarnRefs.count(kRef), 0u);
  EXPECT_EQ(rig.c->apiEarnRefs.count(kRef + "01"), 1u);
  EXPECT_TRUE(rig.c->apiPaid.empty());
  // Once forgotten, the old reference books again.
  ASSERT_EQ(report(rig, "alice", {{"credits", 1}, {"ref", kRef}}).status(), 204);
  // Pruning forgets references, not earnings, and no Reap has run, so all three bookings are still
  // pending.
  EXPECT_EQ(rig.account("alice").Pending.size(), 3u);
}

TEST(APIShareEarnings, AFailedSaveBooksNothingAndTheResendBooksOnce) {
  ledgerRig rig;
  const std::string folder = rig.dir.Path("state");
  ASSERT_TRUE(base::fs::MkdirAll(folder, 0700));
  // The state gets a folder of its own, so that removing the folder makes saves fail and creating
  // it again mends them.
  rig.c->StatePath = folder + "/s.json";
  // Covers the whole charge of 2 credits, so the note of q1 holds the fraction 1.
  rig.account("bob").Gift = 2;
  charge(rig, "q1", "bob", "api/chat", 1000000);
  // A copy, to compare with the notes after the failed booking has used q1 and put it back.
  const auto notes = rig.c->apiPaid;
  const nlohmann::json body{{"credits", 1}, {"ref", kRef}, {"model", "api/chat"}, {"parts", parts({{"q1", 1}})}};

  ASSERT_TRUE(base::fs::RemoveAll(folder));  // every save fails now
  auto w = report(rig, "alice", body);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "could not persist\n");
  // The booking had created this account, so taking it back must remove the account too, not just
  // its earning.
  EXPECT_EQ(rig.c->accounts.count("alice"), 0u);
  EXPECT_TRUE(rig.c->apiEarnRefs.empty());
  EXPECT_EQ(rig.c->apiPaid, notes) << "the note it read is back";

  ASSERT_TRUE(base::fs::MkdirAll(folder, 0700));
  w = report(rig, "alice", body);
  EXPECT_EQ(w.status(), 204) << w.body();
  // The third sending meets the reference the second one booked, so it is answered 204 and adds
  // nothing.
  w = report(rig, "alice", body);
  EXPECT_EQ(w.status(), 204);
  Account& a = rig.account("alice");
  ASSERT_EQ(a.Pending.size(), 1u);
  EXPECT_DOUBLE_EQ(a.Pending[0].SpendOnly, 1) << "the note of a gift-paid charge still counted";
  // The journal stays open on the removed folder's file.
  const std::string journal = *base::fs::ReadFile("/proc/self/fd/" + std::to_string(rig.c->jfile));
  // Splitting at a text that occurs once gives two pieces; the failed attempt's line would have
  // made a third.
  EXPECT_EQ(base::Split(journal, R"("kind":"api-share")").size(), 2u) << "one journal line, written after the save";
}

}  // namespace
}  // namespace garnock
