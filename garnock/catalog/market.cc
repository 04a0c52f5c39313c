// The hourly per-model statistics behind the market view, and the view itself.
#include "garnock/catalog/market.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/json_write.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"
#include "garnock/ledger/undo_log.h"

namespace garnock {
namespace {

using base::json::Put;
using base::json::PutUnlessEmpty;
using nlohmann::ordered_json;

// A bucket is kept while its age is below 168 hours, so the current hour and the 167 before it
// make up the week.
constexpr int64_t kWeekHours = 168;
constexpr int64_t kCurveMinWeek = 100;
const base::Duration kTurnedAwayRecent = base::kSecond * 1800;

}  // namespace

ordered_json MarketNeed::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "vram_gib", VRAMGiB);
  PutUnlessEmpty(o, "gpus", GPUs);
  PutUnlessEmpty(o, "role", Role);
  PutUnlessEmpty(o, "class", Class);
  PutUnlessEmpty(o, "volunteer_ok", VolunteerOK);
  PutUnlessEmpty(o, "quality", Quality);
  return o;
}

// A thin row still writes its counts, as zeros, so a reader has to look at "thin" before taking a
// zero for no demand.
ordered_json MarketRow::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "model", Model);
  Put(o, "thin", Thin);
  Put(o, "requests_1h", Requests1h);
  Put(o, "requests_24h", Requests24h);
  Put(o, "requests_7d", Requests7d);
  Put(o, "tokens_24h", Tokens24h);
  Put(o, "credits_per_hour_24h", CreditsPerHour24h);
  PutUnlessEmpty(o, "curve", Curve);
  Put(o, "turned_away_recently", TurnedAway);
  Put(o, "replicas", Replicas);
  PutUnlessEmpty(o, "starting", Starting);
  Put(o, "slots", Slots);
  Put(o, "load", Load);
  Put(o, "utilization", Utilization);
  Put(o, "needed_replicas", NeededReplicas);
  Put(o, "marginal_credits_per_hour", MarginalCreditsPerHour);
  o["price"] = Price.ToJSON();
  o["need"] = Need.ToJSON();
  return o;
}

ordered_json Market::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "updated", Updated);
  Put(o, "node_share", NodeShare);
  PutUnlessEmpty(o, "credit_usd", CreditUSD);
  Put(o, "min_count", MinCount);
  ordered_json rows = ordered_json::array();
  for (const MarketRow& r : Models) rows.push_back(r.ToJSON());
  o["models"] = std::move(rows);
  return o;
}

// Adds one charged request to the hour bucket of its model. The caller holds mu. Own use and
// requests without a model name are left out, and a name the catalog doesn't resolve is kept under
// itself.
void Controller::noteModelLocked(base::Time now, double cost, const Usage& u) {
  if (ownUseLocked(u)) return;
  // Demand reports and charges file a name under the same catalog entry.
  const CatalogModel* m = resolveDemandLocked(u.Model);
  const std::string key = m != nullptr ? m->Name : u.Model;
  if (key.empty()) return;
  // Must run before modelHours[key] creates or changes the list, because the undo log has to hold
  // the state that a failed save goes back to.
  if (batchUndo != nullptr) batchUndo->keep(modelHours, key);
  const int64_t hour = now.UnixSeconds() / 3600;
  auto& list = modelHours[key];
  // Old buckets are dropped only when a new hour opens, not on each request. At hour 1000
  // everything up to hour 832 goes, which leaves 833 to 999 plus the new bucket.
  if (list.empty() || list.back().Hour != hour) {
    std::erase_if(list, [&](const hourStat& h) { return h.Hour <= hour - kWeekHours; });
    list.push_back(hourStat{.Hour = hour});
  }
  hourStat& h = list.back();
  h.Requests++;
  h.InTok += u.InputTokens;
  h.OutTok += u.OutputTokens;
  h.Credits = round6(h.Credits + cost);
}

// noteModelLocked trims only the model being charged, so a model whose requests stopped would keep
// its old hours without this pass. Models left with no hours lose their key too.
void Controller::pruneModelHoursLocked(base::Time now) {
  const int64_t hour = now.UnixSeconds() / 3600;
  for (auto it = modelHours.begin(); it != modelHours.end();) {
    auto& list = it->second;
    std::erase_if(list, [&](const hourStat& h) { return h.Hour <= hour - kWeekHours; });
    it = list.empty() ? modelHours.erase(it) : std::next(it);
  }
}

