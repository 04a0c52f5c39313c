// `garnock orgs` against a real controller on mutual TLS: the three modes and what each
// prints.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "garnock/cmd/subcommands.h"
#include "garnock/test_support/controller_testing.h"

namespace garnock {
namespace {

struct orgsRun {
  int code;
  std::string out;
};

// Runs the command in-process against the controller in `rig`, whose clock reads `now`; tests move
// time on by assigning to `now`. The command and `op` talk to the same controller, so printed text
// can be compared with the controller's own answer.
class OrgsCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.c->JoinTokens = {{"operator", "TOKEN"}};
    rig.c->Now = [this] { return now; };
    // The clock stands still in the past, so the operator's enrolment, signed on the real
    // clock, is taken from any time.
    rig.c->MaxAge = base::kHour * 24 * 365 * 20;
    rig.c->StatePath = rig.dir.Path("s.json");
  }

  orgsRun orgs(std::vector<std::string> more) {
    Args args = {"-controller", rig.url,          "-ca",         rig.dir.Path("ca.pem"),
                 "-key",        rig.dir.Path("op.key"), "-join-token", "TOKEN"};
    args.insert(args.end(), more.begin(), more.end());
    ::testing::internal::CaptureStdout();
    const int code = cmdOrgs(args);
    std::fflush(stdout);
    return {code, ::testing::internal::GetCapturedStdout()};
  }

  // The controller's own answer to an operator's GET, as JSON.
  nlohmann::ordered_json asked(const std::string& target) {
    auto resp = op.client->Get(base::Background(), rig.url + target);
    EXPECT_TRUE(resp);
    auto body = resp->ReadAll();
    EXPECT_EQ(resp->status(), 200) << *body;
    return nlohmann::ordered_json::parse(*body);
  }

  testing::tlsRig rig;
  // Declared after `rig`, because members are built in declaration order and this one is made from
  // it.
  testing::component op = rig.member("operator");
  // This is 2025-12-06T05:46:40.25Z; the quarter second shows which outputs keep the fraction and
  // which drop it.
  base::Time now = base::Time::Unix(1765000000, 250000000);
};

// Follows one span through its life. -org starts it at 05:46:40.25; repeating that an hour later
// changes nothing and returns no "from". Leaving out -org then ends the span at that moment, so
// the list shows 05:46:40 .. 06:46:40, and the note survives the repeat that carried none.
TEST_F(OrgsCommand, ListsNothingThenRecordsAndListsSpans) {
  orgsRun empty = orgs({});
  EXPECT_EQ(empty.code, 0);
  EXPECT_EQ(empty.out, "");

  orgsRun made = orgs({"-account", "alice", "-org", "uni", "-note", "agreement 7", "-usage"});
  EXPECT_EQ(made.code, 0);
  EXPECT_EQ(made.out, R"({"account":"alice","changed":true,"from":"2025-12-06T05:46:40.25Z","org":"uni"})"
                      "\n")
      << "-account wins over -usage";
  now = now + base::kHour;
  EXPECT_EQ(orgs({"-account", "alice", "-org", "uni"}).out, R"({"account":"alice","changed":false,"org":"uni"})"
                                                            "\n");
  ASSERT_EQ(orgs({"-account", "alice"}).code, 0);

  orgsRun listed = orgs({});
  EXPECT_EQ(listed.out, "alice                    uni              2025-12-06T05:46:40Z .. 2025-12-06T06:46:40Z  "
                        "agreement 7\n");
  now = now + base::kHour;
  orgs({"-account", "bob", "-org", "a-very-long-organisation-name"});
  // Only the text after alice's line is compared. Bob's span is still open, hence "now", and the
  // long organisation name pushes the columns right instead of being cut.
  EXPECT_EQ(orgs({}).out.substr(listed.out.size()),
            "bob                      a-very-long-organisation-name 2025-12-06T07:46:40Z .. now  \n");
}

TEST_F(OrgsCommand, UsagePrintsTheReportForTheQueryItBuilds) {
  // Alice's organisation is recorded before the charge. The charged tenant is bob, yet the row
  // falls under uni, through alice as the owner of n1.
  orgs({"-account", "alice", "-org", "uni"});
  // One charge on alice's node, so the report has a row to print.
  rig.c->Prices = std::make_shared<garnock::Prices>(garnock::Prices{.Default = {.InPerM = 2}});
  rig.c->owners["n1"] = "alice";
  testing::component gw = rig.member("gateway");
  auto charged = gw.client->Post(base::Background(), rig.url + "/v1/usage", "application/json",
                                 R"([{"request_id":"r1","tenant":"bob","model":"m","node_id":"n1","input_tokens":5}])");
  ASSERT_TRUE(charged);
  ASSERT_EQ(*charged->ReadAll(), "{\"charged\":1}\n");
  struct tc {
    std::vector<std::string> flags;
    std::string target;
  };
  // Each target is the query expected from the flags. The controller is asked for it directly, and
  // its answer, indented by two spaces, must equal the printed text; the standing clock keeps the
  // two comparable.
  for (const tc& c : std::vector<tc>{{{"-usage", "-to", "2025-12-06", "-org", "uni"}, "/v1/usage/orgs?org=uni&to=2025-12-06"},
                                     {{"-usage"}, "/v1/usage/orgs?"},
                                     {{"-usage", "-from", "2025-12-01", "-to", "2025-12-02"},
                                      "/v1/usage/orgs?from=2025-12-01&to=2025-12-02"}}) {
    orgsRun got = orgs(c.flags);
    EXPECT_EQ(got.code, 0);
    EXPECT_EQ(got.out, base::json::Indented(asked(c.target), "  ") + "\n") << c.target;
  }
  // Without -from the report starts six days before the current day: 2025-12-06 gives 2025-11-30,
  // seven days with both ends counted.
  const std::string printed = orgs({"-usage"}).out;
  EXPECT_NE(printed.find("\n  \"from\": \"2025-11-30\",\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("\n  \"rows\": [\n    {\n      \"day\": \"2025-12-06\",\n      \"org\": \"uni\",\n"),
            std::string::npos)
      << printed;

  // This range covers 340 days, both ends counted, and is refused with nothing printed.
  orgsRun refused = orgs({"-usage", "-from", "2025-01-01", "-to", "2025-12-06"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
}

}  // namespace
}  // namespace garnock
