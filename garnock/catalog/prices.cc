// The price list in force: the loaded list, with an automatic price for every own model
// that a node serves to the network and the list does not name.
#include "garnock/catalog/prices.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "garnock/controller/controller.h"

namespace garnock {
namespace {

double millionths(double v) { return std::round(v * 1e6) / 1e6; }  // std::round: half away from zero

}  // namespace

// Grows with the file: 20 GiB costs the default, from 2 GiB to 80 GiB in proportion.
ModelPrice autoPrice(int64_t size, const ModelPrice& base) {
  const double factor = std::clamp(double(size) / double(int64_t(1) << 30) / 20, 0.1, 4.0);
  return {.InPerM = millionths(base.InPerM * factor), .OutPerM = millionths(base.OutPerM * factor)};
}

std::shared_ptr<const garnock::Prices> Controller::pricesLocked() const {
  if (!Prices) return nullptr;
  std::map<std::string, ModelPrice> added;
  // `assigned` walks the nodes in byte order, so the lowest node ID prices a shared name.
  for (const auto& [node, a] : assigned) {
    if (!a.Own || Prices->Models.contains(a.Model) || added.contains(a.Model) || privateLocked(node)) continue;
    auto entry = ownEntryLocked(node, a.Model);
    if (!entry) continue;
    ModelPrice p = autoPrice(entry->Size, Prices->Default);
    if (entry->Discount > 0 && entry->Discount < 1) {
      p.InPerM = millionths(p.InPerM * entry->Discount);
      p.OutPerM = millionths(p.OutPerM * entry->Discount);
    }
    added[a.Model] = p;
  }
  if (added.empty()) return Prices;
  auto out = std::make_shared<garnock::Prices>(*Prices);
  out->Models.insert(added.begin(), added.end());
  return out;
}

}  // namespace garnock
