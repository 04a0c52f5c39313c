/*
 * Turns presence samples and billed usage into one month's figures and renders them as JSON or
 * Markdown. readPresence yields samples sorted by time, and monthlyReport relies on that order
 * when it takes the first and last sample of the month as the report's range. It puts each sample
 * of the month into one of three groups (excluded, errored or valid) and folds the valid ones into
 * per-class Stat values. addUsage then streams the usage file, if there is one, into daily totals
 * and sets of distinct accounts. ToJSON and Markdown only read the finished report.
 */
#include "garnock/ledger/monthly_report.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_write.h"
#include "garnock/ledger/days.h"
#include "garnock/records/state_records_ledger.h"

namespace garnock {
namespace {

using base::json::Put;
using base::json::PutUnlessEmpty;
using nlohmann::ordered_json;

// Stored in UsageUnavailable when no usage stream is given. Markdown tests that field for
// emptiness to choose between this sentence and the daily table.
constexpr std::string_view kNoUsage = "没有给用量文件（按天用量 0c3c128 部署后才有）";

struct countsJSON {
  presenceCounts c;
  void ReadJSON(const base::json::Reader& r) {
    r.get("nodes", c.Nodes);
    r.get("machines", c.Machines);
    r.get("gpus", c.GPUs);
    r.get("owners", c.Owners);
    r.get("owners_24h", c.Owners24);
    int64_t hw = 0;
    // Set only when the field was read, so an absent hw_nodes stays distinct from a reported 0 and
    // the sample is left out of the hardware average.
    if (r.get("hw_nodes", hw)) c.HWNodes = hw;
  }
};

struct sampleJSON {
  // Tells a line without a time from one that has it; readPresence drops the former, since it
  // could not be placed in a month.
  bool hasAt = false;
  presenceLine s;
  void ReadJSON(const base::json::Reader& r) {
    hasAt = r.get("at", s.At);
    r.get("window_s", s.WindowS);
    r.get("error", s.Error);
    std::map<std::string, countsJSON> classes;
    r.get("classes", classes);
    for (auto& [name, c] : classes) s.Classes[name] = c.c;
  }
};

struct usageJSON {
  std::string Day, Tenant;
  base::Time At{};
  int64_t In = 0, Out = 0, Images = 0;
  double VideoS = 0, AudioS = 0;
  void ReadJSON(const base::json::Reader& r) {
    r.get("day", Day);
    r.get("at", At);
    r.get("tenant", Tenant);
    r.get("in", In);
    r.get("out", Out);
    r.get("images", Images);
    r.get("video_s", VideoS);
    r.get("audio_s", AudioS);
  }
};

std::string lineTooLong() { return fmt::format("line longer than {} bytes", kMaxReportLine); }

// One line without its line feed; false at the end of the stream. A line over the limit
// is an error, read no further than the limit.
base::Result<bool> nextLine(std::istream& in, std::string& line) {
  // The caller passes the same string for each line, so the previous line's text has to go first.
  line.clear();
  std::streambuf* buf = in.rdbuf();
  for (;;) {
    const int c = buf->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      if (in.bad()) return base::Error("read usage file failed");
      // A last line without a line feed is still delivered; the next call finds the end with
      // nothing gathered and returns false. A blank line in the middle returns true with empty
      // text.
      return !line.empty();
    }
    if (c == '\n') return true;
    // Tested after the line feed, so a line of exactly kMaxReportLine bytes passes and one more
    // byte fails, the same bound that readPresence applies.
    if (line.size() == kMaxReportLine) return base::Error(lineTooLong());
    line.push_back(char(c));
  }
}

std::string monthDayTime(base::Time t) {
  const base::Time::Civil c = t.UTC();
  return fmt::format("{:02}-{:02} {:02}:{:02}", c.month, c.day, c.hour, c.minute);
}

std::string dateTime(base::Time t) {
  const base::Time::Civil c = t.UTC();
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute);
}

std::string monthDay(base::Time t) {
  const base::Time::Civil c = t.UTC();
  return fmt::format("{:02}-{:02}", c.month, c.day);
}

