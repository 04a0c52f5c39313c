// Own models on the controller: a model that a node's owner installed on that node and
// that the catalog does not list runs there alone, from a one-node catalog entry that is
// built anew from the node's report whenever it is needed.
#include <algorithm>

#include "garnock/controller.h"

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

std::optional<CatalogModel> Controller::ownModelLocked(const std::string& node, const std::string& model) const {
  auto owner = owners.find(node);
  if (owner == owners.end() || owner->second.empty()) return std::nullopt;
  auto d = nodes.find(node);
  if (d == nodes.end()) return std::nullopt;
  const auto& own = d->second.OwnModels;
  const auto end = own.begin() + std::min(own.size(), kOwnModelsLooked);
  auto o = std::find_if(own.begin(), end, [&](const OwnModel& x) { return x.Name == model; });
  if (o == end) return std::nullopt;
  // A name the catalog serves belongs to the catalog.
  for (const CatalogModel& c : Catalog) {
    if (c.Name == model || std::find(c.Serves.begin(), c.Serves.end(), model) != c.Serves.end()) {
      return std::nullopt;
    }
  }
  return ownCatalogModel(node, *o);
}

std::optional<CatalogModel> Controller::modelOfLocked(const std::string& node, const Assignment& a) const {
  if (a.Own) return ownModelLocked(node, a.Model);
  for (const CatalogModel& c : Catalog) {
    if (c.Name == a.Model) return c;
  }
  return std::nullopt;
}

}  // namespace garnock
