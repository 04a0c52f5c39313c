// Per-tenant limits, tokens of the day and the gateways' minute exchange.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "garnock/test_support/ledger_testing.h"

namespace garnock {
namespace {

using testing::ledgerRig;

// The cases run in order on one controller and build on each other. Carol's second body replaces
// her first, so her rpm of 30 is gone from the list, and bob's zeros remove his entry altogether.
TEST(Limits, SetAndList) {
  struct setCase {
    std::string tenant, body;
    int status;
    std::string answer;
  };
  const std::string refused = "need rpm, tpm, tpd >= 0 for a tenant\n";
  ledgerRig rig;
  // One default is zero and one is not: the answers leave the zero tpm out and show 1000 wherever
  // a case sets no tpd.
  rig.c->DefaultLimits = TenantLimits{.TPM = 0, .TPD = 1000};
  const std::vector<setCase> cases = {
      {"bob", R"({"rpm":1000000})", 200, R"({"rpm":1000000,"tpd":1000})"},
      {"bob", R"({"rpm":1000001})", 400, refused},
      {"bob", R"({"tpm":-1})", 400, refused},
      {"bob", R"({"tpd":10000000000001})", 400, refused},
      {"Bob", R"({"rpm":1})", 400, refused},
      {"bob", "nope", 400, refused},
      {"carol", R"({"rpm":30})", 200, R"({"rpm":30,"tpd":1000})"},
      {"carol", R"({"tpm":5,"tpd":6})", 200, R"({"tpm":5,"tpd":6})"},
      {"bob", R"({"rpm":0,"tpm":0,"tpd":0})", 200, R"({"tpd":1000})"},
  };
  for (const setCase& tc : cases) {
    SCOPED_TRACE(tc.tenant + " " + tc.body);
    auto w = rig.call("POST", "/v1/tenants/" + tc.tenant + "/limits", tc.body);
    EXPECT_EQ(w.status(), tc.status);
    // The accepted answers are written in the table without the newline that ends the body; the
    // refusal text already has it.
    EXPECT_EQ(w.body(), tc.status == 200 ? tc.answer + "\n" : tc.answer);
  }
  // Carol's entry is of the rig's current day and dan's of the day before, so only hers is listed.
  rig.c->tokDay["carol"] = dayTokens{.Day = "2025-12-06", .Tokens = 12};
  rig.c->tokDay["dan"] = dayTokens{.Day = "2025-12-05", .Tokens = 99};
  EXPECT_EQ(rig.call("GET", "/v1/limits").body(),
            R"({"defaults":{"tpd":1000},"tenants":{"carol":{"tpm":5,"tpd":6}},"tokens_today":{"carol":12}})" "\n");
}

// Calls the Locked methods directly, so it holds mu from start to end and goes through no route,
// as a handler would take mu again.
TEST(Limits, TokensOfTheDayStartAgainOnANewDay) {
  ledgerRig rig;
  std::lock_guard lock(rig.c->mu);
  rig.c->addTokensLocked("a", 10, rig.now);
  rig.c->addTokensLocked("a", 5, rig.now);
  rig.c->addTokensLocked("a", 0, rig.now);
  EXPECT_EQ(rig.c->tokensTodayLocked(rig.now), (std::map<std::string, int64_t>{{"a", 15}}));
  // Asking about the next day changes nothing; the old 15 are dropped only when tokens of the new
  // day are added.
  const base::Time tomorrow = rig.now + base::kHour * 24;
  EXPECT_TRUE(rig.c->tokensTodayLocked(tomorrow).empty());
  rig.c->addTokensLocked("a", 3, tomorrow);
  EXPECT_EQ(rig.c->tokensTodayLocked(tomorrow), (std::map<std::string, int64_t>{{"a", 3}}));
}

// Three instances without TLS, told apart by the header alone. C is a minute behind A and B, and
// the order of the reports decides what each one gets to see.
TEST(Limits, InstancesSwapTheirCountsOfTheSameMinute) {
  ledgerRig rig;
  auto report = [&](const std::string& instance, const std::string& body) {
    auto w = rig.call("POST", "/v1/limits/usage", body, "X-Gateway-Instance", instance);
    EXPECT_EQ(w.status(), 200) << w.body();
    return w.body();
  };
  report("C", R"({"minute":99,"tenants":{"t":{"minute":99,"req":50,"tok":50}}})");
  // Nobody else has reported minute 100 yet, so A gets nothing back. Of its three tenants only t
  // is stored: u has no counts, and v is of another minute.
  EXPECT_EQ(report("A", R"({"minute":100,"tenants":{"t":{"minute":100,"req":2,"tok":20},
      "u":{"minute":100,"req":0,"tok":0},"v":{"minute":99,"req":9,"tok":9}}})"),
            "{\"others\":{}}\n");
  EXPECT_EQ(report("B", R"({"minute":100,"tenants":{"t":{"minute":100,"req":1,"tok":5}}})"),
            "{\"others\":{\"t\":{\"minute\":100,\"req\":2,\"tok\":20}}}\n")
      << "A's counts, without C's of the minute before, the empty entry or the other minute's";
  // A sees B's counts alone, without its own earlier 2 and 20, which this report replaces.
  EXPECT_EQ(report("A", R"({"minute":100,"tenants":{"t":{"minute":100,"req":3,"tok":30}}})"),
            "{\"others\":{\"t\":{\"minute\":100,\"req\":1,\"tok\":5}}}\n");
  // No tenants is a valid report. It clears C's own counts, and no other instance is at minute 99.
  EXPECT_EQ(report("C", R"({"minute":99})"), "{\"others\":{}}\n");
  // Well-formed JSON, but an array where the report must be an object.
  EXPECT_EQ(rig.call("POST", "/v1/limits/usage", "[]").body(), "bad request\n");
}

TEST(Limits, InstancesWithoutTLSAreBounded) {
  ledgerRig rig;
  // Fills the table exactly to its bound with rising minutes, 1000 for i0 up to 2023 for i1023, so
  // that i0 is the one to go.
  for (int i = 0; i < 1024; ++i) {
    rig.call("POST", "/v1/limits/usage", R"({"minute":)" + std::to_string(1000 + i) + "}", "X-Gateway-Instance",
             "i" + std::to_string(i));
  }
  // The 1025th name: one instance leaves before this one is stored, and the size stays at 1024.
  rig.call("POST", "/v1/limits/usage", R"({"minute":5000})", "X-Gateway-Instance", "new");
  EXPECT_EQ(rig.c->gwUse.size(), 1024u);
  EXPECT_EQ(rig.c->gwUse.count("i0"), 0u) << "the instance with the lowest minute made room";
  EXPECT_EQ(rig.c->gwUse.count("new"), 1u);
}

}  // namespace
}  // namespace garnock