// Accounts is left alone here because it counts distinct tenants, which cannot be summed line by
// line; addUsage fills it from its sets at the end.
void addTo(Output& o, const usageJSON& u) {
  o.Requests++;
  o.In += u.In;
  o.Out += u.Out;
  o.Images += u.Images;
  o.VideoS += u.VideoS;
  o.AudioS += u.AudioS;
}

ordered_json outputJSON(const Output& o) {
  ordered_json j = ordered_json::object();
  Put(j, "requests", o.Requests);
  Put(j, "in", o.In);
  Put(j, "out", o.Out);
  Put(j, "images", o.Images);
  Put(j, "video_s", o.VideoS);
  Put(j, "audio_s", o.AudioS);
  Put(j, "accounts", o.Accounts);
  return j;
}

// The report's own order: institutions, homes, the platform, then the rest by name.
int classRank(const std::string& cls) {
  if (cls == "partner") return 0;
  if (cls == "volunteer") return 1;
  if (cls == "owned") return 2;
  return 3;
}

std::string displayName(const std::string& cls) {
  if (cls == "partner") return "机构";
  if (cls == "volunteer") return "家用";
  if (cls == "owned") return "平台";
  return cls;
}

}  // namespace

void Stat::add(int64_t value, base::Time at) {
  // The strict comparison keeps the earliest time among equal peaks, provided values arrive in
  // time order. The N == 0 test lets a first value of 0 set PeakAt too.
  if (N == 0 || value > Peak) {
    Peak = value;
    PeakAt = at;
  }
  N++;
  sum += double(value);
  // Recomputed from the unrounded sum on each call, so rounding never accumulates. Keeping sum
  // also lets monthlyReport redo the average over a larger N.
  Avg = roundPlaces(sum / double(N), 1);
}

ordered_json Stat::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "peak", Peak);
  Put(o, "peak_at", PeakAt);
  Put(o, "avg", Avg);
  Put(o, "samples", N);
  return o;
}

ordered_json ClassReport::ToJSON() const {
  // Each inner pair begins with a string, which makes nlohmann build an object here rather than an
  // array of arrays.
  return {{"nodes", Nodes.ToJSON()},       {"hw_nodes", HWNodes.ToJSON()}, {"machines", Machines.ToJSON()},
          {"gpus", GPUs.ToJSON()},         {"owners", Owners.ToJSON()},    {"owners_24h", Owners24.ToJSON()}};
}

ordered_json DayOutput::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "day", Day);
  // Held in a named variable because items() only refers to its object; on a temporary it would
  // dangle during the loop.
  const ordered_json own = outputJSON(Own);
  for (const auto& [k, v] : own.items()) o[k] = v;
  o["trial"] = outputJSON(Trial);
  return o;
}

ordered_json MonthlyReport::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "month", Month);
  Put(o, "timezone", Timezone);
  Put(o, "from", From);
  Put(o, "to", To);
  Put(o, "interval_s", IntervalS);
  Put(o, "window_s", WindowS);
  Put(o, "expected", Expected);
  Put(o, "samples", Samples);
  Put(o, "errors", Errors);
  PutUnlessEmpty(o, "excluded", Excluded);
  Put(o, "missing", Missing);
  Put(o, "coverage", Coverage);
  ordered_json classes = ordered_json::object();
  for (const auto& [name, c] : Classes) classes[name] = c.ToJSON();
  o["classes"] = std::move(classes);
  if (!Days.empty()) {
    ordered_json days = ordered_json::array();
    for (const DayOutput& d : Days) days.push_back(d.ToJSON());
    o["days"] = std::move(days);
  }
  PutUnlessEmpty(o, "consumers", Consumers);
  PutUnlessEmpty(o, "trial_consumers", TrialConsumers);
  if (ConsumersPerDay) o["consumers_per_day"] = ConsumersPerDay->ToJSON();
  PutUnlessEmpty(o, "usage_unavailable", UsageUnavailable);
  return o;
}

