// The per-organisation daily usage report: what each organisation's nodes served, as the
// daily file attributed it at each charge, and how well they matched the receipt ledger.
#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/json_write.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"
#include "garnock/ledger/days.h"
#include "garnock/ledger/orgs.h"
#include "garnock/ledger/recon_log.h"
#include "garnock/ledger/usage_daily.h"

namespace garnock {
namespace {

using base::json::Put;
using base::json::PutUnlessEmpty;
using nlohmann::ordered_json;

constexpr const char* kOrgReportNote =
    "Attribution is as of each charge. Spot-check replays are not charged and are not here; failed requests are not "
    "charged either.";

// Days are fixed-width YYYY-MM-DD text, which sorts as the dates do, so plain string comparison is
// enough. Both ends are included.
bool within(const std::string& day, const std::string& from, const std::string& to) { return day >= from && day <= to; }

}  // namespace

ordered_json OrgDayRow::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "day", Day);
  Put(o, "org", Org);
  Put(o, "model", Model);
  PutUnlessEmpty(o, "level", Level);
  Put(o, "requests", Requests);
  Put(o, "in", In);
  Put(o, "out", Out);
  Put(o, "images", Images);
  Put(o, "video_s", VideoS);
  Put(o, "audio_s", AudioS);
  Put(o, "charged", Charged);
  Put(o, "prepaid", Prepaid);
  Put(o, "nodes", Nodes);
  Put(o, "self_requests", SelfRequests);
  Put(o, "self_out", SelfOut);
  Put(o, "trial_requests", TrialRequests);
  Put(o, "trial_out", TrialOut);
  return o;
}

ordered_json OrgRecon::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "day", Day);
  Put(o, "org", Org);
  Put(o, "requests", Requests);
  Put(o, "verified", Verified);
  Put(o, "disputed", Disputed);
  Put(o, "unmatched", Unmatched);
  Put(o, "ledger_only", LedgerOnly);
  Put(o, "union", Union);
  Put(o, "match_rate", MatchRate);
  Put(o, "pass", Pass);
  return o;
}

ordered_json OrgReport::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "from", From);
  Put(o, "to", To);
  PutUnlessEmpty(o, "org", Org);
  Put(o, "rows", Rows);
  Put(o, "unattributed", Unattributed);
  Put(o, "recon", Recon);
  Put(o, "note", kOrgReportNote);
  return o;
}

