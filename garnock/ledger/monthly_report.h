// The figures of the monthly operations report for one UTC month: per trust class the
// peak and average of nodes, hardware nodes, machines, GPUs and owners online at once,
// from the presence sampler's files, with the denominators that keep the averages honest,
// and the network's daily billed output from the controller's daily usage file.
//
//   auto samples = readPresence("/var/lib/presence", "2024-05");
//   std::ifstream usage("state.json.usage.jsonl");
//   auto report = monthlyReport("2024-05", *samples, base::kMinute * 5, {}, &usage);
//   std::cout << report->Markdown();
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"

namespace garnock {

// A presence sample as the report reads it.
struct presenceCounts {
  int64_t Nodes = 0, Machines = 0, GPUs = 0, Owners = 0, Owners24 = 0;
  std::optional<int64_t> HWNodes{};  // absent in samples older than the field
};
struct presenceLine {
  base::Time At{};
  int64_t WindowS = 0;
  std::string Error{};
  std::map<std::string, presenceCounts> Classes{};
};

// Peak and average of one figure over the samples.
struct Stat {
  int64_t Peak = 0;       // "peak"
  base::Time PeakAt{};    // "peak_at": the first sample that reached the peak
  double Avg = 0;         // "avg": to tenths
  int64_t N = 0;          // "samples"
  double sum = 0;

  void add(int64_t value, base::Time at);
  nlohmann::ordered_json ToJSON() const;
};

struct ClassReport {
  Stat Nodes, HWNodes, Machines, GPUs, Owners, Owners24;
  nlohmann::ordered_json ToJSON() const;
};

struct Output {
  int64_t Requests = 0, In = 0, Out = 0, Images = 0;
  double VideoS = 0, AudioS = 0;
  int64_t Accounts = 0;
};

struct DayOutput {
  std::string Day{};
  Output Own{};    // the day's own figures, written at the top level
  Output Trial{};  // "trial": accounts named "try-..."
  nlohmann::ordered_json ToJSON() const;
};

struct MonthlyReport {
  std::string Month{};
  std::string Timezone{};
  base::Time From{}, To{};
  int64_t IntervalS = 0;
  int64_t WindowS = 0;
  int64_t Expected = 0, Samples = 0, Errors = 0;
  std::vector<std::string> Excluded{};  // "excluded", omitted
  int64_t Missing = 0;
  double Coverage = 0;
  std::map<std::string, ClassReport> Classes{};
  std::vector<DayOutput> Days{};                // "days", omitted
  int64_t Consumers = 0;                        // "consumers", omitted
  int64_t TrialConsumers = 0;                   // "trial_consumers", omitted
  std::optional<Stat> ConsumersPerDay{};        // "consumers_per_day", omitted when absent
  std::string UsageUnavailable{};               // "usage_unavailable", omitted

  // Adds the daily output of the usage lines from `start` up to `end`.
  base::Result<void> addUsage(std::istream& usage, base::Time start, base::Time end);
  std::string Markdown() const;
  nlohmann::ordered_json ToJSON() const;
};

// The longest line either file may hold.
inline constexpr size_t kMaxReportLine = size_t(16) << 20;

// The samples of DIR/presence-MONTH.jsonl that have a time, sorted by it (equal times in
// file order).
base::Result<std::vector<presenceLine>> readPresence(const std::string& dir, const std::string& month);

// The report of `month` (YYYY-MM) over `samples`, taken every `interval` (above 0), with
// the samples at the times of `exclude` set aside; `usage` is the daily usage file or null.
base::Result<MonthlyReport> monthlyReport(const std::string& month, const std::vector<presenceLine>& samples,
                                          base::Duration interval, const std::vector<base::Time>& exclude,
                                          std::istream* usage);

}  // namespace garnock
