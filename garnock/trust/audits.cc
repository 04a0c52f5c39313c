// Spot-check audits: gateways report how closely a node's answers matched an owned
// reference node's. Results are judged in windows; one failing window makes the node a
// suspect, a second in a row quarantines it (out of service, earnings frozen, deposit
// held) until an operator confirms the fraud or lifts the quarantine through the trust
// route.
#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/http/request.h"
#include "base/json_write.h"
#include "base/log.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"
#include "pki/identity.h"

namespace garnock {
namespace {

using base::json::Put;
using base::json::PutUnlessEmpty;
using nlohmann::ordered_json;

constexpr int64_t kAuditBodyLimit = 4096;

// Kind picks which number is judged: Delta for "likelihood", Similarity otherwise. The other one
// is ignored.
struct auditReport {
  std::string Node{};
  std::string Reference{};
  std::string Model{};
  double Similarity = 0;
  std::string RequestID{};
  std::string Kind{};
  double Delta = 0;
  void ReadJSON(const base::json::Reader& r) {
    r.get("node", Node);
    r.get("reference", Reference);
    r.get("model", Model);
    r.get("similarity", Similarity);
    r.get("request_id", RequestID);
    r.get("kind", Kind);
    r.get("delta", Delta);
  }
};

// One node's line in the summary. Samples and Mean cover similarity checks and the Likelihood pair
// covers the other kind. Both describe the window being filled, except that a quarantined node
// shows its evidence for the kind that condemned it.
struct auditRow {
  std::string Node{};
  std::string Name{};
  std::string Trust{};
  std::string Owner{};
  int64_t Samples = 0;
  bool Suspect = false;
  double Mean = 0;
  int64_t LikelihoodSamples = 0;
  double LikelihoodMean = 0;
  std::optional<quarantine> Quarantined{};
  int64_t Clean = 0;
  double CheckRate = 0;

