// The change record beside the state file: a usage batch leaves the state file alone and
// appends only what it touched; a load replays what belongs to the state on disk, and no
// crash instant of a rewrite loses or repeats a charge.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "garnock/test_support/ledger_testing.h"

namespace garnock {
namespace {

using testing::ledgerRig;

// One 1M-token request for `tenant`: 2 credits at the rig's price.
std::string batchOf(const std::vector<std::pair<std::string, std::string>>& reqTenant) {
  nlohmann::json b = nlohmann::json::array();
  for (const auto& [id, tenant] : reqTenant) {
    b.push_back({{"request_id", id}, {"tenant", tenant}, {"model", "m"}, {"input_tokens", 1000000}});
  }
  return b.dump();
}

std::unique_ptr<Controller> reload(ledgerRig& rig) {
  auto again = NewController({});
  again->Now = rig.c->Now;
  again->Prices = rig.c->Prices;
  if (!again->LoadState(rig.c->StatePath)) return nullptr;
  return again;
}

double spent(Controller& c, const std::string& tenant) {
  std::lock_guard lock(c.mu);
  auto it = c.accounts.find(tenant);
  return it == c.accounts.end() ? -1 : it->second->Spent;
}

int lines(const std::string& text) { return int(std::count(text.begin(), text.end(), '\n')); }

void startFrom(ledgerRig& rig) {
  std::lock_guard lock(rig.c->mu);
  rig.c->accountLocked("alice").Purchased = 100;
  ASSERT_TRUE(rig.c->saveLocked());
}

TEST(StateChanges, ABatchAppendsWhatItTouchedAndALoadReplaysIt) {
  ledgerRig rig;
  startFrom(rig);
  const std::string state = rig.read("");
  rig.c->apiKeys["k1"] = APIKey{.ID = "k1", .Tenant = "alice"};
  ASSERT_EQ(rig.call("POST", "/v1/usage", batchOf({{"r1", "alice"}})).status(), 200);
  std::string b = R"([{"request_id":"r2","tenant":"bob","model":"m","input_tokens":1000000},
                      {"request_id":"r3","tenant":"alice","model":"m","input_tokens":500000,"key_id":"k1"}])";
  ASSERT_EQ(rig.call("POST", "/v1/usage", b).body(), "{\"charged\":2}\n");
  EXPECT_EQ(rig.read(""), state) << "the state file is not written per batch";
  EXPECT_EQ(lines(rig.read(".changes")), 3) << "a first line naming the state, then one per batch";

  auto again = reload(rig);
  ASSERT_TRUE(again);
  EXPECT_DOUBLE_EQ(spent(*again, "alice"), 3);
  EXPECT_DOUBLE_EQ(spent(*again, "bob"), 2);
  EXPECT_DOUBLE_EQ(again->accounts["alice"]->Purchased, 97) << "paid from what was bought";
  EXPECT_DOUBLE_EQ(rig.c->accounts["alice"]->Purchased, 97);
  EXPECT_DOUBLE_EQ(again->keySpent["k1"], 1);
  EXPECT_EQ(again->keyLastUsed.count("k1"), 1u);
  EXPECT_EQ(again->tokDay["alice"].Tokens, 1500000);
  EXPECT_EQ(again->accounts["alice"]->Log.size(), 2u) << "the log still comes from the journal";

  // The load folds the record into the state file, which now stands alone.
  auto doc = nlohmann::json::parse(rig.read(""));
  EXPECT_EQ(doc["accounts"]["bob"]["spent"], 2);
  EXPECT_FALSE(base::fs::Exists(rig.c->StatePath + ".changes"));

  auto req = base::http::NewRequest("POST", "/v1/usage", batchOf({{"r1", "alice"}, {"r2", "bob"}}));
  base::http::ResponseRecorder w(req.get());
  again->Handler()(w, *req);
  EXPECT_EQ(w.body(), "{\"charged\":0}\n") << "the replayed IDs are charged already";
}

