// Redundancy toward an availability target. Without redundancy profiles there is nothing
// to add beyond the catalog's replicas.
#include "garnock/controller/controller.h"

namespace garnock {

void Controller::placeRedundantLocked(const nodeMap&, base::Time) {}

}  // namespace garnock

// ---- The profiles file and availability samples ----

#include <cmath>

#include "base/fs.h"
#include "base/json.h"
#include "garnock/sched/profiles.h"

namespace garnock {
namespace {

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
    if (i > 0 && p->Scales[i - 1].MaxNodes == 0) return base::Errorf("{}: only the last scale may have no upper bound", path);
  }
  if (p->SiteAvail == 0) p->SiteAvail = 0.995;
  if (!(p->SiteAvail > 0 && p->SiteAvail <= 1)) return base::Errorf("{}: site_avail must be in (0, 1]", path);
  return std::shared_ptr<const Profiles>(std::move(p));
}

void Controller::sampleAvailLocked(base::Time now) {
  if (!Redundancy) return;
  if (availStart.IsZero()) {
    availStart = now;
    availAt = now;
  }
  if (now - availStart < base::kSecond * 180 || now - availAt < base::kSecond * 60) return;
  base::Duration dt = now - availAt;
  if (dt > base::kHour) dt = base::kHour;
  availAt = now;
  const double w = 1 - std::exp(-dt.seconds() / kAvailTau);
  for (const auto& [node, d] : nodes) {
    auto last = seen.find(node);
    const double up = last != seen.end() && now - last->second <= LostAfter ? 1 : 0;
    auto old = avail.find(node);
    const double was = old == avail.end() ? 0.9 : old->second;
    avail[node] = was + (up - was) * w;
  }
}

}  // namespace garnock