  ordered_json ToJSON() const {
    ordered_json o = ordered_json::object();
    Put(o, "node", Node);
    Put(o, "name", Name);
    Put(o, "trust", Trust);
    PutUnlessEmpty(o, "owner", Owner);
    Put(o, "samples", Samples);
    PutUnlessEmpty(o, "suspect", Suspect);
    Put(o, "mean", Mean);
    PutUnlessEmpty(o, "likelihood_samples", LikelihoodSamples);
    PutUnlessEmpty(o, "likelihood_mean", LikelihoodMean);
    if (Quarantined) Put(o, "quarantined", Quarantined->ToJSON());
    Put(o, "clean", Clean);
    Put(o, "check_rate", CheckRate);
    return o;
  }
};

// Works for both kinds, since recordAudit stores a likelihood delta in the Similarity field too.
// An empty list gives 0 rather than dividing by zero.
double meanOf(const std::vector<auditResult>& results) {
  if (results.empty()) return 0;
  double sum = 0;
  for (const auditResult& r : results) sum += r.Similarity;
  return sum / double(results.size());
}

}  // namespace

// Share of a node's answers to check: 0 for owned nodes, the New rate while a node is suspect in
// either kind or has fewer than SettledAfter clean checks, and the Settled rate after that. The
// caller must hold mu.
double Controller::checkRateLocked(const std::string& node) const {
  if (auto t = trust.find(node); t != trust.end() && t->second == "owned") return 0;
  const bool suspect = suspects.count(node + "|similarity") || suspects.count(node + "|likelihood");
  auto c = clean.find(node);
  const int64_t cleanChecks = c == clean.end() ? 0 : c->second;
  return suspect || cleanChecks < CheckRates.SettledAfter ? CheckRates.New : CheckRates.Settled;
}

// Adds one report to the node's window for that kind and, once the window is full, judges its
// mean. A pass adds to the clean count and lifts suspicion; a first failure stores the window as
// suspicion; a second failure of the same kind quarantines the node. Each accepted report is
// answered 204, whatever the verdict, so the gateway does not learn it here.
void Controller::recordAudit(base::http::ResponseWriter& w, base::http::Request& r) {
  auditReport rep;
  auto body = r.ReadBody(kAuditBodyLimit);
  if (refusedTooLarge(w, body)) return;
  if (!body || !base::json::Decode(*body, rep)) return base::http::WriteError(w, "bad report", 400);
  // An unknown kind falls to "similarity" here and is refused below because it differs from
  // rep.Kind. Only an empty kind really defaults.
  const std::string kind = rep.Kind == "likelihood" ? "likelihood" : "similarity";
  const double value = kind == "likelihood" ? rep.Delta : rep.Similarity;
  const double mark = kind == "likelihood" ? LikelihoodThreshold : AuditThreshold;
  // Written as what is allowed, so a NaN fails both comparisons and is refused before it can spoil
  // a mean.
  const bool inRange = kind == "likelihood" ? value >= -50 && value <= 50 : value >= 0 && value <= 1;
  if (!inRange || (!rep.Kind.empty() && rep.Kind != kind)) return base::http::WriteError(w, "bad report", 400);

  std::lock_guard lock(mu);
  if (auto t = trust.find(rep.Reference); t == trust.end() || t->second != "owned") {
    return base::http::WriteError(w, "reference is not an owned node", 400);
  }
  if (!nodes.count(rep.Node) || rep.Node == rep.Reference) return base::http::WriteError(w, "unknown node", 400);

  const std::string key = rep.Node + "|" + kind;
  // Creates the window if there is none, which is why all refusals come before it. The two kinds
  // have separate keys and so never mix in one mean.
  auto& window = audits[key];
  window.push_back({.Similarity = value, .Kind = kind, .RequestID = rep.RequestID, .At = Now()});
  // A setting of zero or less counts as 1, so every single report is then judged.
  const size_t size = size_t(std::max<int64_t>(AuditWindow, 1));
  // Keeps the newest entries. This matters for a quarantined node, whose window is never judged
  // and so slides, and after AuditWindow has been lowered.
  if (window.size() > size) window.erase(window.begin(), window.end() - ptrdiff_t(size));
  const double mean = meanOf(window);
  base::log::Info("spot check", {{"node", rep.Node},
                                 {"model", rep.Model},
                                 {"kind", kind},
                                 {"value", fmt::format("{:.2f}", value)},
                                 {"window_mean", fmt::format("{:.2f}", mean)},
                                 {"samples", int64_t(window.size())}});
  if (quarantined.count(rep.Node) || window.size() < size) {
    w.WriteHeader(204);
    return;
  }

  // Taken out before the erase, which destroys what window refers to. The next window starts
  // empty, so no report is judged twice: with a size of 20, reports 1 to 20 form one window and 21
  // to 40 the next.
  std::vector<auditResult> judged = std::move(window);
  audits.erase(key);
  auto saveOrLog = [&] {
    if (auto saved = saveLocked(); !saved) base::log::Error("saving controller state failed", {{"err", saved.error()}});
  };
  const std::string shownMean = fmt::format("{:.2f}", mean);
  // A mean exactly on the mark passes.
  if (mean >= mark) {
    // Both kinds add to one count per node, and a failing window of either kind resets it.
    clean[rep.Node] += int64_t(judged.size());
    saveOrLog();
    if (suspects.erase(key) > 0) {
      base::log::Info("suspicion cleared by a passing window",
                      {{"node", rep.Node}, {"kind", kind}, {"window_mean", shownMean}});
    }
    w.WriteHeader(204);
    return;
  }
  clean.erase(rep.Node);
  // Suspicion is kept per kind, so one failing similarity window and one failing likelihood window
  // make two suspicions, not a quarantine.
  auto suspicion = suspects.find(key);
  if (suspicion == suspects.end()) {
    suspects[key] = std::move(judged);
    base::log::Warn("node suspected; confirming with a fresh window",
                    {{"node", rep.Node}, {"kind", kind}, {"window_mean", shownMean}});
    w.WriteHeader(204);
    return;
  }
  // Moved out before the erase invalidates the iterator. The suspicion is used up, and its window
  // becomes the older half of the evidence.
  std::vector<auditResult> evidence = std::move(suspicion->second);
  suspects.erase(suspicion);
  evidence.insert(evidence.end(), judged.begin(), judged.end());
  // Must be built before evidence is moved into the record. The mean here spans both windows, not
  // just the last.
  const std::string reason = fmt::format("spot checks ({}): two windows in a row below {:.2f}, mean {:.2f} over {} checks",
                                         kind, mark, meanOf(evidence), evidence.size());
  // At also fixes how far back confirmLocked looks for earnings to penalise.
  quarantined[rep.Node] = {.Reason = reason, .At = Now(), .Evidence = std::move(evidence)};
  base::log::Warn("node quarantined", {{"node", rep.Node}, {"reason", reason}});
  releaseLocked(rep.Node, "quarantined: " + reason);
  saveOrLog();
  w.WriteHeader(204);
}

// Copies what it needs under the lock, then sorts and writes without it, so a slow reader does not
// hold up the controller.
void Controller::auditSummary(base::http::ResponseWriter& w, base::http::Request&) {
  std::vector<auditRow> rows;
  {
    std::lock_guard lock(mu);
    for (const auto& [node, d] : nodes) {
      auditRow row{.Node = node, .Name = d.Node, .CheckRate = checkRateLocked(node)};
      if (auto t = trust.find(node); t != trust.end()) row.Trust = t->second;
      if (auto o = owners.find(node); o != owners.end()) row.Owner = o->second;
      row.Suspect = suspects.count(node + "|similarity") || suspects.count(node + "|likelihood");
      if (auto a = audits.find(node + "|similarity"); a != audits.end()) {
        row.Samples = int64_t(a->second.size());
        row.Mean = meanOf(a->second);
      }
      if (auto a = audits.find(node + "|likelihood"); a != audits.end()) {
        row.LikelihoodSamples = int64_t(a->second.size());
        row.LikelihoodMean = meanOf(a->second);
      }
      if (auto q = quarantined.find(node); q != quarantined.end()) {
        row.Quarantined = q->second;
        const auto& ev = q->second.Evidence;
        // The evidence, not the window collected since, is what the operator reviews.
        if (!ev.empty() && ev.front().Kind == "likelihood") {
          row.LikelihoodSamples = int64_t(ev.size());
          row.LikelihoodMean = meanOf(ev);
        } else {
          row.Samples = int64_t(ev.size());
          row.Mean = meanOf(ev);
        }
      }
      if (auto c = clean.find(node); c != clean.end()) row.Clean = c->second;
      rows.push_back(std::move(row));
    }
  }
  // Quarantined nodes come first, then those with similarity samples, then the rest; a node with
  // only likelihood samples falls in the last group. Within a group the lowest similarity mean
  // leads, so 0.40 comes before 0.90, and ties keep the order of nodes.
  auto group = [](const auditRow& r) { return r.Quarantined ? 0 : r.Samples > 0 ? 1 : 2; };
  std::stable_sort(rows.begin(), rows.end(), [&](const auditRow& a, const auditRow& b) {
    if (group(a) != group(b)) return group(a) < group(b);
    return a.Mean < b.Mean;
  });
  // No registered node answers null, as an empty list of rows always has.
  ordered_json out = rows.empty() ? ordered_json(nullptr) : ordered_json::array();
  for (const auditRow& row : rows) out.push_back(row.ToJSON());
  writeJSONResp(w, out);
}

// Returns false only when the node is not quarantined. Confirming again updates who and when, but
// Slashed keeps the penalty from being taken twice. The caller must hold mu.
bool Controller::confirmLocked(const std::string& node, const std::string& by, base::Time t) {
  auto q = quarantined.find(node);
  if (q == quarantined.end()) return false;
  quarantine& rec = q->second;
  rec.Confirmed = true;
  rec.ConfirmedBy = by;
  rec.ConfirmedAt = t;
  if (rec.Slashed) return true;
  rec.Slashed = true;
  auto o = owners.find(node);
  if (o == owners.end()) return true;
  // Reaches one day past the earning hold, or eight days when no hold is set. With a seven-day
  // hold, a quarantine on the 20th counts credits from the 12th on. It is measured from the
  // quarantine, so a late confirmation does not let early days drop out.
  const base::Duration back = EarnHold > base::Duration{} ? EarnHold + base::kHour * 24 : base::kHour * 24 * 8;
  const std::string from = dayOf(rec.At - back);
  double sum = 0;
  if (auto days = nodeDays.find(node); days != nodeDays.end()) {
    for (const NodeDay& d : days->second) {
      // Days are compared as text. There is no upper bound, so credits booked after the quarantine
      // began count as well.
      if (d.Day >= from) sum += d.Credits;
    }
  }
  const std::string owner = o->second;
  slashLocked(accountLocked(owner), node, t, sum);
  return true;
}

void Controller::confirmFraud(base::http::ResponseWriter& w, base::http::Request& r) {
  const std::string node = r.PathValue("id");
  auto peer = pki::PeerFromState(r.tls());
  const std::string by = peer ? peer->ID : "";
  std::lock_guard lock(mu);
  // Journal lines written by the penalty are held back until the state is saved, so the hold must
  // start before confirmLocked runs.
  holdJournalLocked();
  if (!confirmLocked(node, by, Now())) {
    // This path never reaches saveHeldLocked, so it has to end the hold itself.
    jheld = nullptr;
    return base::http::WriteError(w, "node is not quarantined", 404);
  }
  saveHeldLocked();
  base::log::Warn("fraud confirmed by operator",
                  {{"node", node}, {"by", by}, {"evidence", int64_t(quarantined[node].Evidence.size())}});
  w.WriteHeader(204);
}

}  // namespace garnock
