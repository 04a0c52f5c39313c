// The daily usage file and its report: the line a charge leaves, the report's window and
// sums, and its check against the account journal.
#include "garnock/ledger/usage_daily.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/log_capture.h"
#include "garnock/test_support/ledger_testing.h"

namespace garnock {
namespace {

using testing::ledgerRig;

// Every line built by record() names this node. It has no owner unless a case sets owners[kNode],
// which is what turns a charge into own use.
const std::string kNode = "0123456789abcdef0123456789abcdef";

// `extra` is pasted in just before the closing brace, so it has to begin with a comma. The 1,000
// input tokens cost 0.002 at the rig's 2 per million; the 20 output tokens add nothing.
std::string record(const std::string& id, const std::string& tenant, const std::string& extra = "") {
  return R"({"request_id":")" + id + R"(","tenant":")" + tenant + R"(","model":"m","node_id":")" + kNode +
         R"(","input_tokens":1000,"output_tokens":20)" + extra + "}";
}

// A refusal is plain text, not JSON, so it comes back as a JSON string holding the raw body. That
// lets the cases use one check type for reports and refusals alike.
nlohmann::json get(ledgerRig& rig, const std::string& target, int want = 200) {
  auto w = rig.call("GET", target);
  EXPECT_EQ(w.status(), want) << target << ": " << w.body();
  if (w.status() != 200) return w.body();
  return nlohmann::json::parse(w.body());
}

