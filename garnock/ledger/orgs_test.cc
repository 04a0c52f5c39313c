// Organisation spans and the per-organisation report: assignment with its refusals and
// merges, spans that meet without a gap, and the report's rows, match rates and window.
#include "garnock/ledger/orgs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "garnock/test_support/ledger_testing.h"

namespace garnock {
namespace {

using testing::ledgerRig;

// Gives the parsed answer on 200 and otherwise the raw body as a JSON string, so a refusal can be
// compared with plain text. A wrong status is reported without ending the test.
nlohmann::json post(ledgerRig& rig, const std::string& body, int want = 200) {
  auto w = rig.call("POST", "/v1/orgs", body);
  EXPECT_EQ(w.status(), want) << body << ": " << w.body();
  return w.status() == 200 ? nlohmann::json::parse(w.body()) : nlohmann::json(w.body());
}

TEST(Orgs, AssignmentIsTrimmedLowerCasedAndSavedOnlyWhenItChanges) {
  ledgerRig rig;
  auto got = post(rig, R"({"account":"alice","org":" Uni ","note":"a-1"})");
  EXPECT_EQ(got, nlohmann::json::parse(R"({"account":"alice","org":"uni","changed":true,
      "from":"2025-12-06T05:46:40Z"})"));
  // Kept as text to compare with later: a repeated or refused assignment must leave it identical.
  const std::string saved = rig.read("");
  ASSERT_FALSE(saved.empty());

  // With the clock moved on, a span opened again by mistake would carry another start time and
  // show up in both the saved text and the list.
  rig.now = rig.now + base::kHour;
  EXPECT_EQ(post(rig, R"({"account":"alice","org":"UNI"})"),
            nlohmann::json::parse(R"({"account":"alice","org":"uni","changed":false})"));
  EXPECT_EQ(post(rig, R"({"account":"bob","org":""})"),
            nlohmann::json::parse(R"({"account":"bob","org":"","changed":false})"))
      << "ending a membership that does not exist";
  EXPECT_EQ(rig.read(""), saved) << "nothing saved";

  // The open span has no end and the caller no peer identity, and neither appears in the list.
  auto list = nlohmann::json::parse(rig.call("GET", "/v1/orgs").body());
  EXPECT_EQ(list, nlohmann::json::parse(R"([{"account":"alice","org":"uni","from":"2025-12-06T05:46:40Z",
      "note":"a-1"}])"));

  // Each case breaks one rule: a name one letter over the limit, a leading hyphen, an upper-case
  // account (only the org is lower-cased), no account, a note one byte over, and a body that is
  // not JSON, which shares the missing account's text.
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {R"({"account":"alice","org":")" + std::string(65, 'a') + R"("})",
       "org: lower-case letters, digits, . _ -, at most 64\n"},
      {R"({"account":"alice","org":"-uni"})", "org: lower-case letters, digits, . _ -, at most 64\n"},
      {R"({"account":"Alice","org":"uni"})", "account required\n"},
      {R"({"org":"uni"})", "account required\n"},
      {R"({"account":"alice","org":"x","note":")" + std::string(201, 'n') + R"("})", "note too long\n"},
      {"not json", "account required\n"},
  };
  for (const auto& [body, text] : refusals) EXPECT_EQ(post(rig, body, 400), text);
  EXPECT_EQ(rig.read(""), saved) << "refusals change nothing";
  // The file alone would not show a span added in memory and never saved, so the list itself is
  // counted too.
  EXPECT_EQ(rig.c->orgSpans.size(), 1u);
  // The longest name and note that pass.
  post(rig, R"({"account":"alice","org":")" + std::string(64, 'a') + R"(","note":")" + std::string(200, 'n') + R"("})");
}

// The name "old" leads to "new" over two merges, so the spans must end up under "new" whichever
// name the request used.
TEST(Orgs, SpansMeetWhereOneEndsAndFollowMerges) {
  ledgerRig rig;
  rig.account("old").MergedInto = "mid";
  rig.account("mid").MergedInto = "new";
  EXPECT_EQ(post(rig, R"({"account":"old","org":"a"})")["account"], "new");
  const base::Time changeAt = rig.now + base::kHour;
  rig.now = changeAt;
  post(rig, R"({"account":"old","org":"b"})");
  {
    // The lock is confined to this block because the handler behind the next post takes `mu`
    // itself.
    std::lock_guard lock(rig.c->mu);
    // The change happens at 06:46:40 and the span is still open, so it covers noon of that day.
    EXPECT_EQ(rig.c->orgOnDayLocked("new", dayOf(changeAt)), "b") << "open at noon of that day";
    // A day without its leading zero is not a valid date and yields no organisation.
    EXPECT_EQ(rig.c->orgOnDayLocked("new", "2025-12-6"), "");
  }
  rig.now = rig.now + base::kHour;
  // Closes the second span an hour after it began and opens no third, hence the count of two
  // below.
  post(rig, R"({"account":"new","org":""})");

  const std::vector<OrgSpan>& spans = rig.c->orgSpans;
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].Account, "new");
  ASSERT_TRUE(spans[0].To);
  EXPECT_EQ(*spans[0].To, spans[1].From);
  EXPECT_EQ(*spans[1].To, rig.now) << "an empty org only ends the membership";
  std::lock_guard lock(rig.c->mu);
  // One second before the change belongs to "a", and the instant of the change already to "b". The
  // instant at which "b" ended belongs to no span.
  EXPECT_EQ(rig.c->orgOfLocked("new", changeAt - base::kSecond), "a");
  EXPECT_EQ(rig.c->orgOfLocked("new", changeAt), "b");
  EXPECT_EQ(rig.c->orgOfLocked("new", rig.now), "");
  EXPECT_EQ(rig.c->orgOfLocked("", changeAt), "");
  // The same question gave "b" earlier; now the span ends at 07:46:40, so noon is no longer
  // covered.
  EXPECT_EQ(rig.c->orgOnDayLocked("new", dayOf(changeAt)), "") << "ended before noon";
}

