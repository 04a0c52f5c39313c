// The balances view, the account list and view, the operator's credit route, and the
// account history read from the journal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "garnock/test_support/ledger_testing.h"

namespace garnock {
namespace {

using testing::ledgerRig;

// Drives the account routes through a ledgerRig and compares status codes and bodies, often whole.
// State is prepared either by earlier calls, such as a usage charge, or by writing straight into
// the controller's maps and accounts, and the results are read back both from the answers and from
// memory. Save failures are provoked by pointing StatePath into a folder that has been removed.
// The history tests also append raw bytes to the journal file to imitate an unfinished or
// unreadable line.
TEST(Balances, ShowBillingBalancesDayAndTokens) {
  ledgerRig off(false);
  EXPECT_EQ(off.call("GET", "/v1/balances").body(), "{\"billing\":false,\"day\":\"2025-12-06\"}\n");

  ledgerRig rig;
  // 250,000 input tokens at 2 credits per million cost 0.5, and an account that starts empty
  // therefore shows a balance of -0.5.
  rig.call("POST", "/v1/usage", R"([{"request_id":"r1","tenant":"alice","model":"m","input_tokens":250000}])");
  // A count from the day before must not appear among today's tokens.
  rig.c->tokDay["old"] = dayTokens{.Day = "2025-12-05", .Tokens = 7};
  auto got = nlohmann::json::parse(rig.call("GET", "/v1/balances").body());
  EXPECT_EQ(got, nlohmann::json::parse(R"({"billing":true,"prices":{"credit_usd":0,"default":{"in_per_m":2}},
      "balances":{"alice":-0.5},"day":"2025-12-06","tokens_today":{"alice":250000}})"));
}

// Checks which fields a row leaves out when they are empty, and that rows come sorted by tenant:
// alice precedes bob although bob was made first.
TEST(Balances, AccountListAndView) {
  ledgerRig rig;
  EXPECT_EQ(rig.call("GET", "/v1/accounts").body(), "[]\n");
  Account& b = rig.account("bob");
  // Bob's balance is 5 gift + 2 earned - 1 owed = 6, and payable is 2 earned - 1 owed = 1. The
  // pending 0.25 + 0.5 = 0.75 is shown but counts toward neither.
  b.Gift = 5;
  b.Earned = 2;
  b.Owed = 1;
  b.Pending = {Earning{.Credits = 0.25}, Earning{.Credits = 0.5}};
  rig.account("alice").MergedInto = "bob";
  rig.c->owners = {{"n1", "bob"}, {"n2", "bob"}};
  // One quarantined node out of two is enough to flag the owner, and the node still counts in
  // "nodes".
  rig.c->quarantined["n2"] = {};
  auto rows = nlohmann::json::parse(rig.call("GET", "/v1/accounts").body());
  EXPECT_EQ(rows, nlohmann::json::parse(R"([
      {"tenant":"alice","balance":0,"gift":0,"purchased":0,"earned":0,"spent":0,"payable":0},
      {"tenant":"bob","balance":6,"gift":5,"purchased":0,"earned":2,"owed":1,"spent":0,"pending":0.75,"payable":1,
       "nodes":2,"quarantined":true}])"));

  auto merged = rig.call("GET", "/v1/accounts/alice");
  EXPECT_EQ(nlohmann::json::parse(merged.body())["merged_into"], "bob") << "the name as given, not followed";
  auto missing = rig.call("GET", "/v1/accounts/nobody");
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.body(), "no such account\n");
}

// Covers refusals, a credit against a debt, and a failed save. The order matters, because the
// check for an empty account map has to run before bob is made.
TEST(Balances, CreditRoute) {
  struct refusal {
    std::string tenant, body;
  };
  ledgerRig rig;
  // Each case breaks one rule: zero, negative, one above the limit of 1e12, a source operators may
  // not use, and a tenant name with a capital letter.
  for (const refusal& tc : std::vector<refusal>{{"bob", R"({"credits":0,"source":"gift"})"},
                                                {"bob", R"({"credits":-1,"source":"gift"})"},
                                                {"bob", R"({"credits":1000000000001,"source":"gift"})"},
                                                {"bob", R"({"credits":1,"source":"earned"})"},
                                                {"Bob", R"({"credits":1,"source":"gift"})"}}) {
    SCOPED_TRACE(tc.body + " " + tc.tenant);
    auto w = rig.call("POST", "/v1/accounts/" + tc.tenant + "/credit", tc.body);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body(), "need a tenant, credits > 0 and source gift or purchase\n");
  }
  EXPECT_EQ(rig.call("POST", "/v1/accounts/bob/credit", "[1]").body(), "bad request\n");
  // Refused requests must not leave an account behind.
  EXPECT_TRUE(rig.c->accounts.empty());

