// Gateways' demand reports: the load of each catalog model and the sign that requests were
// turned away. All of it lives in memory; a restarted controller starts with no demand.
#include "base/http/request.h"
#include "base/http/handler.h"
#include "base/json.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"
#include "pki/identity.h"

namespace garnock {
namespace {

constexpr int64_t kDemandBodyLimit = 1 << 20;
constexpr size_t kMaxDemandModels = 5000;
// A gateway silent this long is gone; its record goes with the next report from anyone.
const base::Duration kDemandForget = base::kSecond * 600;

struct demandJSON {
  demandEntry e;
  void ReadJSON(const base::json::Reader& r) {
    r.get("inflight", e.Inflight);
    r.get("queued", e.Queued);
    r.get("rejected", e.Rejected);
  }
};

struct demandBody {
  std::map<std::string, demandJSON> models;
  void ReadJSON(const base::json::Reader& r) { r.get("models", models); }
};

}  // namespace

const CatalogModel* Controller::resolveDemandLocked(const std::string& name) const {
  for (const CatalogModel& m : Catalog) {
    if (m.Name == name) return &m;
  }
  const CatalogModel* best = nullptr;
  for (const CatalogModel& m : Catalog) {
    for (const std::string& s : m.Serves) {
      if (s != name) continue;
      if (best == nullptr || m.Quality > best->Quality) best = &m;
      break;
    }
  }
  return best;
}

double Controller::loadLocked(const std::string& model, base::Time now) const {
  int64_t sum = 0;
  for (const auto& [gw, d] : demand) {
    if (now - d.at > Scale.DemandTTL) continue;
    for (const auto& [name, e] : d.models) {
      const CatalogModel* m = resolveDemandLocked(name);
      if (m != nullptr && m->Name == model) sum += e.Inflight + e.Queued;
    }
  }
  return double(sum);
}

void Controller::postDemand(base::http::ResponseWriter& w, base::http::Request& r) {
  demandBody in;
  auto body = r.ReadBody(kDemandBodyLimit);
  if (refusedTooLarge(w, body)) return;
  if (!body || !base::json::Decode(*body, in) || in.models.size() > kMaxDemandModels) {
    return base::http::WriteError(w, "bad request", 400);
  }
  std::string gateway;
  if (auto peer = pki::PeerFromState(r.tls()); peer) gateway = peer->ID;
  // A header names anyone who asks, so it counts only where no certificate could.
  if (gateway.empty() && !CA) gateway = r.header().Get("X-Gateway-Instance");
  if (gateway.empty()) return base::http::WriteError(w, "no gateway identity", 401);

  {
    std::lock_guard lock(mu);
    const base::Time now = Now();
    auto [it, fresh] = demand.try_emplace(gateway);
    gwDemand& g = it->second;
    for (const auto& [name, m] : in.models) {
      const int64_t r = m.e.Rejected;
      auto prev = g.lastRej.find(name);
      const bool known = prev != g.lastRej.end();
      const int64_t p = known ? prev->second : 0;
      g.lastRej[name] = r;
      // A counter that went back means the gateway restarted and counts from zero.
      const int64_t rise = r < p ? r : r - p;
      // The first report of a gateway only sets the baseline.
      if (rise > 0 && (known || !fresh)) {
        if (const CatalogModel* cm = resolveDemandLocked(name); cm != nullptr) rejectAt[cm->Name] = now;
      }
    }
    g.at = now;
    g.models.clear();
    for (const auto& [name, m] : in.models) g.models[name] = m.e;
    for (auto d = demand.begin(); d != demand.end();) {
      d = now - d->second.at > kDemandForget ? demand.erase(d) : std::next(d);
    }
  }
  w.WriteHeader(204);
}

}  // namespace garnock
