// Per-tenant limits, each tenant's tokens of the UTC day, and the meeting point where the
// gateway's instances swap their counts of the current minute. The gateway enforces the
// limits; the controller only keeps the numbers.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/http/request.h"
#include "base/log.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"
#include "garnock/controller/join_tokens.h"
#include "garnock/ledger/undo_log.h"
#include "pki/identity.h"

namespace garnock {
namespace {

using nlohmann::ordered_json;

constexpr int64_t kLimitsBodyLimit = 4096;
// 4 MiB, which leaves just under 42 bytes a tenant for a report of kMaxMinuteTenants.
constexpr int64_t kMinuteBodyLimit = 4 << 20;
constexpr size_t kMaxMinuteTenants = 100000;
// Without TLS an instance is whatever its header says, so their number needs a bound.
constexpr size_t kMaxInstances = 1024;

// What one instance counted. Each tenant's entry carries a minute of its own, which may differ
// from the report's; such entries are read here and dropped by exchangeMinute.
struct minuteReport {
  int64_t Minute = 0;
  std::map<std::string, minuteUse> Tenants{};
};

bool readUse(const base::json::Reader& r, minuteUse& u) {
  if (!r.isObject()) return false;
  r.get("minute", u.Minute);
  r.get("req", u.Req);
  r.get("tok", u.Tok);
  return true;
}

// A report without "tenants" is valid and empty, so an idle instance can still ask for the others'
// counts. One entry that is not an object refuses the whole report.
bool readReport(const base::json::Reader& r, minuteReport& out) {
  if (!r.isObject()) return false;
  r.get("minute", out.Minute);
  base::json::Reader t = r.member("tenants");
  if (!t.present()) return true;
  if (!t.isObject()) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    base::json::Reader v = t.memberAt(i);
    minuteUse u;
    if (!readUse(v, u)) return false;
    out.Tenants[std::string(v.name())] = u;
  }
  return true;
}

// Starts from an object, so that no tenants are written as {} and not as null.
ordered_json useJSON(const std::map<std::string, minuteUse>& m) {
  ordered_json o = ordered_json::object();
  for (const auto& [tenant, u] : m) o[tenant] = {{"minute", u.Minute}, {"req", u.Req}, {"tok", u.Tok}};
  return o;
}

// The shape base::json::Decode needs. A report of the wrong form is marked both in the reader and
// in ok, and exchangeMinute looks at both.
struct reportBody {
  minuteReport report;
  bool ok = true;
  void ReadJSON(const base::json::Reader& r) {
    ok = readReport(r, report);
    if (!ok) r.fail("not a minute report");
  }
};

}  // namespace

// The UTC date as text, used as a key that is only compared for equality. Day 20428 since 1970,
// for instance, is "2025-12-06".
std::string dayOf(base::Time t) {
  // Called for every record of a usage batch, under mu: the day's name is made once a day.
  thread_local int64_t cachedDay = -1;
  // Each thread has its own pair, so the cache needs no lock of its own.
  thread_local std::string cachedName;
  // Times before 1970 get -1 and bypass the cache: division rounds toward zero, so one second
  // before 1970 would otherwise land in day 0 and share its name.
  const int64_t dayNumber = t.UnixSeconds() >= 0 ? t.UnixSeconds() / 86400 : -1;
  if (dayNumber >= 0 && dayNumber == cachedDay) return cachedName;
  const base::Time::Civil c = t.UTC();
  std::string name = fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
  if (dayNumber >= 0) {
    cachedDay = dayNumber;
    cachedName = name;
  }
  return name;
}

// Needs mu held. Counts below one return before anything is touched, so they neither create an
// entry nor restart a day.
void Controller::addTokensLocked(const std::string& tenant, int64_t tokens, base::Time t) {
  if (tokens < 1) return;
  // Has to come before tokDay[tenant] below, which creates a missing entry; the undo log must see
  // the state from before the batch.
  if (batchUndo != nullptr) batchUndo->keep(tokDay, tenant);
  const std::string day = dayOf(t);
  dayTokens& d = tokDay[tenant];
  // A tenant has one entry, for one day. A record with another day starts it from zero: 15 tokens
  // today and then 3 tomorrow leave 3.
  if (d.Day != day) d = dayTokens{.Day = day, .Tokens = 0};
  d.Tokens += tokens;
}

// Entries of other days stay in the map until their tenant uses tokens again, so they are filtered
// out here.
std::map<std::string, int64_t> Controller::tokensTodayLocked(base::Time t) const {
  const std::string day = dayOf(t);
  std::map<std::string, int64_t> out;
  for (const auto& [tenant, d] : tokDay) {
    if (d.Day == day) out[tenant] = d.Tokens;
  }
  return out;
}

