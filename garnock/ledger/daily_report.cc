// The operators' daily usage report: the daily file summed per day, tenant and model,
// and each day's charges checked against the account journal.
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_write.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"
#include "garnock/ledger/days.h"
#include "garnock/ledger/usage_daily.h"

namespace garnock {
namespace {

using base::json::Put;
using base::json::PutUnlessEmpty;
using nlohmann::ordered_json;

// Differences below a millionth are rounding, not a lost charge.
constexpr double kTolerance = 0.000001;

}  // namespace

// "cached" sums only the lines that gave a cached count, and "cached_known" says how many did.
// Lines with 100, none and 50 give 150 from 2 known out of 3 requests, so a missing count is not
// mistaken for zero.
ordered_json DailyRow::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "day", Day);
  Put(o, "tenant", Tenant);
  Put(o, "model", Model);
  Put(o, "requests", Requests);
  Put(o, "in", In);
  Put(o, "out", Out);
  Put(o, "images", Images);
  Put(o, "video_s", VideoS);
  Put(o, "audio_s", AudioS);
  Put(o, "cached", Cached);
  Put(o, "cached_known", CachedKnown);
  Put(o, "charged", Charged);
  Put(o, "prepaid", Prepaid);
  return o;
}

// A positive diff means the daily file holds more charges than the journal; a negative one means
// the reverse.
ordered_json DayCheck::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "day", Day);
  Put(o, "daily_charged", DailyCharged);
  Put(o, "journal_charged", JournalCharged);
  Put(o, "diff", Diff);
  return o;
}

// The tenant and the mismatches are left out when empty, while rows and checks are written even
// for a window without usage.
ordered_json DailyReport::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "from", From);
  Put(o, "to", To);
  PutUnlessEmpty(o, "tenant", Tenant);
  Put(o, "rows", Rows);
  Put(o, "checks", Checks);
  Put(o, "reconciled", Reconciled);
  PutUnlessEmpty(o, "mismatches", Mismatches);
  return o;
}

// The caller holds mu, and both files are read to the end under it. Any refusal about the dates
// comes before the first read.
base::Result<DailyReport> Controller::dailyReport(const std::string& from, const std::string& to,
                                                  const std::string& tenant) {
  auto first = parseDay(from);
  if (!first) return base::Error("from must be YYYY-MM-DD");
  auto last = parseDay(to);
  if (!last) return base::Error("to must be YYYY-MM-DD");
  if (*last < *first) return base::Error("to is before from");
  if (daysInclusive(*first, *last) > kMaxReportDays) return base::Errorf("at most {} days at a time", kMaxReportDays);

  std::map<std::tuple<std::string, std::string, std::string>, DailyRow> rows;
  std::map<std::string, double> daily, journal;
  auto readLines = readDaily([&](const DailyLine& l) {
    // Days compare correctly as plain strings because YYYY-MM-DD sorts by date; both ends of the
    // window are included.
    if (l.Day < from || l.Day > to || (!tenant.empty() && l.Tenant != tenant)) return;
    auto [it, made] = rows.try_emplace({l.Day, l.Tenant, l.Model});
    DailyRow& row = it->second;
    if (made) {
      row.Day = l.Day;
      row.Tenant = l.Tenant;
      row.Model = l.Model;
    }
    row.Requests++;
    row.In += l.In;
    row.Out += l.Out;
    row.Images += l.Images;
    row.VideoS += l.VideoS;
    row.AudioS += l.AudioS;
    if (l.Cached) {
      row.Cached += *l.Cached;
      row.CachedKnown++;
    }
    // Rounded after each addition so that binary fractions do not pile up over many lines and look
    // like a difference.
    row.Charged = round6(row.Charged + l.Charged);
    row.Prepaid = round6(row.Prepaid + l.Prepaid);
    daily[l.Day] = round6(daily[l.Day] + l.Charged);
  });
  if (!readLines) return readLines.error();
  auto readEntries = readJournal([&](const std::string& t, const AccountEntry& e) {
    // The tenant filter has to match the one on the daily lines, or a report for one tenant would
    // be checked against everyone's charges.
    if (e.Kind != "usage" || (!tenant.empty() && t != tenant)) return;
    const std::string day = dayOf(e.At);
    if (day < from || day > to) return;
    // Usage entries carry negative credits, so subtracting turns them into a charge: an entry of
    // -0.0042 adds 0.0042.
    journal[day] = round6(journal[day] - e.Credits);
  });
  if (!readEntries) return readEntries.error();

  DailyReport rep{.From = from, .To = to, .Tenant = tenant};
  // The map's key order leaves the rows sorted by day, then tenant, then model.
  for (auto& [key, row] : rows) rep.Rows.push_back(std::move(row));
  // The union of both sides, so a day found in only one file is still checked, against 0 on the
  // other side.
  std::set<std::string> days;
  for (const auto& [day, v] : daily) days.insert(day);
  for (const auto& [day, v] : journal) days.insert(day);
  for (const std::string& day : days) {
    DayCheck c{.Day = day, .DailyCharged = daily.count(day) ? daily[day] : 0,
               .JournalCharged = journal.count(day) ? journal[day] : 0};
    c.Diff = round6(c.DailyCharged - c.JournalCharged);
    // With 1.5 in the daily file and 1.25 in the journal the diff is 0.25 and the day is listed. A
    // single such day makes the whole report unreconciled.
    if (c.Diff > kTolerance || c.Diff < -kTolerance) rep.Mismatches.push_back(day);
    rep.Checks.push_back(c);
  }
  rep.Reconciled = rep.Mismatches.empty();
  return rep;
}

void Controller::dailyUsage(base::http::ResponseWriter& w, base::http::Request& r) {
  std::string from, to;
  // Fills in from and to, working from today's date; dailyReport then checks both days and the
  // length of the window.
  if (!reportWindow(r.query().Get("from"), r.query().Get("to"), dayOf(Now()), from, to)) {
    return base::http::WriteError(w, "to must be YYYY-MM-DD", 400);
  }
  std::string answer, refusal;
  {
    std::lock_guard lock(mu);
    auto rep = dailyReport(from, to, r.query().Get("tenant"));
    if (rep) {
      answer = encodeJSONResp(rep->ToJSON());
    } else {
      // The message is carried out of the block so that the refusal is sent after mu is released.
      refusal = rep.error().message();
    }
  }
  if (!refusal.empty()) return base::http::WriteError(w, refusal, 400);
  writeEncodedJSON(w, answer);
}

}  // namespace garnock