base::Result<std::vector<presenceLine>> readPresence(const std::string& dir, const std::string& month) {
  const std::string path = base::fs::Join(dir, "presence-" + month + ".jsonl");
  auto data = base::fs::ReadFile(path);
  if (!data) return data.error();
  std::vector<presenceLine> out;
  std::string_view rest = *data;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // Without a final line feed, end is npos and end + 1 would wrap to 0, handing back the same
    // text forever; the empty view ends the loop instead.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.size() > kMaxReportLine) return base::Error(path + ": " + lineTooLong());
    sampleJSON s;
    // An undecodable line or one without a time costs only itself, whereas an overlong line or a
    // failed read fails the whole call.
    if (!base::json::Decode(line, s) || !s.hasAt) continue;
    out.push_back(std::move(s.s));
  }
  std::stable_sort(out.begin(), out.end(), [](const presenceLine& a, const presenceLine& b) { return a.At < b.At; });
  return out;
}

base::Result<MonthlyReport> monthlyReport(const std::string& month, const std::vector<presenceLine>& samples,
                                          base::Duration interval, const std::vector<base::Time>& exclude,
                                          std::istream* usage) {
  // Must come before the division that gives Expected; it turns away negative intervals as well as
  // zero.
  if (interval <= base::Duration()) return base::Error("the interval must be above 0");
  MonthlyReport r;
  r.Month = month;
  r.Timezone = "UTC";
  r.IntervalS = interval.nanoseconds() / base::kSecond.nanoseconds();
  std::optional<base::Time> start = month.size() == 7 ? parseDay(month + "-01") : std::nullopt;
  if (!start) return base::Error(fmt::format("month {}: want YYYY-MM", base::json::Canonical(month)));
  const base::Time::Civil c = start->UTC();
  // The exclusive end is the first day of the next month, so month lengths need no table; 2024-12
  // rolls over to 2025-01-01.
  const base::Time end = *parseDay(c.month == 12 ? fmt::format("{:04}-01-01", c.year + 1)
                                                 : fmt::format("{:04}-{:02}-01", c.year, c.month + 1));

  // Points into samples, which stays unchanged for the whole call, so nothing is copied.
  std::vector<const presenceLine*> kept;
  for (const presenceLine& s : samples) {
    if (!(s.At < *start) && s.At < end) kept.push_back(&s);
  }
  // Also guards front() and back() below, which need at least one element.
  if (kept.empty()) return base::Error("no samples in " + month);
  r.From = kept.front()->At;
  r.To = kept.back()->At;
  // Counts slots from the first to the last sample present, not over the whole calendar month. The
  // 1 adds the starting slot: 00:00 to 23:55 every 5 minutes is 1435 / 5 + 1 = 288.
  r.Expected = (r.To - r.From).nanoseconds() / interval.nanoseconds() + 1;

  std::set<int64_t> aside;
  // Times are matched by whole second, so a fraction of a second on either side does not matter.
  for (base::Time t : exclude) aside.insert(t.UnixSeconds());
  for (const presenceLine* s : kept) {
    // Checked before the error, so a sample that is both excluded and errored is counted once, as
    // excluded.
    if (aside.count(s->At.UnixSeconds())) {
      r.Excluded.push_back(s->At.Truncate(base::kSecond).RFC3339());
      continue;
    }
    if (!s->Error.empty()) {
      r.Errors++;
      continue;
    }
    r.Samples++;
    // The last valid sample with a positive window decides the figure shown for the month.
    if (s->WindowS > 0) r.WindowS = s->WindowS;
    for (const auto& [name, counts] : s->Classes) {
      ClassReport& cr = r.Classes[name];
      cr.Nodes.add(counts.Nodes, s->At);
      cr.Machines.add(counts.Machines, s->At);
      cr.GPUs.add(counts.GPUs, s->At);
      cr.Owners.add(counts.Owners, s->At);
      cr.Owners24.add(counts.Owners24, s->At);
      if (counts.HWNodes) cr.HWNodes.add(*counts.HWNodes, s->At);
    }
  }
  // A class missing from a valid sample had none of it then; the hardware-node figure
  // stays over the samples that carried it.
  for (auto& [name, cr] : r.Classes) {
    for (Stat* st : {&cr.Nodes, &cr.Machines, &cr.GPUs, &cr.Owners, &cr.Owners24}) {
      if (st->N >= r.Samples) continue;
      // With 12 valid samples and a class seen in 6 of them at 4 nodes each, the average becomes
      // 24 / 12 = 2.0 instead of 4.0. The peak and its time stay as they were.
      st->N = r.Samples;
      st->Avg = roundPlaces(st->sum / double(r.Samples), 1);
    }
  }
  // Samples closer together than the interval can outnumber Expected, so the difference is held at
  // 0 or above.
  r.Missing = std::max<int64_t>(0, r.Expected - r.Samples - r.Errors - int64_t(r.Excluded.size()));
  // Rounding the per-mille value and then dividing by 10 leaves a percentage with one decimal: 280
  // of 288 is 972.2, then 972, then 97.2.
  if (r.Expected > 0) r.Coverage = roundPlaces(double(r.Samples) / double(r.Expected) * 1000, 0) / 10;

  if (usage == nullptr) {
    r.UsageUnavailable = std::string(kNoUsage);
    return r;
  }
  // A usage file that cannot be read through fails the whole report, so partial totals are never
  // returned.
  if (auto ok = r.addUsage(*usage, *start, end); !ok) return ok.error();
  return r;
}