// A whole save that lands and is then cut off before the record it replaces goes away: the
// old record names the earlier state and must not take its values back.
TEST(StateChanges, ARecordNamingAnotherStateIsIgnored) {
  ledgerRig rig;
  startFrom(rig);
  ASSERT_EQ(rig.call("POST", "/v1/usage", batchOf({{"r1", "alice"}})).status(), 200);
  const std::string stale = rig.read(".changes");
  {
    std::lock_guard lock(rig.c->mu);
    rig.c->accountLocked("alice").Gift = 5;
    ASSERT_TRUE(rig.c->saveLocked());
  }
  ASSERT_TRUE(base::fs::WriteAtomic(rig.c->StatePath + ".changes", stale));
  auto again = reload(rig);
  ASSERT_TRUE(again);
  EXPECT_DOUBLE_EQ(again->accounts["alice"]->Gift, 5);
  EXPECT_DOUBLE_EQ(spent(*again, "alice"), 2);
}

TEST(StateChanges, ATornLastLineIsLeftOut) {
  ledgerRig rig;
  startFrom(rig);
  ASSERT_EQ(rig.call("POST", "/v1/usage", batchOf({{"r1", "alice"}})).status(), 200);
  ASSERT_TRUE(base::fs::WriteAtomic(rig.c->StatePath + ".changes",
                                    rig.read(".changes") + R"({"set":{"accounts":{"alice":{"spent":)"));
  auto again = reload(rig);
  ASSERT_TRUE(again);
  EXPECT_DOUBLE_EQ(spent(*again, "alice"), 2);
}

// The rewrite renames the new state into place before the record that continues it: a
// crash in between leaves the old record and ".changes.next", and the load takes the one
// that names the state on disk.
TEST(StateChanges, ACrashBetweenTheRewritesRenamesLosesNothing) {
  ledgerRig rig;
  startFrom(rig);
  ASSERT_EQ(rig.call("POST", "/v1/usage", batchOf({{"r1", "alice"}})).status(), 200);
  const std::string old = rig.read(".changes");
  ASSERT_TRUE(rig.c->RewriteState());
  EXPECT_EQ(nlohmann::json::parse(rig.read(""))["accounts"]["alice"]["spent"], 2);
  EXPECT_EQ(lines(rig.read(".changes")), 1);
  ASSERT_EQ(rig.call("POST", "/v1/usage", batchOf({{"r2", "bob"}})).status(), 200);

  ASSERT_TRUE(base::fs::WriteAtomic(rig.c->StatePath + ".changes.next", rig.read(".changes")));
  ASSERT_TRUE(base::fs::WriteAtomic(rig.c->StatePath + ".changes", old));
  auto again = reload(rig);
  ASSERT_TRUE(again);
  EXPECT_DOUBLE_EQ(spent(*again, "alice"), 2);
  EXPECT_DOUBLE_EQ(spent(*again, "bob"), 2);
}

// Rewrites racing with batches from several gateways: every answered charge is in the
// reloaded balances exactly once.
TEST(StateChanges, RewritesWhileBatchesArriveKeepEveryCharge) {
  ledgerRig rig;
  startFrom(rig);
  auto h = rig.c->Handler();
  std::atomic<bool> done{false};
  std::thread rewriter([&] {
    while (!done) ASSERT_TRUE(rig.c->RewriteState());
  });
  std::vector<std::thread> gws;
  std::atomic<int> refused{0};
  for (int g = 0; g < 4; ++g) {
    gws.emplace_back([&, g] {
      for (int b = 0; b < 40; ++b) {
        const std::string t = "g" + std::to_string(g) + "-" + std::to_string(b);
        auto req = base::http::NewRequest("POST", "/v1/usage", batchOf({{t + "a", t}, {t + "b", t}, {t + "c", "alice"}}));
        base::http::ResponseRecorder w(req.get());
        h(w, *req);
        if (w.status() != 200) refused++;
      }
    });
  }
  for (auto& t : gws) t.join();
  done = true;
  rewriter.join();
  ASSERT_EQ(refused, 0);
  auto again = reload(rig);
  ASSERT_TRUE(again);
  for (int g = 0; g < 4; ++g) {
    for (int b = 0; b < 40; ++b) EXPECT_DOUBLE_EQ(spent(*again, "g" + std::to_string(g) + "-" + std::to_string(b)), 4);
  }
  EXPECT_DOUBLE_EQ(spent(*again, "alice"), 320);
}

}  // namespace
}  // namespace garnock
