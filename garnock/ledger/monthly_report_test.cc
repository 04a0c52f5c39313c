// The monthly report over hand-made samples: its denominators, peaks and averages, and
// the daily output of a usage file.
#include "garnock/ledger/monthly_report.h"

#include <sstream>

#include <gtest/gtest.h>

#include "base/fs.h"

namespace garnock {
namespace {

const base::Time kMay = base::Time::Unix(1'714'521'600);  // 2024-05-01 00:00 UTC

// Sample i lies 5 * i minutes after kMay, on the same 5-minute grid that report() passes as its
// interval, so indexes 0 to 287 fill one day.
presenceLine sample(int i, std::map<std::string, presenceCounts> classes = {}) {
  return {.At = kMay + base::kMinute * 5 * i, .WindowS = 300, .Classes = std::move(classes)};
}

base::Result<MonthlyReport> report(const std::vector<presenceLine>& s, std::vector<base::Time> aside = {},
                                   std::istream* usage = nullptr) {
  return monthlyReport("2024-05", s, base::kMinute * 5, aside, usage);
}

// One day of 288 slots: 3 are never written, leaving 285. Samples 40 and 50 are excluded (minutes
// 200 and 250), and 50 is also one of the four errors, so 3 errors and 285 - 2 - 3 = 280 valid
// samples remain.
TEST(MonthlyReport, Denominators) {
  std::vector<presenceLine> s;
  for (int i = 0; i < 288; ++i) {
    if (i == 100 || i == 101 || i == 200) continue;  // never written
    presenceLine l = sample(i, {{"volunteer", {.Nodes = 1}}});
    // The new value is built in full before it is assigned, so l.At still holds the sample's own
    // time; the classes are dropped.
    if (i == 10 || i == 20 || i == 30 || i == 50) l = {.At = l.At, .WindowS = 300, .Error = "unreachable"};
    s.push_back(l);
  }
  // One excluded sample carries an error: it counts as excluded; a time of no sample changes nothing.
  auto r = report(s, {kMay + base::kMinute * 200, kMay + base::kMinute * 250, kMay + base::kSecond * 7});
  ASSERT_TRUE(r) << r.error().message();
  // Index 287 is written, so the range reaches the last slot of the day and the gaps inside it
  // show up as missing.
  EXPECT_EQ(r->Expected, 288);
  EXPECT_EQ(r->Samples, 280);
  EXPECT_EQ(r->Errors, 3);
  EXPECT_EQ(r->Excluded, (std::vector<std::string>{"2024-05-01T03:20:00Z", "2024-05-01T04:10:00Z"}));
  EXPECT_EQ(r->Missing, 3);
  EXPECT_DOUBLE_EQ(r->Coverage, 97.2);
  EXPECT_EQ(r->WindowS, 300);
  EXPECT_EQ(r->UsageUnavailable, "没有给用量文件（按天用量 0c3c128 部署后才有）");
}

TEST(MonthlyReport, PeaksAndAverages) {
  std::vector<presenceLine> s;
  for (int i = 0; i < 12; ++i) {
    // Two samples at 5 and ten at 1 give the sum of 20, and the tie between indexes 3 and 7 shows
    // which time is kept.
    std::map<std::string, presenceCounts> classes{{"owned", {.Nodes = i == 3 || i == 7 ? 5 : 1}}};
    if (i < 6) classes["partner"] = {.Nodes = 4, .GPUs = 3};
    if (i >= 9) classes["owned"].HWNodes = 2;
    s.push_back(sample(i, classes));
  }
  // Samples of the months before and after are not the month's.
  s.insert(s.begin(), presenceLine{.At = kMay - base::kSecond, .Classes = {{"owned", {.Nodes = 99}}}});
  s.push_back({.At = kMay + base::kHour * 24 * 31, .Classes = {{"owned", {.Nodes = 99}}}});

  auto r = report(s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Samples, 12);
  const ClassReport& partner = r->Classes.at("partner");
  EXPECT_EQ(partner.Nodes.Peak, 4);
  EXPECT_DOUBLE_EQ(partner.Nodes.Avg, 2.0) << "a class absent from a sample counts 0 there";
  EXPECT_EQ(partner.Nodes.N, 12);
  EXPECT_DOUBLE_EQ(partner.GPUs.Avg, 1.5);
  EXPECT_EQ(partner.HWNodes.N, 0);
  const ClassReport& owned = r->Classes.at("owned");
  EXPECT_EQ(owned.Nodes.Peak, 5);
  EXPECT_EQ(owned.Nodes.PeakAt, kMay + base::kMinute * 15) << "equal peaks keep the earlier";
  EXPECT_DOUBLE_EQ(owned.Nodes.Avg, 1.7);  // 20 / 12
  EXPECT_EQ(owned.HWNodes.N, 3);
  EXPECT_DOUBLE_EQ(owned.HWNodes.Avg, 2.0) << "hardware nodes average over the samples carrying them";
  EXPECT_EQ(r->From, kMay);
  EXPECT_EQ(r->To, kMay + base::kMinute * 55);

  const std::string md = r->Markdown();
  // The partner class never carried hardware nodes, hence the dash; the owned row below names the
  // 3 samples behind its figure.
  EXPECT_NE(md.find("| 机构 | — | 4（05-01 00:00）/ 2.0 |"), std::string::npos) << md;
  EXPECT_NE(md.find("| 平台 | 2 / 2.0（3 次采样） | 5（05-01 00:15）/ 1.7 |"), std::string::npos) << md;
}

TEST(MonthlyReport, StatRoundsHalvesAwayFromZero) {
  Stat st;
  // The double nearest to 0.35 lies slightly below it, so plain formatting to one decimal would
  // give 0.3; the expected 0.4 pins down how roundPlaces treats such halves.
  for (int64_t v : {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}) st.add(v, kMay);  // 0.35
  EXPECT_DOUBLE_EQ(st.Avg, 0.4);
  EXPECT_EQ(st.Peak, 7);
}

TEST(MonthlyReport, Refusals) {
  EXPECT_EQ(monthlyReport("2024-5", {sample(0)}, base::kMinute, {}, nullptr).error().message(),
            "month \"2024-5\": want YYYY-MM");
  // The only sample lies in May, so asking for June leaves nothing after the month filter.
  EXPECT_EQ(monthlyReport("2024-06", {sample(0)}, base::kMinute, {}, nullptr).error().message(), "no samples in 2024-06");
  EXPECT_FALSE(monthlyReport("2024-05", {sample(0)}, base::Duration(), {}, nullptr)) << "no division by zero";
}

TEST(MonthlyReport, ReadPresenceSkipsWhatItCannotRead) {
  base::fs::TempDir dir;
  // Of five lines, the one that is not JSON and the one without a time are dropped. The others
  // stand in the file as 00:10, 00:05, 00:10, so sorting has to move the second to the front, and
  // the last has no line feed yet must still be read.
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("presence-2024-05.jsonl"),
                                    "{\"at\":\"2024-05-01T00:10:00Z\",\"classes\":{\"owned\":{\"nodes\":2}}}\n"
                                    "not json\n"
                                    "{\"window_s\":300}\n"
                                    "{\"at\":\"2024-05-01T00:05:00Z\",\"window_s\":1}\n"
                                    "{\"at\":\"2024-05-01T00:10:00Z\",\"window_s\":2}"));
  auto s = readPresence(dir.path(), "2024-05");
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(s->size(), 3u);
  EXPECT_EQ((*s)[0].WindowS, 1);
  EXPECT_EQ((*s)[1].Classes.at("owned").Nodes, 2) << "equal times keep the file's order";
  EXPECT_FALSE((*s)[1].Classes.at("owned").HWNodes);
  EXPECT_EQ((*s)[2].WindowS, 2);
  // A month without a file is an error, not an empty list.
  EXPECT_FALSE(readPresence(dir.path(), "2024-06"));