  // Of the 10 credits, 4 clear the debt and 6 become purchased. The "owed" field disappears at
  // zero, while the log keeps the full 10.
  rig.account("bob").Owed = 4;
  auto w = rig.call("POST", "/v1/accounts/bob/credit", R"({"credits":10,"source":"purchase","note":"card"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  auto got = nlohmann::json::parse(w.body());
  EXPECT_EQ(got["purchased"], 6);
  EXPECT_FALSE(got.contains("owed"));
  EXPECT_EQ(got["log"][0]["kind"], "purchase");
  EXPECT_EQ(got["log"][0]["credits"], 10);
  EXPECT_EQ(rig.call("POST", "/v1/accounts/newbie/credit", R"({"credits":1,"source":"gift"})").status(), 200)
      << "an unknown tenant gets an account";

  // A credit that could not be saved is taken back, so the operator's retry counts once.
  const std::string journal = rig.read(".accounts.jsonl");
  const std::string folder = rig.dir.Path("gone");
  // The folder is made and removed again so that its path is well formed but saving the state into
  // it fails.
  ASSERT_TRUE(base::fs::MkdirAll(folder));
  rig.c->StatePath = folder + "/s.json";
  ASSERT_TRUE(base::fs::RemoveAll(folder));
  w = rig.call("POST", "/v1/accounts/bob/credit", R"({"credits":1,"source":"gift"})");
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "could not persist\n");
  EXPECT_EQ(rig.account("bob").Gift, 0);
  // The one entry left is the earlier purchase; the failed gift's entry went away together with
  // its credit.
  EXPECT_EQ(rig.account("bob").Log.size(), 1u);
  w = rig.call("POST", "/v1/accounts/carol/credit", R"({"credits":1,"source":"gift"})");
  EXPECT_EQ(rig.c->accounts.count("carol"), 0u) << "an account made for a failed credit is gone again";
}

TEST(History, LimitKindAndTornLines) {
  ledgerRig rig;
  Account& a = rig.account("alice");
  // Notes run from 0 to 1499, with odd numbers as "usage" and even ones as "gift", so a note alone
  // tells an entry's position and kind.
  for (int i = 0; i < 1500; ++i) a.log(AccountEntry{.At = rig.now, .Kind = i % 2 ? "usage" : "gift", .Note = std::to_string(i)});
  rig.account("bob").log(AccountEntry{.Kind = "usage"});
  auto notes = [&](const std::string& query) {
    auto w = rig.call("GET", "/v1/accounts/alice/history" + query);
    EXPECT_EQ(w.status(), 200);
    std::vector<std::string> out;
    for (const auto& e : nlohmann::json::parse(w.body())) out.push_back(e.value("note", ""));
    return out;
  };
  auto last100 = notes("?limit=100");
  ASSERT_EQ(last100.size(), 100u);
  EXPECT_EQ(last100.front(), "1400");
  EXPECT_EQ(last100.back(), "1499");
  // A limit that is zero, negative, not a number or absent falls back to 1000, which leaves
  // entries 500 to 1499.
  for (const char* q : {"?limit=0", "?limit=-3", "?limit=abc", ""}) {
    auto all = notes(q);
    ASSERT_EQ(all.size(), 1000u) << q;
    EXPECT_EQ(all.front(), "500");
  }
  // The kind is filtered before the limit applies: the last two odd notes come back, where
  // limiting first would leave 1499 alone.
  auto usage = notes("?kind=usage&limit=2");
  EXPECT_EQ(usage, (std::vector<std::string>{"1497", "1499"}));
  EXPECT_TRUE(notes("?kind=payout").empty());
  EXPECT_EQ(rig.call("GET", "/v1/accounts/nobody/history").body(), "[]\n");

  // A line still being written is not read.
  const std::string path = rig.c->journalPath();
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  // Lacks both its closing brace and a newline, like a write caught halfway. The history must
  // still end at 1499.
  const std::string torn = R"({"tenant":"alice","entry":{"kind":"gift","credits":1,"note":"torn"})";
  ASSERT_EQ(::write(fd, torn.data(), torn.size()), ssize_t(torn.size()));
  EXPECT_EQ(notes("?limit=1"), (std::vector<std::string>{"1499"}));
  // The newline at the end completes the torn fragment, so it and the 17 MiB of filler now form
  // one finished line. The route then answers 500 and does not return a partial history.
  const std::string huge = std::string(17 << 20, 'x') + "\n";
  ASSERT_EQ(::write(fd, huge.data(), huge.size()), ssize_t(huge.size()));
  ::close(fd);
  auto w = rig.call("GET", "/v1/accounts/alice/history");
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "journal unreadable\n");
}

// With no state path the charge still succeeds and is logged on the account, but the history
// route, which reads the journal, has nothing to show.
TEST(History, WithoutAStatePathEntriesStayInMemory) {
  ledgerRig rig;
  rig.c->StatePath.clear();
  EXPECT_EQ(rig.call("POST", "/v1/usage", R"([{"request_id":"r1","tenant":"alice","model":"m"}])").status(), 200);
  EXPECT_EQ(rig.account("alice").Log.size(), 1u);
  EXPECT_EQ(rig.call("GET", "/v1/accounts/alice/history").body(), "[]\n");
  EXPECT_EQ(rig.call("POST", "/v1/usage", R"([{"request_id":"r1","tenant":"alice","model":"m"}])").body(),
            "{\"charged\":0}\n");
}

}  // namespace
}  // namespace garnock
