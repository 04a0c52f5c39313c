// Which online nodes, with which of their engine builds, can run replicas of one catalog
// model, and which come first. Pure functions over a snapshot: callers hold the controller
// mutex, pass the nodes they consider online and the ones they exclude, and store what
// `place` returns themselves.
//
//   nodeIDSet excluded = {...};                        // assigned, cooling down, ...
//   CatalogModel one = entry;
//   one.Replicas = 1;
//   for (auto& [node, a] : place(live, excluded, one)) store(node, a);
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "garnock/records/catalog_model.h"
#include "garnock/controller/node_sets.h"
#include "garnock/records/records.h"

namespace garnock {

// One possible placement: a node and one of its backends.
struct candidate {
  std::string node;
  std::string engine;
  bool gpu = false;    // the backend has at least one device
  double tgTokS = 0;   // the backend's bench generation rate; 0 for picture and video models
  std::vector<std::string> cards;  // card indices when the model spans several cards
  friend bool operator==(const candidate&, const candidate&) = default;
};

// Whether the node itself may take `m`, whatever its backends hold: the entry's node list,
// own-only nodes, excluded territories and the role gate.
bool nodeAdmits(const std::string& id, const Descriptor& d, const CatalogModel& m);

// Every (node, backend) pair of `online` that can serve `m`, in no particular order.
std::vector<candidate> candidates(const nodeMap& online, const CatalogModel& m);
// Whether candidates() would give at least one pair of this node.
bool hasCandidate(const std::string& id, const Descriptor& d, const CatalogModel& m);

// Up to m.Replicas new assignments on nodes outside `excluded`, the best-ranked backend of
// each chosen node; empty when nothing fits.
std::map<std::string, Assignment> place(const nodeMap& online, const nodeIDSet& excluded, const CatalogModel& m);

// place in two steps, for a caller that places one replica at a time over the same nodes:
// the candidates in the order place takes them (which does not depend on `excluded`), then
// the picks from that list.
std::vector<candidate> rankedCandidates(const nodeMap& online, const CatalogModel& m);
std::map<std::string, Assignment> placeFrom(const std::vector<candidate>& ranked, const nodeIDSet& excluded,
                                            const CatalogModel& m);
// What place gives for one replica, from the candidates() list of the same nodes and model
// without ranking it whole; none when only the ranking can tell (an embedding model, or
// two pairs that rank alike).
std::optional<std::map<std::string, Assignment>> placeBest(const std::vector<candidate>& unranked,
                                                           const nodeIDSet& excluded, const CatalogModel& m);

// `n` card indices (the trailing digits of the device IDs) among the devices with at least
// `needMiB` free, the roomiest first; none when fewer than `n` qualify.
std::vector<std::string> cardsFor(const std::vector<Device>& devices, int64_t needMiB, int64_t n);

}  // namespace garnock
