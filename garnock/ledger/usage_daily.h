// The daily usage journal: one line per usage record taken into account (charged, own use
// or prepaid), appended beside the state file, and the operators' day-by-day report that
// sums it and checks it against the account journal.
//
//   GET /v1/usage/daily?from=2025-12-01&to=2025-12-07&tenant=alice
//   {"from":"2025-12-01","to":"2025-12-07","tenant":"alice","rows":[...],"checks":[...],"reconciled":true}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/time.h"

namespace garnock {

struct Usage;

struct DailyLine {
  std::string Day{};             // "day": UTC date of the charge
  base::Time At{};               // "at"
  std::string Tenant{};          // "tenant": after merges
  std::string Model{};           // "model"
  std::string Request{};         // "request"
  std::string Node{};            // "node", omitted
  int64_t In = 0;                // "in", omitted
  int64_t Out = 0;               // "out", omitted
  int64_t Images = 0;            // "images", omitted
  double VideoS = 0;             // "video_s", omitted
  double AudioS = 0;             // "audio_s", omitted
  std::optional<int64_t> Cached{};  // "cached", omitted when absent; a present 0 is written
  std::string Level{};           // "level", omitted
  double Charged = 0;            // "charged", omitted
  double Prepaid = 0;            // "prepaid", omitted
  std::string NodeOrg{};         // "node_org", omitted
  std::string TenantOrg{};       // "tenant_org", omitted
  bool SelfUse = false;          // "self_use", omitted

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const DailyLine&, const DailyLine&) = default;
};

// The line of one usage record at `at`, without its level and organisations. A cached
// count is kept only when it lies between 0 and the input tokens.
DailyLine dailyLineOf(base::Time at, double charged, double prepaid, const Usage& u);

// Sums of one day, tenant and model; every key written.
struct DailyRow {
  std::string Day{}, Tenant{}, Model{};
  int64_t Requests = 0, In = 0, Out = 0, Images = 0;
  double VideoS = 0, AudioS = 0;
  int64_t Cached = 0, CachedKnown = 0;
  double Charged = 0, Prepaid = 0;

  nlohmann::ordered_json ToJSON() const;
};

// What the daily file and the account journal say was charged on one day.
struct DayCheck {
  std::string Day{};
  double DailyCharged = 0, JournalCharged = 0, Diff = 0;

  nlohmann::ordered_json ToJSON() const;
};

struct DailyReport {
  std::string From{}, To{};
  std::string Tenant{};  // "tenant", omitted
  std::vector<DailyRow> Rows{};
  std::vector<DayCheck> Checks{};
  bool Reconciled = true;
  std::vector<std::string> Mismatches{};  // "mismatches", omitted

  nlohmann::ordered_json ToJSON() const;
};

// The most days one report spans, so its rows stay bounded by days x tenants x models.
inline constexpr int64_t kMaxReportDays = 92;

}  // namespace garnock
