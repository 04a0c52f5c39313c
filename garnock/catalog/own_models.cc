// Own models on the controller: a model that a node's owner installed on that node and
// that the catalog does not list runs there alone, from a one-node catalog entry that is
// built anew from the node's report whenever it is needed.
#include <algorithm>

#include "base/log.h"
#include "garnock/controller/controller.h"
#include "garnock/catalog/manifests.h"
#include "garnock/controller/placement.h"
#include "pki/ca.h"

namespace garnock {
namespace {

// A node reports at most this many own models that count.
constexpr size_t kOwnModelsLooked = 32;

CatalogModel ownCatalogModel(const std::string& node, const OwnModel& o) {
  const double gib = double(o.Size) / double(int64_t(1) << 30);
  CatalogModel m;
  m.own = true;
  m.Name = o.Name;
  m.File = o.File;
  m.SHA256 = o.SHA256;
  m.Size = o.Size;
  m.Ctx = o.Ctx;
  m.VRAMGiB = 1.1 * gib + 1;
  m.CPUOK = gib <= 8.0;
  m.Nodes = {node};
  m.Replicas = 1;
  return m;
}

}  // namespace

// The node's report of the model that may run as its own: the first entry of the name,
// within the first 32 reported, that keeps the entry rules when checked again here; none
// for a node without an owner or a name the catalog serves.
const OwnModel* Controller::ownReportLocked(const std::string& node, const std::string& model) const {
  auto owner = owners.find(node);
  if (owner == owners.end() || owner->second.empty()) return nullptr;
  auto d = nodes.find(node);
  if (d == nodes.end()) return nullptr;
  const auto& own = d->second.OwnModels;
  const auto end = own.begin() + std::min(own.size(), kOwnModelsLooked);
  auto o = std::find_if(own.begin(), end, [&](const OwnModel& x) { return x.Name == model && x.check(); });
  if (o == end) return nullptr;
  // A name the catalog serves belongs to the catalog.
  for (const CatalogModel& c : Catalog) {
    if (c.Name == model || std::find(c.Serves.begin(), c.Serves.end(), model) != c.Serves.end()) return nullptr;
  }
  return &*o;
}

std::optional<CatalogModel> Controller::ownModelLocked(const std::string& node, const std::string& model) const {
  const OwnModel* o = ownReportLocked(node, model);
  if (o == nullptr) return std::nullopt;
  return ownCatalogModel(node, *o);
}

std::optional<CatalogModel> Controller::modelOfLocked(const std::string& node, const Assignment& a) const {
  if (a.Own) return ownModelLocked(node, a.Model);
  for (const CatalogModel& c : Catalog) {
    if (c.Name == a.Model) return c;
  }
  return std::nullopt;
}

// The entry that placed the model, so that a report of the same name that broke the rules
// never sets its price or its privacy.
std::optional<OwnModel> Controller::ownEntryLocked(const std::string& node, const std::string& model) const {
  const OwnModel* o = ownReportLocked(node, model);
  if (o == nullptr) return std::nullopt;
  return *o;
}

void Controller::placeOwnLocked(const nodeMap& live, base::Time now) {
  for (const auto& [node, d] : live) {  // the map walks the nodes in byte order of their IDs
    if (d.OwnModels.empty() || assigned.count(node) || quarantined.count(node) || draining.count(node)) continue;
    for (const OwnModel& o : d.OwnModels) {
      auto entry = ownModelLocked(node, o.Name);
      if (!entry) continue;
      auto cd = cooldown.find(node + "|" + o.Name);
      if (cd != cooldown.end() && now < cd->second) continue;
      nodeIDSet excluded;
      for (const auto& [id, a] : assigned) excluded.insert(id);
      excludeNoRoomLocked(live, excluded, *entry);
      auto placed = place({{node, d}}, excluded, *entry);
      auto it = placed.find(node);
      if (it == placed.end()) continue;
      Assignment a = std::move(it->second);
      a.Own = true;
      base::log::Info("placed own model", {{"model", a.Model}, {"node", node}, {"engine", a.Engine}, {"gpu", a.GPU}});
      assigned[node] = std::move(a);
      assignedAt[node] = now;
      instances.erase(node);
      break;
    }
  }
}

std::optional<artifact::Signed> Controller::ownManifestLocked(const std::string& node, const std::string& model) const {
  if (!CA || CA->TwoTier) return std::nullopt;
  auto entry = ownModelLocked(node, model);
  if (!entry) return std::nullopt;
  return signManifest(*CA, entry->Name, entry->SHA256, entry->Size, false, "");
}

bool Controller::privateLocked(const std::string& node) const {
  auto a = assigned.find(node);
  if (a == assigned.end() || !a->second.Own) return false;
  const std::string& model = a->second.Model;
  auto mine = ownEntryLocked(node, model);
  if (!mine || !mine->Shared) return true;
  // Among the shared copies of one name, the copy on the lowest node ID defines the public
  // model, and copies of the same file join it.
  std::string lowest = node;
  for (const auto& [id, other] : assigned) {
    if (id >= lowest || !other.Own || other.Model != model) continue;
    if (auto e = ownEntryLocked(id, model); e && e->Shared) lowest = id;
  }
  if (lowest == node) return false;
  auto first = ownEntryLocked(lowest, model);
  return !(first && first->SHA256 == mine->SHA256);
}

}  // namespace garnock