base::Result<void> MonthlyReport::addUsage(std::istream& usage, base::Time start, base::Time end) {
  struct dayWork {
    DayOutput out;
    std::set<std::string> accounts, trial;
  };
  // Ordered by the day's text, which for YYYY-MM-DD is date order; Days and the walk over its
  // first and last entries depend on that.
  std::map<std::string, dayWork> days;
  // Kept for the whole month beside the per-day sets, so a tenant active on three days counts once
  // here and once in each of those days.
  std::set<std::string> accounts, trial;
  std::string line;
  for (;;) {
    auto more = nextLine(usage, line);
    if (!more) return more.error();
    if (!*more) break;
    usageJSON u;
    // The month is decided by the line's time, while the grouping below uses its day text.
    if (!base::json::Decode(line, u) || u.Day.empty() || u.At < start || !(u.At < end)) continue;
    dayWork& d = days[u.Day];
    d.out.Day = u.Day;
    if (u.Tenant.starts_with("try-")) {
      addTo(d.out.Trial, u);
      d.trial.insert(u.Tenant);
      trial.insert(u.Tenant);
    } else {
      addTo(d.out.Own, u);
      d.accounts.insert(u.Tenant);
      accounts.insert(u.Tenant);
    }
  }
  Days.clear();
  for (auto& [day, d] : days) {
    d.out.Own.Accounts = int64_t(d.accounts.size());
    d.out.Trial.Accounts = int64_t(d.trial.size());
    Days.push_back(d.out);
  }
  if (!Days.empty()) {
    auto first = parseDay(Days.front().Day), last = parseDay(Days.back().Day);
    // If either end is not a date, ConsumersPerDay stays unset and both outputs leave it out.
    if (first && last) {
      std::map<std::string, int64_t> perDay;
      for (const DayOutput& d : Days) perDay[d.Day] = d.Own.Accounts;
      Stat st;
      // Walks every calendar day between the two ends so that a day without usage lines counts as
      // 0: 1 account on the 2nd and 3 on the 4th average 4 / 3 = 1.3, not 2.0. Steps of 24 hours
      // are exact days because the dates are UTC.
      for (base::Time t = *first; !(*last < t); t = t + base::kHour * 24) {
        const base::Time::Civil c = t.UTC();
        auto it = perDay.find(fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day));
        st.add(it == perDay.end() ? 0 : it->second, t);
      }
      ConsumersPerDay = st;
    }
  }
  Consumers = int64_t(accounts.size());
  TrialConsumers = int64_t(trial.size());
  return base::Ok();
}