TEST(Orgs, ReportRowsUnattributedAndMatchRates) {
  ledgerRig rig;
  const std::string n1(32, '1'), n2(32, '2'), n3(32, '3');
  // Alice and dora join "uni" below, while carol stays without an organisation. Erin joins too but
  // owns no node.
  rig.c->owners = {{n1, "alice"}, {n2, "dora"}, {n3, "carol"}};
  post(rig, R"({"account":"alice","org":"uni"})");
  post(rig, R"({"account":"dora","org":"uni"})");
  post(rig, R"({"account":"erin","org":"uni"})");
  // Each record has 1000 tokens in and 7 out, so the three that count for "uni" add up to 3000 and
  // 21.
  auto use = [](const std::string& id, const std::string& tenant, const std::string& node) {
    return R"({"request_id":")" + id + R"(","tenant":")" + tenant + R"(","model":"m","node_id":")" + node +
           R"(","input_tokens":1000,"output_tokens":7})";
  };
  // r1 is ordinary use, r2 is self use because erin and dora share an organisation, r3 is a trial
  // by its tenant's prefix, and r4 runs on carol's node and stays unattributed. That leaves three
  // requests on two nodes.
  ASSERT_EQ(rig.call("POST", "/v1/usage",
                     "[" + use("r1", "bob", n1) + "," + use("r2", "erin", n2) + "," + use("r3", "try-x", n1) + "," +
                         use("r4", "bob", n3) + "]")
                .status(),
            200);
  // Two days of matching: 990 of 1,000 is the lowest rate that passes.
  ASSERT_TRUE(base::fs::WriteAtomic(
      rig.c->StatePath + ".recon.jsonl",
      R"({"kind":"settled","day":"2025-12-05","node":"n","org":"uni","requests":1000,"verified":990,"at":"2025-12-06T00:00:00Z"}
{"kind":"settled","day":"2025-12-06","node":"n","org":"uni","requests":999,"verified":989,"at":"2025-12-06T00:00:00Z"}
{"kind":"ledger_only","day":"2025-12-06","node":"n","org":"uni","ledger_only":1,"at":"2025-12-06T00:00:00Z"}
{"kind":"settled","day":"2025-12-06","node":"n","org":"poly","requests":1,"verified":1,"at":"2025-12-06T00:00:00Z"}
{"kind":"settled","day":"2025-12-06","node":"n","requests":5,"at":"2025-12-06T00:00:00Z"}
{"kind":"settled","day":"2025-12-06","node":"n","org":"uni","requests":1)",
      0600));

  // Without dates the window is the seven days ending today. The matching line without an org and
  // the last one, cut off before its brace, add nothing: the second day stays at 999 requests. r4
  // is not counted as unattributed because of the filter.
  auto w = rig.call("GET", "/v1/usage/orgs?org=uni");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(nlohmann::json::parse(w.body()), nlohmann::json::parse(R"({"from":"2025-11-30","to":"2025-12-06",
      "org":"uni",
      "rows":[{"day":"2025-12-06","org":"uni","model":"m","requests":3,"in":3000,"out":21,"images":0,"video_s":0,
               "audio_s":0,"charged":0.006,"prepaid":0,"nodes":2,"self_requests":1,"self_out":7,"trial_requests":1,
               "trial_out":7}],
      "unattributed":0,
      "recon":[{"day":"2025-12-05","org":"uni","requests":1000,"verified":990,"disputed":0,"unmatched":0,
                "ledger_only":0,"union":1000,"match_rate":0.99,"pass":true},
               {"day":"2025-12-06","org":"uni","requests":999,"verified":989,"disputed":0,"unmatched":0,
                "ledger_only":1,"union":1000,"match_rate":0.989,"pass":false}],
      "note":"Attribution is as of each charge. Spot-check replays are not charged and are not here; failed requests are not charged either."})"));

  // The window leaves out the 5th, so one entry for each organisation remains, with "poly" sorted
  // before "uni".
  auto all = nlohmann::json::parse(rig.call("GET", "/v1/usage/orgs?from=2025-12-06&to=2025-12-06").body());
  EXPECT_EQ(all["unattributed"], 1) << "the node of carol, who has no organisation";
  EXPECT_EQ(all.count("org"), 0u);
  ASSERT_EQ(all["recon"].size(), 2u);
  EXPECT_EQ(all["recon"][0]["org"], "poly");

  struct window {
    std::string query, text;
  };
  // The first window is 93 days, one too many, and the second runs backwards; both get the same
  // text. The other two each spoil one date and must be told which.
  for (const window& tc : std::vector<window>{{"?from=2024-01-01&to=2024-04-02", "from..to must be 1 to 92 days\n"},
                                              {"?from=2024-01-02&to=2024-01-01", "from..to must be 1 to 92 days\n"},
                                              {"?from=2024-01-32", "from must be YYYY-MM-DD\n"},
                                              {"?to=2024/01/01", "to must be YYYY-MM-DD\n"}}) {
    auto refused = rig.call("GET", "/v1/usage/orgs" + tc.query);
    EXPECT_EQ(refused.status(), 400) << tc.query;
    EXPECT_EQ(refused.body(), tc.text) << tc.query;
  }
  // One day less than the first refused window: exactly 92 days pass, even with no data in them.
  EXPECT_EQ(rig.call("GET", "/v1/usage/orgs?from=2024-01-01&to=2024-04-01").status(), 200);
}

}  // namespace
}  // namespace garnock