// Builds the view from the hour buckets, the replicas and the reported load. The caller holds mu.
// A share, target load or slot count that isn't set above zero falls back to a default.
Market Controller::marketLocked(base::Time now) const {
  Market out;
  out.Updated = now;
  out.NodeShare = NodeShare > 0 ? NodeShare : 0.7;
  out.MinCount = kMarketMinCount;
  if (Prices) out.CreditUSD = Prices->CreditUSD;
  const double high = Scale.High > 0 ? Scale.High : 0.8;
  const int64_t current = now.UnixSeconds() / 3600;

  for (const CatalogModel& m : Catalog) {
    // Entries pinned to nodes or in a stage get no row, as another node's owner couldn't simply
    // take them up.
    if (!m.Nodes.empty() || !m.Stage.empty()) continue;
    MarketRow row;
    row.Model = m.Name;
    row.Need = {.VRAMGiB = m.VRAMGiB, .GPUs = m.GPUs, .Role = m.RoleName(), .Class = m.Class,
                .VolunteerOK = m.VolunteerOK, .Quality = m.Quality};

    int64_t week = 0, day = 0, hourCount = 0, tokens = 0;
    double credits = 0;
    std::array<int64_t, 24> buckets{};
    if (auto it = modelHours.find(m.Name); it != modelHours.end()) {
      for (const hourStat& h : it->second) {
        const int64_t age = current - h.Hour;
        // Trimming happens only now and then, so the list may still hold expired hours. A negative
        // age appears when the clock has moved back.
        if (age < 0 || age >= kWeekHours) continue;
        week += h.Requests;
        // Hours count from the Unix epoch, so the remainder is the UTC hour of the day: 14:xx
        // lands in bucket 14. Adding 24 keeps the index from going negative.
        buckets[size_t(((h.Hour % 24) + 24) % 24)] += h.Requests;
        if (age < 24) {
          day += h.Requests;
          tokens += h.InTok + h.OutTok;
          credits += h.Credits;
        }
        if (age == 0) hourCount += h.Requests;
      }
    }
    // Below 20 requests a day the week's count, tokens, credits and curve are held back as well,
    // however busy the week was. The current hour has to reach 20 by itself: 25 a day with 5 this
    // hour shows 25 and 0.
    row.Thin = day < kMarketMinCount;
    if (!row.Thin) {
      row.Requests24h = day;
      row.Tokens24h = tokens;
      row.CreditsPerHour24h = round6(credits / 24);
      row.Requests1h = hourCount >= kMarketMinCount ? hourCount : 0;
      row.Requests7d = week;
      if (week >= kCurveMinWeek) {
        // With 120 requests spread evenly the average is 5 and each value 1.00; with all of them
        // in one hour of the day, that hour reads 24.00.
        const double average = double(week) / 24;
        for (int64_t b : buckets) row.Curve.push_back(roundPlaces(double(b) / average, 2));
      }
    }
    if (Prices) row.Price = Prices->of(m.Name);

    auto [reps, starting] = replicasLocked(m.Name, now);
    row.Replicas = int64_t(reps.size());
    row.Starting = starting;
    const int64_t perReplica = m.Parallel > 0 ? m.Parallel : Scale.DefaultSlots;
    row.Slots = row.Replicas * perReplica;
    // A positive slot count from the autoscaler replaces the one worked out from the catalog.
    if (auto v = scaleView.find(m.Name); v != scaleView.end() && v->second.Slots > 0) row.Slots = v->second.Slots;
    row.Load = loadLocked(m.Name, now);
    if (row.Slots > 0) row.Utilization = roundPlaces(row.Load / double(row.Slots), 2);
    if (auto t = rejectAt.find(m.Name); t != rejectAt.end()) row.TurnedAway = now - t->second <= kTurnedAwayRecent;

    // Divides the slots back into a per-replica figure, since the autoscaler's count may differ
    // from the catalog's. The floor of 1 keeps the division below from hitting zero.
    int64_t estimate = row.Slots > 0 && row.Replicas > 0 ? row.Slots / row.Replicas : perReplica;
    estimate = std::max<int64_t>(estimate, 1);
    // Load 10 on replicas of 4 slots at a target of 0.8 gives 10 / 3.2 = 3.125, so 4 replicas.
    if (row.Load > 0) row.NeededReplicas = int64_t(std::ceil(row.Load / (double(estimate) * high)));
    // A recent rejection outweighs the load figure: four replicas that look sufficient still ask
    // for a fifth.
    if (row.TurnedAway && row.NeededReplicas <= row.Replicas) row.NeededReplicas = row.Replicas + 1;
    if (row.Replicas < row.NeededReplicas) {
      // The owner's share is spread over the replicas needed, not those running: 0.7 x 6 credits
      // an hour / 4 = 1.05. A thin row has zero credits here, so it gives nothing away through
      // this figure.
      row.MarginalCreditsPerHour = round6(out.NodeShare * row.CreditsPerHour24h / double(row.NeededReplicas));
    }
    out.Models.push_back(std::move(row));
  }
  // Highest earnings first; the many rows at zero fall into name order, which keeps the answer
  // steady between calls.
  std::stable_sort(out.Models.begin(), out.Models.end(), [](const MarketRow& a, const MarketRow& b) {
    if (a.MarginalCreditsPerHour != b.MarginalCreditsPerHour) return a.MarginalCreditsPerHour > b.MarginalCreditsPerHour;
    return a.Model < b.Model;
  });
  return out;
}

// Encoded under mu and written after it, so a node that reads slowly holds up no charge.
void Controller::market(base::http::ResponseWriter& w, base::http::Request&) {
  std::string answer;
  {
    std::lock_guard lock(mu);
    answer = encodeJSONResp(marketLocked(Now()).ToJSON());
  }
  writeEncodedJSON(w, answer);
}

}  // namespace garnock
