// Redundancy toward an availability target: replicas are added in failure domains that
// the model does not use yet until the predicted reachability meets the model's target,
// and the autoscaler is told how many replicas it must keep for that.
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"
#include "garnock/controller/placement.h"
#include "garnock/sched/profiles.h"

namespace garnock {
namespace {

// A node without history is assumed up nine times in ten.
constexpr double kUnknownAvail = 0.9;
// Each pass adds at most this many replicas in all.
constexpr int kMaxAddsPerPass = 64;

// Only models with a target that run whole on one node take part. Placement, the keep counts and
// the view all use this test, so they agree on which models are covered.
bool eligible(const CatalogModel& m) { return m.Target > 0 && m.Split < 2 && m.MaxSplit < 2 && m.Kind.empty(); }

double availOf(const std::map<std::string, double>& avail, const std::string& node) {
  auto a = avail.find(node);
  return a == avail.end() ? kUnknownAvail : a->second;
}

}  // namespace

// Takes the first match in file order. With bounds 10, 100 and 0, 10 nodes get the first scale, 11
// the second and 101 the third. Scales must not be empty, which LoadProfiles ensures.
const ProfileScale& Profiles::Select(int64_t n) const {
  for (const ProfileScale& s : Scales) {
    if (s.MaxNodes == 0 || s.MaxNodes >= n) return s;
  }
  return Scales.back();
}

// Nodes of one owner count as one domain even on different machines; the machine and then the node
// itself are used only when nothing wider is known. The prefixes keep an owner and a machine with
// the same text apart.
std::string Controller::domainLocked(const std::string& node) const {
  if (auto o = owners.find(node); o != owners.end() && !o->second.empty()) return "owner:" + o->second;
  if (auto d = nodes.find(node); d != nodes.end() && !d->second.Machine.empty()) return "machine:" + d->second.Machine;
  return "node:" + node;
}

std::vector<std::string> Controller::hotLocked(const nodeMap& online, const CatalogModel& m) const {
  std::vector<std::string> hot;
  for (const std::string& node : replicasLocked(m.Name, Now()).first) {
    if (online.count(node)) hot.push_back(node);
  }
  return hot;
}

double Controller::predictedLocked(const std::vector<std::string>& list, double site) const {
  if (list.empty()) return 0;
  std::map<std::string, double> allDown;  // domain -> chance that all its nodes are down
  for (const std::string& node : list) {
    auto [g, fresh] = allDown.try_emplace(domainLocked(node), 1.0);
    g->second *= 1 - availOf(avail, node);
  }
  double unreachable = 1;
  for (const auto& [domain, g] : allDown) unreachable *= 1 - (1 - g) * site;
  return 1 - unreachable;
}

// Finds a node for one more replica, first in a domain the model does not use and then in any.
// Returns nothing when neither try places it.
std::optional<std::pair<std::string, Assignment>> Controller::spreadLocked(const std::vector<std::string>& hot,
                                                                           const nodeMap& online,
                                                                           const CatalogModel& m) const {
  const base::Time now = Now();
  nodeIDSet hard;
  // A node holds one assignment, so one that is taken by any model is out.
  for (const auto& [node, a] : assigned) hard.insert(node);
  for (const auto& [node, d] : online) {
    // The cooldown is kept per node and model, so the node stays open to other models.
    auto cd = cooldown.find(node + "|" + m.Name);
    if (cd != cooldown.end() && cd->second > now) hard.insert(node);
  }
  excludeUnclearedLocked(online, hard, m);
  excludeNoRoomLocked(online, hard, m);

  std::set<std::string> used;
  for (const std::string& node : hot) used.insert(domainLocked(node));
  // Starts from the hard exclusions, so preferring new domains can never bring back a forbidden
  // node.
  nodeIDSet soft = hard;
  for (const auto& [node, d] : online) {
    if (used.count(domainLocked(node))) soft.insert(node);
  }

  // A copy, because the catalog entry's own replica count must stay as it is while a single
  // replica is placed.
  CatalogModel one = m;
  one.Replicas = 1;
  auto placed = place(online, soft, one);
  // A used domain still raises the prediction a little, so it is better than no replica.
  if (placed.empty()) placed = place(online, hard, one);
  if (placed.empty()) return std::nullopt;
  return *placed.begin();
}

// Adds replicas greedily, at most one per round: every eligible model below its target proposes a
// node, and the largest gain wins. The next round starts over, since the chosen node is now taken.
// It ends when no proposal gains anything or after 64 rounds.
void Controller::placeRedundantLocked(const nodeMap& online, base::Time now) {
  if (!Redundancy) return;
  const ProfileScale& scale = Redundancy->Select(static_cast<int64_t>(online.size()));
  if (scale.Name != redScale) {
    base::log::Info("redundancy scale", {{"scale", scale.Name},
                                         {"online", static_cast<int64_t>(online.size())},
                                         {"max_hot", scale.Use.MaxHot},
                                         {"big_first", scale.Use.BigFirst},
                                         {"from", redScale}});
    redScale = scale.Name;
  }
  redParams = scale.Use;
  const double site = Redundancy->SiteAvail;

  for (int round = 0; round < kMaxAddsPerPass; round++) {
    std::optional<std::pair<std::string, Assignment>> best;
    double bestGain = 0;
    for (const CatalogModel& m : Catalog) {
      if (!eligible(m)) continue;
      std::vector<std::string> hot = hotLocked(online, m);
      // A model with no online replica is left alone here; this step only adds to models that
      // already run.
      if (hot.empty() || static_cast<int64_t>(hot.size()) >= redParams.MaxHot) continue;
      const double before = predictedLocked(hot, site);
      if (before >= m.Target) continue;
      auto found = spreadLocked(hot, online, m);
      if (!found) continue;
      hot.push_back(found->first);
      double gain = predictedLocked(hot, site) - before;
      // Without BigFirst the gain counts per GiB: 0.09 for 24 GiB is 0.00375 and loses to 0.03 for
      // 4 GiB, which is 0.0075. With BigFirst the first would win.
      if (!redParams.BigFirst && m.VRAMGiB > 0) gain /= m.VRAMGiB;
      if (gain > bestGain) {  // strictly: the first model in catalog order keeps a tie
        bestGain = gain;
        best = std::move(found);
      }
    }
    if (!best) break;
    auto& [node, a] = *best;
    base::log::Info("placed",
                    {{"model", a.Model}, {"node", node}, {"engine", a.Engine}, {"gpu", a.GPU}, {"why", "redundancy"}});
    assigned[node] = std::move(a);
    assignedAt[node] = now;
    // Whatever instance the node reported before belongs to an earlier assignment and must not
    // pass for this replica.
    instances.erase(node);
  }

  // Done after the rounds so that the counts include what this pass changed. A model that is no
  // longer eligible loses its entry, so no old count lingers.
  for (const CatalogModel& m : Catalog) {
    if (eligible(m)) {
      redKeep[m.Name] = keepLocked(hotLocked(online, m), redParams.MaxHot, m);
    } else {
      redKeep.erase(m.Name);
    }
  }
}

int64_t Controller::keepLocked(const std::vector<std::string>& hot, int64_t maxHot, const CatalogModel& m) const {
  std::vector<std::string> byAvail = hot;
  // Equal availabilities keep node ID order, so the count does not depend on the sort.
  std::stable_sort(byAvail.begin(), byAvail.end(), [&](const std::string& a, const std::string& b) {
    return availOf(avail, a) > availOf(avail, b);
  });
  const double site = Redundancy ? Redundancy->SiteAvail : 0;
  const int64_t limit = std::min<int64_t>(maxHot, static_cast<int64_t>(byAvail.size()));
  for (int64_t i = 1; i <= limit; i++) {
    if (predictedLocked({byAvail.begin(), byAvail.begin() + i}, site) >= m.Target) return i;
  }
  return std::max<int64_t>(limit, 0);
}

// The answer is built and encoded under the lock, then written after it is released, so a slow
// client does not hold up the controller.
void Controller::redundancyView(base::http::ResponseWriter& w, base::http::Request&) {
  std::string answer;
  {
    std::lock_guard lock(mu);
    const base::Time now = Now();
    // held must outlive online, which only refers to the map behind it.
    const auto held = liveNodesLocked(now);
    const nodeMap& online = *held;
    nlohmann::ordered_json o = {{"on", Redundancy != nullptr}};
    if (Redundancy && !Redundancy->ID.empty()) o["profiles"] = Redundancy->ID;
    if (!redScale.empty()) o["scale"] = redScale;
    o["params"] = {{"max_hot", redParams.MaxHot},
                   {"big_first", redParams.BigFirst},
                   {"warm_copies", redParams.WarmCopies}};
    if (Redundancy && Redundancy->SiteAvail != 0) o["site_avail"] = Redundancy->SiteAvail;
    int64_t onlineCount = 0;
    for (const auto& [node, at] : seen) onlineCount += now - at <= LostAfter ? 1 : 0;
    o["online"] = onlineCount;
    // Stays null unless redundancy is on and at least one model is eligible; only then does it
    // become an array.
    nlohmann::ordered_json models = nullptr;
    if (Redundancy) {
      for (const CatalogModel& m : Catalog) {
        if (!eligible(m)) continue;
        const std::vector<std::string> hot = hotLocked(online, m);
        auto k = redKeep.find(m.Name);
        if (models.is_null()) models = nlohmann::ordered_json::array();
        models.push_back({{"model", m.Name},
                          {"target", m.Target},
                          {"floor", m.Replicas},
                          {"hot", hot},
                          {"predicted", predictedLocked(hot, Redundancy->SiteAvail)},
                          {"keep", k == redKeep.end() ? 0 : k->second}});
      }
    }
    o["models"] = models;
    nlohmann::ordered_json list = nlohmann::ordered_json::object();
    for (const auto& [node, d] : nodes) {
      auto at = seen.find(node);
      list[node] = {{"avail", availOf(avail, node)},
                    {"domain", domainLocked(node)},
                    {"online", at != seen.end() && now - at->second <= LostAfter}};
    }
    o["nodes"] = list;
    answer = encodeJSONResp(o);
  }
  writeEncodedJSON(w, answer);
}

}  // namespace garnock