// Replaces all three limits at once: a number left out of the body becomes 0, which for tpm and
// tpd means the default.
void Controller::setLimits(base::http::ResponseWriter& w, base::http::Request& r) {
  const std::string tenant = r.PathValue("tenant");
  TenantLimits req;
  auto body = r.ReadBody(kLimitsBodyLimit);
  if (refusedTooLarge(w, body)) return;
  if (!body || !base::json::Decode(*body, req) || !validAccountName(tenant) || req.RPM < 0 ||
      req.RPM > 1000000 || req.TPM < 0 || req.TPM > 1000000000000 || req.TPD < 0 || req.TPD > 10000000000000) {
    return base::http::WriteError(w, "need rpm, tpm, tpd >= 0 for a tenant", 400);
  }
  auto peer = pki::PeerFromState(r.tls());
  TenantLimits eff;
  {
    std::lock_guard lock(mu);
    // All zeros means no limits of its own, so the entry goes and the tenant drops out of the
    // list.
    if (req == TenantLimits{}) {
      limits.erase(tenant);
    } else {
      limits[tenant] = req;
    }
    if (auto saved = saveLocked(); !saved) {
      base::log::Error("saving controller state failed", {{"err", saved.error()}});
      return base::http::WriteError(w, "could not persist", 500);
    }
    // The answer shows the limits in effect while the map keeps the zeros, so a later change of
    // the defaults still reaches this tenant. With a default TPD of 1000, {"rpm":30} is answered
    // with rpm 30 and tpd 1000.
    eff = TenantLimits{.RPM = req.RPM,
                       .TPM = req.TPM > 0 ? req.TPM : DefaultLimits.TPM,
                       .TPD = req.TPD > 0 ? req.TPD : DefaultLimits.TPD};
  }
  base::log::Info("tenant limits set", {{"tenant", tenant},
                                        {"limits", base::json::Canonical(req.ToJSON())},
                                        {"by", peer ? peer->ID : ""}});
  writeJSONResp(w, eff.ToJSON());
}

void Controller::listLimits(base::http::ResponseWriter& w, base::http::Request&) {
  std::string answer;
  {
    std::lock_guard lock(mu);
    ordered_json tenants = ordered_json::object();
    for (const auto& [tenant, l] : limits) tenants[tenant] = l.ToJSON();
    ordered_json today = ordered_json::object();
    for (const auto& [tenant, n] : tokensTodayLocked(Now())) today[tenant] = n;
    // Encoded under the lock and sent after it, so a slow client does not hold up mu.
    answer = encodeJSONResp(
        ordered_json{{"defaults", DefaultLimits.ToJSON()}, {"tenants", tenants}, {"tokens_today", today}});
  }
  writeEncodedJSON(w, answer);
}

// Stores the caller's counts for its minute and answers with the sum of what the other instances
// reported for that same minute. gwUse and gwMinute hold the same instances and must change
// together.
void Controller::exchangeMinute(base::http::ResponseWriter& w, base::http::Request& r) {
  reportBody in;
  auto body = r.ReadBody(kMinuteBodyLimit);
  if (refusedTooLarge(w, body)) return;
  if (!body || !base::json::Decode(*body, in) || !in.ok || in.report.Tenants.size() > kMaxMinuteTenants) {
    return base::http::WriteError(w, "bad request", 400);
  }
  const minuteReport& rep = in.report;
  auto peer = pki::PeerFromState(r.tls());
  // The certificate's ID wins; the header counts only when there is no peer.
  const std::string instance = peer ? peer->ID : r.header().Get("X-Gateway-Instance");
  std::string answer;
  {
    std::lock_guard lock(mu);
    // Only a newcomer can push another out; a known instance overwrites its own entry.
    if (!gwUse.count(instance) && gwUse.size() >= kMaxInstances) {
      // The instance that has been quiet longest makes room.
      auto oldest = gwMinute.begin();
      // Quiet is judged by the minute each instance last reported, not by the clock.
      for (auto it = gwMinute.begin(); it != gwMinute.end(); ++it) {
        if (it->second < oldest->second) oldest = it;
      }
      if (oldest != gwMinute.end()) {
        // gwUse goes first, because erasing from gwMinute ends the life of oldest and its key.
        gwUse.erase(oldest->first);
        gwMinute.erase(oldest);
      }
    }
    std::map<std::string, minuteUse>& mine = gwUse[instance];
    // Reports are running totals, not increments: 2 requests followed by 3 in the same minute are
    // 3, not 5.
    mine.clear();
    for (const auto& [tenant, u] : rep.Tenants) {
      if (u.Minute == rep.Minute && (u.Req > 0 || u.Tok > 0)) mine[tenant] = u;
    }
    gwMinute[instance] = rep.Minute;
    std::map<std::string, minuteUse> others;
    for (const auto& [other, use] : gwUse) {
      // The caller knows its own counts; adding them here would make it count them twice.
      if (other == instance) continue;
      for (const auto& [tenant, u] : use) {
        // An instance whose last report was for another minute adds nothing.
        if (u.Minute != rep.Minute) continue;
        minuteUse& sum = others[tenant];
        sum.Minute = rep.Minute;
        sum.Req += u.Req;
        sum.Tok += u.Tok;
      }
    }
    answer = encodeJSONResp(ordered_json{{"others", useJSON(others)}});
  }
  writeEncodedJSON(w, answer);
}

}  // namespace garnock