std::string MonthlyReport::Markdown() const {
  std::string md;
  md += fmt::format("# 月报数据 {}（UTC）\n\n", Month);
  md += fmt::format("- 采样：{} 至 {}，每 {} 分钟一次，在线 = {} 分钟内联系过且未隔离、未吊销。\n", dateTime(From),
                    dateTime(To), IntervalS / 60, WindowS / 60);
  md += fmt::format("- 分母：应有 {} 次，有效 {} 次（覆盖 {:.1f}%），控制器未应答 {} 次，缺失 {} 次", Expected, Samples,
                    Coverage, Errors, Missing);
  if (!Excluded.empty()) md += fmt::format("，剔除 {} 次（{}）", Excluded.size(), fmt::join(Excluded, "、"));
  md += "。峰值取有效采样的最大值，平均值除以有效采样数。\n\n";
  md += "## 同时在线\n\n| 类别 | 硬件节点 峰值 / 平均 | 代理 峰值（时间）/ 平均 | 机器 峰值 / 平均 | GPU 峰值 / 平均 | "
        "在线账户 峰值 / 平均 | 24 小时账户 峰值 / 平均 |\n|---|---|---|---|---|---|---|\n";
  // The map is fixed in name order, so pointers to its entries are sorted instead.
  std::vector<const std::pair<const std::string, ClassReport>*> order;
  for (const auto& entry : Classes) order.push_back(&entry);
  std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) {
    const int ra = classRank(a->first), rb = classRank(b->first);
    return ra != rb ? ra < rb : a->first < b->first;
  });
  for (const auto* entry : order) {
    const ClassReport& c = entry->second;
    std::string hw = "—";
    if (c.HWNodes.N > 0) {
      hw = fmt::format("{} / {:.1f}", c.HWNodes.Peak, c.HWNodes.Avg);
      // Shows the smaller base when only some valid samples carried the field, since this average
      // is not over the same samples as its neighbours.
      if (c.HWNodes.N < Samples) hw += fmt::format("（{} 次采样）", c.HWNodes.N);
    }
    md += fmt::format("| {} | {} | {}（{}）/ {:.1f} | {} / {:.1f} | {} / {:.1f} | {} / {:.1f} | {} / {:.1f} |\n",
                      displayName(entry->first), hw, c.Nodes.Peak, monthDayTime(c.Nodes.PeakAt), c.Nodes.Avg,
                      c.Machines.Peak, c.Machines.Avg, c.GPUs.Peak, c.GPUs.Avg, c.Owners.Peak, c.Owners.Avg,
                      c.Owners24.Peak, c.Owners24.Avg);
  }
  md += "\n对外只报机构和家用两类，平台自有节点单列，不计入。硬件节点：NVIDIA 独立显卡每卡一个，统一内存（Apple、AMD）"
        "和纯 CPU 每台机器一个；“—”表示这段采样还没有这个字段。\n\n";
  // Ends the document here, so the table and the account totals, which would read as zeros, are
  // not printed.
  if (!UsageUnavailable.empty()) {
    md += fmt::format("## 每日输出\n\n{}。\n", UsageUnavailable);
    return md;
  }
  md += "## 每日输出（计费请求，试用单列）\n\n| 日期 | 请求 | 输入 token | 输出 token | 图片 | 视频秒 | 音频秒 | 账户 | "
        "试用请求 | 试用输出 token | 试用账户 |\n|---|---|---|---|---|---|---|---|---|---|---|\n";
  for (const DayOutput& d : Days) {
    md += fmt::format("| {} | {} | {} | {} | {} | {:.0f} | {:.0f} | {} | {} | {} | {} |\n", d.Day, d.Own.Requests,
                      d.Own.In, d.Own.Out, d.Own.Images, d.Own.VideoS, d.Own.AudioS, d.Own.Accounts, d.Trial.Requests,
                      d.Trial.Out, d.Trial.Accounts);
  }
  md += fmt::format("\n消耗账户：本月 {} 个（试用 {} 个另计）", Consumers, TrialConsumers);
  if (ConsumersPerDay) {
    md += fmt::format("，每日峰值 {}（{}），平均 {:.1f}", ConsumersPerDay->Peak, monthDay(ConsumersPerDay->PeakAt),
                      ConsumersPerDay->Avg);
  }
  md += "。token、图片、视频秒、音频秒分别报，不相加。抽查复算不计费，不在这里；自用的标记和机构归属要等机构映射（I3）。\n";
  return md;
}

}  // namespace garnock
