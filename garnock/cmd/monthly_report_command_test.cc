// `garnock monthly-report` in-process over a fixture day of May 2024 in presence files, and
// over a daily usage file that the controller itself wrote while charging.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "garnock/cmd/subcommands.h"
#include "garnock/test_support/ledger_testing.h"

namespace garnock {
namespace {

using nlohmann::ordered_json;

const base::Time kMay = base::Time::Unix(1'714'521'600);  // 2024-05-01 00:00 UTC
// Two samples to set aside, with a blank item between them that must be skipped. 03:20 is sample
// 40, a good one; 04:10 is sample 50, one of the four with an error.
const std::string kAside = "2024-05-01T03:20:00Z, ,2024-05-01T04:10:00Z";

// What one call of the command left behind: its exit code and the text of both streams.
struct run {
  int code;
  std::string out, err;
};

// Runs the command inside the test process, so it suits only calls that return; those that end in
// usage() exit the process and are tested with EXPECT_EXIT.
run monthly(Args args) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int code = cmdMonthlyReport(args);
  // Flushed before the capture ends, so that text still in the stdio buffers lands in this run's
  // strings.
  std::fflush(stdout);
  std::fflush(stderr);
  std::string out = ::testing::internal::GetCapturedStdout();
  return {code, out, ::testing::internal::GetCapturedStderr()};
}

// Builds the counts of one trust class. A negative hw leaves hw_nodes out altogether, which lets a
// sample without the field be told from one that reports 0.
ordered_json counts(int nodes, int machines, int gpus, int owners, int owners24, int hw = -1) {
  ordered_json c = {{"nodes", nodes}, {"machines", machines}, {"gpus", gpus}};
  if (hw >= 0) c["hw_nodes"] = hw;
  c["owners"] = owners;
  c["owners_24h"] = owners24;
  return c;
}

// A sample every 5 minutes of May 1st, three never written, four with an error (one of
// them set aside with another one by kAside), and samples of April and June beside them.
struct fixture : ::testing::Test {
  base::fs::TempDir dir;
  fixture() {
    // This April line, and the June line at the end, sit in the May file; the report must drop
    // them by their time.
    std::string lines = "{\"at\":\"2024-04-30T23:55:00Z\",\"window_s\":300,\"classes\":{}}\n";
    // One day at 5-minute steps: 24 * 60 / 5 = 288 samples.
    for (int i = 0; i < 288; ++i) {
      if (i == 100 || i == 101 || i == 200) continue;
      ordered_json s = {{"at", (kMay + base::kMinute * 5 * i).RFC3339()}, {"window_s", 300}};
      if (i == 10 || i == 20 || i == 30 || i == 50) {
        s["error"] = "Get \"https://ctl/v1/presence\": connection refused";
      } else {
        ordered_json classes = ordered_json::object();
        classes["owned"] = counts(1, 1, 1, 1, 1);
        // Partner nodes exist only in the first hour, samples 0 to 11.
        if (i < 12) classes["partner"] = counts(4, 2, 8, 2, 3, 8);
        classes["unknown"] = counts(0, 0, 0, 0, 0);
        // Two single samples rise to 3 nodes, so a peak differs from the usual 2. The hw_nodes
        // field appears from sample 144 on, which is 12:00.
        classes["volunteer"] = counts(i == 60 || i == 70 ? 3 : 2, 1, 2, 1, 1, i >= 144 ? 2 : -1);
        s["classes"] = classes;
      }
      lines += s.dump() + "\n";
    }
    lines += "{\"at\":\"2024-06-01T00:00:00Z\",\"window_s\":300,\"classes\":{}}\n";
    // The command finds this file by its name, made from the -presence folder and the month.
    EXPECT_TRUE(base::fs::WriteAtomic(dir.Path("presence-2024-05.jsonl"), lines));
  }
};

TEST_F(fixture, JSONGivesTheDenominators) {
  run r = monthly({"-presence", dir.path(), "-month", "2024-05", "-exclude", kAside, "-json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  // Expected covers the one day that has samples, not the 31 days of the month, which would be
  // 8928.
  EXPECT_EQ(j["expected"], 288);
  // 288 less 3 never written leaves 285, of which 4 have an error and 281 are good. Setting aside
  // samples 40 and 50 takes one from each group: 280 good and 3 errors. Coverage is 280 / 288 =
  // 97.2%.
  EXPECT_EQ(j["samples"], 280);
  EXPECT_EQ(j["errors"], 3);
  EXPECT_EQ(j["missing"], 3);
  EXPECT_EQ(j["coverage"], 97.2);
  EXPECT_EQ(j["usage_unavailable"], "没有给用量文件（按天用量 0c3c128 部署后才有）");
  EXPECT_FALSE(j.contains("days"));
  // The key order is tested on the raw text, because the parsed nlohmann::json sorts its keys.
  EXPECT_TRUE(r.out.starts_with("{\n  \"month\": \"2024-05\",\n  \"timezone\": \"UTC\",\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("}\n"));
}

// Compares the report byte for byte, so a change to its wording or spacing needs the golden file
// changed with it.
TEST_F(fixture, MarkdownEqualsTheGoldenFile) {
  auto golden = base::fs::ReadFile(std::string(CMD_TESTDATA) + "/monthly-report-2024-05.md");
  ASSERT_TRUE(golden);
  run r = monthly({"-presence", dir.path(), "-month", "2024-05", "-exclude", kAside});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, *golden);
}

// The controller's own charging writes the usage file the report reads.
TEST_F(fixture, DailyOutputFromTheControllersUsageFile) {
  testing::ledgerRig rig;
  int next = 0;
  // Posts one usage record at 09:00 UTC of the given day of May. For day 3 the clock is set 24 * 2
  // + 9 = 57 hours after kMay. The extra fields are spliced in behind output_tokens and so must
  // begin with a comma.
  auto charge = [&](int day, const std::string& tenant, const std::string& extra) {
    rig.now = kMay + base::kHour * (24 * (day - 1) + 9);
    auto w = rig.call("POST", "/v1/usage",
                      fmt::format(R"([{{"request_id":"r{}","tenant":"{}","model":"m","input_tokens":100,)"
                                  R"("output_tokens":10{}}}])",
                                  next++, tenant, extra));
    ASSERT_EQ(w.status(), 200) << w.body();
  };
  charge(1, "alice", "");
  charge(3, "alice", R"(,"images":2,"video_seconds":4.4)");
  charge(3, "carol", "");
  // Two requests from one trial account: they go to the trial columns as 2 requests, 20 output
  // tokens and 1 account, and stay out of the billed ones.
  charge(3, "try-x", "");
  charge(3, "try-x", "");
  charge(5, "alice", R"(,"audio_seconds":1.5)");
  rig.now = kMay + base::kHour * 24 * 31;  // June: not in the report
  // Day 32 falls on June 1st at 09:00.
  charge(32, "alice", "");

  run r = monthly({"-presence", dir.path(), "-month", "2024-05", "-usage", rig.c->dailyPath()});
  ASSERT_EQ(r.code, 0) << r.err;
  // Cuts the report down to its daily section, as the part before it rests on the presence
  // samples.
  const std::string table = r.out.substr(r.out.find("## 每日输出"));
  // Days without usage get no row. Seconds are shown whole: 4.4 as 4 and 1.5 as 2. The accounts
  // per day add up to 1 + 2 + 1 = 4, and 4 over the five days from the 1st to the 5th gives the
  // average of 0.8.
  EXPECT_EQ(table,
            "## 每日输出（计费请求，试用单列）\n\n"
            "| 日期 | 请求 | 输入 token | 输出 token | 图片 | 视频秒 | 音频秒 | 账户 | 试用请求 | 试用输出 token | 试用账户 |\n"
            "|---|---|---|---|---|---|---|---|---|---|---|\n"
            "| 2024-05-01 | 1 | 100 | 10 | 0 | 0 | 0 | 1 | 0 | 0 | 0 |\n"
            "| 2024-05-03 | 2 | 200 | 20 | 2 | 4 | 0 | 2 | 2 | 20 | 1 |\n"
            "| 2024-05-05 | 1 | 100 | 10 | 0 | 0 | 2 | 1 | 0 | 0 | 0 |\n"
            "\n消耗账户：本月 2 个（试用 1 个另计），每日峰值 2（05-03），平均 0.8。token、图片、视频秒、音频秒分别报，"
            "不相加。抽查复算不计费，不在这里；自用的标记和机构归属要等机构映射（I3）。\n");

  run j = monthly({"-presence", dir.path(), "-month", "2024-05", "-usage", rig.c->dailyPath(), "-json"});
  auto doc = nlohmann::json::parse(j.out);
  EXPECT_EQ(doc["consumers"], 2) << "alice, billed on three days, counts once";
  EXPECT_EQ(doc["trial_consumers"], 1);
  // Index 1 is May 3rd, since the list holds the days with usage and not one entry per date.
  EXPECT_EQ(doc["days"][1]["trial"]["requests"], 2);
  EXPECT_FALSE(doc.contains("usage_unavailable"));
}

TEST_F(fixture, Refusals) {
  // The blank middle item is allowed, as in kAside; "nope" is what gets refused. Bad arguments
  // exit with 2, the failures with files or data below with 1.
  run bad = monthly({"-presence", dir.path(), "-month", "2024-05", "-exclude", "2024-05-01T00:00:00Z,,nope"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_TRUE(bad.err.starts_with("-exclude: ")) << bad.err;
  EXPECT_EQ(bad.out, "");

  // The file for June exists but holds a sample of May alone, so the month is judged by the time
  // in the line and not by the file name.
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("presence-2024-06.jsonl"), "{\"at\":\"2024-05-31T23:55:00Z\"}\n"));
  run none = monthly({"-presence", dir.path(), "-month", "2024-06"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "no samples in 2024-06\n");

  run missing = monthly({"-presence", dir.path(), "-month", "2024-07"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.err.find("presence-2024-07.jsonl"), std::string::npos) << missing.err;

  // A usage file that was asked for but can't be read fails the report; it isn't treated like a
  // report without -usage.
  run noUsage = monthly({"-presence", dir.path(), "-month", "2024-05", "-usage", dir.Path("nope.jsonl")});
  EXPECT_EQ(noUsage.code, 1);
  EXPECT_NE(noUsage.err.find("nope.jsonl"), std::string::npos) << noUsage.err;

  // A zero interval would divide by zero in the expected count: refused like a missing -presence.
  EXPECT_EXIT(cmdMonthlyReport({"-presence", dir.path(), "-every", "0"}), ::testing::ExitedWithCode(2), "usage:");
  // EXPECT_EXIT runs the call in a child process, since usage() ends the process that calls it.
  EXPECT_EXIT(cmdMonthlyReport({"-presence", dir.path(), "-every", "-5m"}), ::testing::ExitedWithCode(2), "usage:");
  EXPECT_EXIT(cmdMonthlyReport({"-month", "2024-05"}), ::testing::ExitedWithCode(2), "usage:");
}

}  // namespace
}  // namespace garnock
