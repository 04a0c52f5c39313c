// Organisations: an account's membership of an institution over time, kept as spans, and
// the per-organisation daily report of what its members' nodes served and how well their
// requests matched the receipt ledger.
//
//   POST /v1/orgs {"account":"alice","org":"uni","note":"agreement 12"}
//   GET  /v1/usage/orgs?from=2025-12-01&to=2025-12-07&org=uni
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace garnock {

// Usage served by one organisation's nodes on one day, for one model at one level.
struct OrgDayRow {
  std::string Day{}, Org{}, Model{};
  std::string Level{};  // "level", omitted
  int64_t Requests = 0, In = 0, Out = 0, Images = 0;
  double VideoS = 0, AudioS = 0, Charged = 0, Prepaid = 0;
  int64_t Nodes = 0, SelfRequests = 0, SelfOut = 0, TrialRequests = 0, TrialOut = 0;

  nlohmann::ordered_json ToJSON() const;
};

// Receipt matching of one organisation's nodes on one day.
struct OrgRecon {
  std::string Day{}, Org{};
  int64_t Requests = 0, Verified = 0, Disputed = 0, Unmatched = 0, LedgerOnly = 0, Union = 0;
  double MatchRate = 0;
  bool Pass = false;

  nlohmann::ordered_json ToJSON() const;
};

struct OrgReport {
  std::string From{}, To{};
  std::string Org{};  // "org", omitted
  std::vector<OrgDayRow> Rows{};
  int64_t Unattributed = 0;
  std::vector<OrgRecon> Recon{};

  nlohmann::ordered_json ToJSON() const;
};

// The match rate an organisation's day must reach.
inline constexpr double kOrgPassRate = 0.99;

}  // namespace garnock