// Follows one charge from the posted batch through the exact journal line to the report that sums
// it.
TEST(DailyUsage, AChargeLeavesOneLineThatTheReportSumsAndChecks) {
  ledgerRig rig;
  CatalogModel m;
  m.Name = "m";
  m.Level = "L2";
  rig.c->Catalog = {m};
  rig.c->owners[kNode] = "alice";
  // The node's owner alice and the tenant bob belong to one organisation from an hour before the
  // charge. The line is therefore marked self_use, yet bob still pays, because the node is not his
  // own.
  rig.c->orgSpans = {{.Account = "alice", .Org = "uni", .From = rig.now - base::kHour},
                     {.Account = "bob", .Org = "uni", .From = rig.now - base::kHour}};
  ASSERT_EQ(rig.call("POST", "/v1/usage", "[" + record("r1", "bob", R"(,"cached_tokens":10)") + "]").status(), 200);

  // Compared as text, so key order and left-out keys count: images, video_s, audio_s and prepaid
  // are zero and absent.
  EXPECT_EQ(rig.read(".usage.jsonl"),
            R"({"day":"2025-12-06","at":"2025-12-06T05:46:40Z","tenant":"bob","model":"m","request":"r1","node":")" +
                kNode + R"(","in":1000,"out":20,"cached":10,"level":"L2","charged":0.002,"node_org":"uni",)"
                        R"("tenant_org":"uni","self_use":true})"
                        "\n");
  struct stat st;
  // The journal names tenants and what they used, so it must be readable by its owner alone.
  ASSERT_EQ(::stat((rig.c->StatePath + ".usage.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Without from and to the window is seven days ending today, 11-30 to 12-06 inclusive. Rows
  // write their zeros, unlike the journal line.
  EXPECT_EQ(get(rig, "/v1/usage/daily"), nlohmann::json::parse(R"({"from":"2025-11-30","to":"2025-12-06",
      "rows":[{"day":"2025-12-06","tenant":"bob","model":"m","requests":1,"in":1000,"out":20,"images":0,"video_s":0,
               "audio_s":0,"cached":10,"cached_known":1,"charged":0.002,"prepaid":0}],
      "checks":[{"day":"2025-12-06","daily_charged":0.002,"journal_charged":0.002,"diff":0}],"reconciled":true})"));
}

// Each case gets a fresh rig and runs in a fixed order: `before`, the batches, `after`, then the
// report. `after` can thus damage files that the charges have already written.
TEST(DailyUsage, ReportCases) {
  struct reportCase {
    std::string name;
    std::function<void(ledgerRig&)> before;  // the charges
    std::vector<std::string> batches;
    std::function<void(ledgerRig&)> after;  // the report
    std::string query;
    int status;
    std::function<void(const nlohmann::json&)> check;
  };
  // The refusal text arrives with a newline at its end, added here so the cases can leave it out.
  auto refused = [](const std::string& text) {
    return [text](const nlohmann::json& got) { EXPECT_EQ(got, text + "\n"); };
  };
  // Both end days count. From 2024-01-01 to 2024-04-01 is 31 + 29 + 31 + 1 = 92 days in a leap
  // year, the most allowed; one day more is 93 and refused.
  const std::vector<reportCase> cases = {
      {"92 days are one report", nullptr, {}, nullptr, "?from=2024-01-01&to=2024-04-01", 200,
       [](const nlohmann::json& got) { EXPECT_EQ(got["to"], "2024-04-01"); }},
      {"93 are too many", nullptr, {}, nullptr, "?from=2024-01-01&to=2024-04-02", 400, refused("at most 92 days at a time")},
      {"to before from", nullptr, {}, nullptr, "?from=2024-01-05&to=2024-01-04", 400, refused("to is before from")},
      {"a day without its zeros", nullptr, {}, nullptr, "?from=2024-1-5&to=2024-01-06", 400,
       refused("from must be YYYY-MM-DD")},
      {"no real day", nullptr, {}, nullptr, "?from=2024-01-01&to=2024-02-30", 400, refused("to must be YYYY-MM-DD")},
      {"a bad to without from", nullptr, {}, nullptr, "?to=soon", 400, refused("to must be YYYY-MM-DD")},
      {"a count beside none", nullptr, {"[" + record("r1", "bob", R"(,"cached_tokens":10)") + "," + record("r2", "bob") + "]"},
       nullptr, "", 200,
       [](const nlohmann::json& got) {
         // r2 gives no cached count, so it adds to requests and input but not to cached_known.
         // Readers can tell from this that the 10 cached tokens speak for one request of two.
         ASSERT_EQ(got["rows"].size(), 1u);
         EXPECT_EQ(got["rows"][0]["requests"], 2);
         EXPECT_EQ(got["rows"][0]["cached"], 10);
         EXPECT_EQ(got["rows"][0]["cached_known"], 1);
         EXPECT_EQ(got["rows"][0]["in"], 2000);
       }},
      {"more cached than input is no count", nullptr,
       {R"([{"request_id":"r1","tenant":"bob","model":"m","input_tokens":100,"cached_tokens":500}])"}, nullptr, "",
       200,
       [](const nlohmann::json& got) {
         // 500 cached of 100 input tokens is impossible, so dailyLineOf drops the count. The
         // request itself is still accepted.
         EXPECT_EQ(got["rows"][0]["cached_known"], 0);
         EXPECT_EQ(got["rows"][0]["cached"], 0);
       }},
      {"own use is a request charged nothing", [](ledgerRig& rig) { rig.c->owners[kNode] = "alice"; },
       {"[" + record("r1", "alice") + "]"}, nullptr, "", 200,
       [](const nlohmann::json& got) {
         // Own use still leaves a daily line, so it counts as a request. Neither journal holds a
         // charge for it, hence the zero difference.
         EXPECT_EQ(got["rows"][0]["requests"], 1);
         EXPECT_EQ(got["rows"][0]["charged"], 0);
         EXPECT_EQ(got["checks"][0]["diff"], 0);
         EXPECT_EQ(got["reconciled"], true);
       }},
      {"prepaid adds to prepaid only", nullptr, {"[" + record("r1", "bob", R"(,"fixed":3,"prepaid":true)") + "]"}, nullptr,
       "", 200,
       [](const nlohmann::json& got) {
         // The fixed 3 was paid beforehand; adding it to charged as well would break the check
         // against the account journal.
         EXPECT_EQ(got["rows"][0]["prepaid"], 3);
         EXPECT_EQ(got["rows"][0]["charged"], 0);
       }},
      {"tenant filter and sorted rows", nullptr,
       {"[" + record("r1", "carol") + "," + record("r2", "bob") + "," + record("r3", "bob") + "]",
        R"([{"request_id":"r4","tenant":"bob","model":"a","input_tokens":1}])"},
       nullptr, "?tenant=bob", 200,
       [](const nlohmann::json& got) {
         // Model a comes first although its batch was posted last, so rows are sorted rather than
         // left in file order.
         EXPECT_EQ(got["tenant"], "bob");
         ASSERT_EQ(got["rows"].size(), 2u);
         EXPECT_EQ(got["rows"][0]["model"], "a");
         EXPECT_EQ(got["rows"][1]["requests"], 2);
         // Two requests at 0.002 plus one token at 0.000002 make 0.004002. Carol's 0.002 is left
         // out by the filter.
         EXPECT_EQ(got["checks"][0]["daily_charged"], 0.004002);
       }},
      {"an empty window", nullptr, {"[" + record("r1", "bob") + "]"}, nullptr, "?from=2025-11-01&to=2025-11-30", 200,
       [](const nlohmann::json& got) {
         // A window without charges counts as reconciled, and the tenant and mismatches keys are
         // absent.
         EXPECT_EQ(got, nlohmann::json::parse(R"({"from":"2025-11-01","to":"2025-11-30","rows":[],"checks":[],
             "reconciled":true})"));
       }},
      {"a charge the journal lost is a mismatch", nullptr, {"[" + record("r1", "bob") + "]"},
       [](ledgerRig& rig) { ASSERT_TRUE(base::fs::WriteAtomic(rig.c->StatePath + ".accounts.jsonl", "", 0600)); }, "",
       200,
       [](const nlohmann::json& got) {
         // `after` emptied the account journal, so that side sums to 0. The difference is daily
         // minus journal: 0.002 - 0 = 0.002.
         EXPECT_EQ(got["reconciled"], false);
         EXPECT_EQ(got["mismatches"], nlohmann::json::parse(R"(["2025-12-06"])"));
         EXPECT_EQ(got["checks"][0]["diff"], 0.002);
       }},
  };
  for (const reportCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    ledgerRig rig;
    if (tc.before) tc.before(rig);
    for (const std::string& b : tc.batches) ASSERT_EQ(rig.call("POST", "/v1/usage", b).status(), 200);
    if (tc.after) tc.after(rig);
    tc.check(get(rig, "/v1/usage/daily" + tc.query, tc.status));
  }
}

// The daily line is written after the save, so its loss is only logged and the gateway gets its
// normal answer. The report cannot do without the file and answers 400, naming it.
TEST(DailyUsage, AnUnwritableFileCostsTheLineNotTheCharge) {
  base::log::CapturedDefaultLog log;
  ledgerRig rig;
  // A folder where the file should be: no one, root included, can open it for writing.
  ASSERT_EQ(::mkdir((rig.c->StatePath + ".usage.jsonl").c_str(), 0700), 0);
  auto w = rig.call("POST", "/v1/usage", "[" + record("r1", "bob") + "]");
  EXPECT_EQ(w.body(), "{\"charged\":1}\n");
  EXPECT_EQ(log.count("daily usage file not writable"), 1);
  auto got = get(rig, "/v1/usage/daily", 400);
  EXPECT_NE(got.get<std::string>().find(".usage.jsonl"), std::string::npos) << got;
}

}  // namespace
}  // namespace garnock