  // One byte over the limit: the file is refused, although a short line of the same junk would
  // only be skipped.
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("presence-2024-07.jsonl"), std::string(kMaxReportLine + 1, 'x')));
  EXPECT_FALSE(readPresence(dir.path(), "2024-07"));
}

TEST(MonthlyReport, UsageLinesOutsideTheMonthOrWithoutADayAreSkipped) {
  // Six lines, of which two count. The April and June times sit one second before the month and
  // exactly at its end, and tenant b has no day, so it must not raise Consumers to 2.
  std::istringstream usage(
      "{\"day\":\"2024-05-02\",\"at\":\"2024-05-02T10:00:00Z\",\"tenant\":\"a\",\"out\":5,\"video_s\":2.5}\n"
      "{\"day\":\"2024-04-30\",\"at\":\"2024-04-30T23:59:59Z\",\"tenant\":\"a\"}\n"
      "{\"day\":\"2024-06-01\",\"at\":\"2024-06-01T00:00:00Z\",\"tenant\":\"a\"}\n"
      "{\"at\":\"2024-05-02T10:00:00Z\",\"tenant\":\"b\"}\n"
      "broken\n"
      "{\"day\":\"2024-05-04\",\"at\":\"2024-05-04T10:00:00Z\",\"tenant\":\"try-x\",\"out\":7}\n");
  auto r = report({sample(0)}, {}, &usage);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Days.size(), 2u);
  EXPECT_EQ(r->Days[0].Own.Requests, 1);
  EXPECT_EQ(r->Days[0].Own.Accounts, 1);
  EXPECT_DOUBLE_EQ(r->Days[0].Own.VideoS, 2.5);
  // Only a trial tenant was active on 05-04, so the day is listed with its own figures at zero.
  EXPECT_EQ(r->Days[1].Own.Requests, 0);
  EXPECT_EQ(r->Days[1].Trial.Out, 7);
  EXPECT_EQ(r->Consumers, 1);
  EXPECT_EQ(r->TrialConsumers, 1);
  // 05-02 to 05-04: 1, 0 and 0 accounts.
  ASSERT_TRUE(r->ConsumersPerDay);
  // Three days although Days holds two entries: 05-03 has no line and is filled in as 0.
  EXPECT_EQ(r->ConsumersPerDay->N, 3);
  EXPECT_DOUBLE_EQ(r->ConsumersPerDay->Avg, 0.3);
  EXPECT_TRUE(r->UsageUnavailable.empty());

  // Here an overlong usage line fails the whole report, unlike the broken line above, which is
  // passed over.
  std::istringstream tooLong(std::string(kMaxReportLine + 1, 'x'));
  EXPECT_FALSE(report({sample(0)}, {}, &tooLong));
}

}  // namespace
}  // namespace garnock