// ---- The profiles file and availability samples ----

#include <cmath>

#include "base/fs.h"
#include "base/json.h"
#include "garnock/sched/profiles.h"

namespace garnock {
namespace {

// Reads one scale from its two nested objects. Absent fields keep their defaults, so a scale
// without MaxNodes has no upper bound.
struct scaleFile {
  ProfileScale s;
  void ReadJSON(const base::json::Reader& r) {
    base::json::Reader sc = r.member("scale");
    if (sc.present()) {
      sc.get("Name", s.Name);
      sc.get("MaxNodes", s.MaxNodes);
    }
    base::json::Reader use = r.member("use");
    if (use.present()) {
      use.get("max_hot", s.Use.MaxHot);
      use.get("big_first", s.Use.BigFirst);
      use.get("warm_copies", s.Use.WarmCopies);
    }
  }
};

struct profilesFile {
  Profiles p;
  std::vector<scaleFile> scales;
  void ReadJSON(const base::json::Reader& r) {
    r.get("id", p.ID);
    r.get("kind", p.Kind);
    r.get("scales", scales);
    r.get("site_avail", p.SiteAvail);
  }
};

// A moving average of each node's reachability with a time constant of a week.
constexpr double kAvailTau = 604800;

}  // namespace

// Refuses a file that the other methods could not work with, so they can rely on at least one
// scale, a MaxHot of 1 to 16 and a usable site availability. The scales keep their file order, on
// which Select depends.
base::Result<std::shared_ptr<const Profiles>> LoadProfiles(const std::string& path) {
  auto text = base::fs::ReadFile(path);
  if (!text) return text.error();
  profilesFile f;
  if (auto ok = base::json::Decode(*text, f); !ok) return ok.error().wrap(path);
  auto p = std::make_shared<Profiles>(std::move(f.p));
  for (auto& s : f.scales) p->Scales.push_back(std::move(s.s));
  if (p->Kind != "quorvel-pro-profiles" || p->Scales.empty()) {
    return base::Errorf("{}: not a profiles file (kind quorvel-pro-profiles, at least one scale)", path);
  }
  for (size_t i = 0; i < p->Scales.size(); ++i) {
    const ProfileScale& s = p->Scales[i];
    if (s.Use.MaxHot < 1 || s.Use.MaxHot > 16) return base::Errorf("{}: scale {}: max_hot must be 1 to 16", path, s.Name);
    // A scale without a bound matches every node count, so any scale after it could never be
    // selected.
    if (i > 0 && p->Scales[i - 1].MaxNodes == 0) return base::Errorf("{}: only the last scale may have no upper bound", path);
  }
  // 0 stands for absent, so a 0 written in the file also becomes 0.995.
  if (p->SiteAvail == 0) p->SiteAvail = 0.995;
  // Written as a negation so that a NaN, for which every comparison is false, is refused too.
  if (!(p->SiteAvail > 0 && p->SiteAvail <= 1)) return base::Errorf("{}: site_avail must be in (0, 1]", path);
  return std::shared_ptr<const Profiles>(std::move(p));
}

// Moves each node's availability toward 1 or 0 by a weight that grows with the time since the last
// sample, so uneven intervals are handled alike. A node starting at 0.9 that stays down for a day
// of regular samples falls to 0.9 * exp(-1/7), about 0.78.
void Controller::sampleAvailLocked(base::Time now) {
  if (!Redundancy) return;
  if (availStart.IsZero()) {
    availStart = now;
    availAt = now;
  }
  // No sample is taken in the first 180 seconds, so nodes that have yet to report after a start
  // are not marked down. Later samples are at least 60 seconds apart.
  if (now - availStart < base::kSecond * 180 || now - availAt < base::kSecond * 60) return;
  base::Duration dt = now - availAt;
  // Caps the weight of one sample at about 0.006, so a long gap between calls is not charged in
  // full to the state seen at its end.
  if (dt > base::kHour) dt = base::kHour;
  availAt = now;
  const double w = 1 - std::exp(-dt.seconds() / kAvailTau);
  for (const auto& [node, d] : nodes) {
    auto last = seen.find(node);
    const double up = last != seen.end() && now - last->second <= LostAfter ? 1 : 0;
    auto old = avail.find(node);
    // The same start that availOf assumes for an unknown node, so the first sample causes no jump.
    const double was = old == avail.end() ? 0.9 : old->second;
    avail[node] = was + (up - was) * w;
  }
}

}  // namespace garnock