// Makes one pass over the daily file for the rows and one over the receipt matches for the rates,
// then fills in what needs complete sums. An empty `org` means no filter. The handler calls it
// with `mu` held.
base::Result<OrgReport> Controller::orgReport(const std::string& from, const std::string& to, const std::string& org) {
  auto first = parseDay(from);
  if (!first) return base::Error("from must be YYYY-MM-DD");
  auto last = parseDay(to);
  if (!last) return base::Error("to must be YYYY-MM-DD");
  // Both ends count, so from = to is one day. 2024-01-01 to 2024-04-01 is 31 + 29 + 31 + 1 = 92
  // days and still passes.
  if (*last < *first || daysInclusive(*first, *last) > kMaxReportDays) {
    return base::Errorf("from..to must be 1 to {} days", kMaxReportDays);
  }

  OrgReport rep{.From = from, .To = to, .Org = org};
  // A node serves many requests in a day, so its IDs are gathered in a set and counted once at the
  // end.
  struct rowSums {
    OrgDayRow row;
    std::set<std::string> nodes;
  };
  // The sorted key also sets the order of the answer: day, organisation, model, level.
  std::map<std::tuple<std::string, std::string, std::string, std::string>, rowSums> rows;
  auto readLines = readDaily([&](const DailyLine& l) {
    if (!within(l.Day, from, to)) return;
    // A charge whose node had no organisation at the time makes no row. It is counted only in an
    // unfiltered report, so a filtered one shows 0.
    if (l.NodeOrg.empty()) {
      if (org.empty()) rep.Unattributed++;
      return;
    }
    if (!org.empty() && l.NodeOrg != org) return;
    // Only the first line of a key fills in the names; later lines find the row and add to it.
    auto [it, made] = rows.try_emplace({l.Day, l.NodeOrg, l.Model, l.Level});
    OrgDayRow& row = it->second.row;
    if (made) {
      row.Day = l.Day;
      row.Org = l.NodeOrg;
      row.Model = l.Model;
      row.Level = l.Level;
    }
    row.Requests++;
    row.In += l.In;
    row.Out += l.Out;
    row.Images += l.Images;
    row.VideoS += l.VideoS;
    row.AudioS += l.AudioS;
    // Rounding after each addition keeps binary fraction errors from building up over many
    // charges.
    row.Charged = round6(row.Charged + l.Charged);
    row.Prepaid = round6(row.Prepaid + l.Prepaid);
    if (!l.Node.empty()) it->second.nodes.insert(l.Node);
    // Self use and trials are subsets of the totals above, and one line may count in both.
    if (l.SelfUse) {
      row.SelfRequests++;
      row.SelfOut += l.Out;
    }
    if (l.Tenant.starts_with("try-")) {
      row.TrialRequests++;
      row.TrialOut += l.Out;
    }
  });
  if (!readLines) return readLines.error();

  std::map<std::pair<std::string, std::string>, OrgRecon> recon;
  auto readMatches = readRecon([&](const ReconLine& l) {
    if (!within(l.Day, from, to) || l.Org.empty() || (!org.empty() && l.Org != org)) return;
    // A day can have several lines for one organisation, settled and ledger-only ones alike; they
    // add up in one entry that starts at zero.
    OrgRecon& e = recon[{l.Day, l.Org}];
    e.Day = l.Day;
    e.Org = l.Org;
    e.Requests += l.Requests;
    e.Verified += l.Verified;
    e.Disputed += l.Disputed;
    e.Unmatched += l.Unmatched;
    e.LedgerOnly += l.LedgerOnly;
  });
  if (!readMatches) return readMatches.error();

  for (auto& [key, sums] : rows) {
    sums.row.Nodes = int64_t(sums.nodes.size());
    rep.Rows.push_back(std::move(sums.row));
  }
  for (auto& [key, e] : recon) {
    // The union is the node's requests plus those only the ledger knows, so 999 requests with 989
    // verified and 1 ledger-only give 989 / 1000 = 0.989.
    e.Union = e.Requests + e.LedgerOnly;
    // With nothing to match, the rate stays 0 and the day does not pass.
    if (e.Union > 0) {
      // The pass mark is compared with the rate already rounded to four places: 98996 of 100000
      // becomes 0.99 and passes.
      e.MatchRate = std::round(double(e.Verified) / double(e.Union) * 10000) / 10000;
      e.Pass = e.MatchRate >= kOrgPassRate;
    }
    rep.Recon.push_back(e);
  }
  return rep;
}

void Controller::orgUsage(base::http::ResponseWriter& w, base::http::Request& r) {
  std::string from, to;
  // A malformed `from` gets through here and is refused by orgReport, which names it.
  if (!reportWindow(r.query().Get("from"), r.query().Get("to"), dayOf(Now()), from, to)) {
    return base::http::WriteError(w, "to must be YYYY-MM-DD", 400);
  }
  std::string answer, refusal;
  {
    // The answer is encoded under the lock but written after it is released, so a slow client does
    // not hold up the controller.
    std::lock_guard lock(mu);
    auto rep = orgReport(from, to, r.query().Get("org"));
    if (rep) {
      answer = encodeJSONResp(rep->ToJSON());
    } else {
      refusal = rep.error().message();
    }
  }
  if (!refusal.empty()) return base::http::WriteError(w, refusal, 400);
  writeEncodedJSON(w, answer);
}

}  // namespace garnock
