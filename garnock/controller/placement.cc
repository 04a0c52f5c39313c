/*
 * Turns a snapshot of nodes and one catalog model into assignments. A node first passes the
 * node-wide checks, then its backends are tested one by one for status, bench, kind and memory,
 * which gives a list of node and engine pairs. That list is either sorted and walked from the top
 * or scanned once for the single best pair; both ways end in placeFrom, where the Assignment is
 * filled. Nothing is remembered between calls, so a caller that places several replicas one at a
 * time has to exclude the nodes it has already used.
 */
#include "garnock/controller/placement.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "garnock/controller/machines.h"
#include "garnock/trust/role_gate.h"
#include "garnock/trust/trust.h"

namespace garnock {
namespace {

bool builtInRuntime(const std::string& r) { return r.empty() || r == "sd.cpp" || r == "comfyui" || r == "llama.cpp"; }

bool runtimeAvailable(const Descriptor& d, const std::string& runtime) {
  if (builtInRuntime(runtime)) return true;
  return std::any_of(d.Engines.begin(), d.Engines.end(), [&](const EngineReport& e) { return e.ID == runtime; });
}

// b.Files must be sorted, since binary_search can miss names in an unsorted list. An empty
// `required` accepts any backend.
bool hasFiles(const BackendStatus& b, const std::vector<std::string>& required) {
  return std::all_of(required.begin(), required.end(), [&](const std::string& f) {
    return std::binary_search(b.Files.begin(), b.Files.end(), f);
  });
}

bool anyDeviceFree(const BackendStatus& b, int64_t needMiB) {
  return std::any_of(b.Devices.begin(), b.Devices.end(), [&](const Device& d) { return d.FreeMB >= needMiB; });
}

// Embedding models go to nodes without a working GPU build first.
bool hasGPUBackend(const Descriptor& d) {
  return std::any_of(d.Backends.begin(), d.Backends.end(),
                     [](const BackendStatus& b) { return b.Status == "ok" && !b.Devices.empty(); });
}

// Digits are taken from the end only: "CUDA10" gives "10", "CUDAx" gives an empty string.
std::string trailingDigits(const std::string& id) {
  size_t i = id.size();
  while (i > 0 && id[i - 1] >= '0' && id[i - 1] <= '9') i--;
  return id.substr(i);
}

}  // namespace

std::vector<std::string> cardsFor(const std::vector<Device>& devices, int64_t needMiB, int64_t n) {
  std::vector<const Device*> kept;
  for (const Device& d : devices) {
    if (d.FreeMB >= needMiB && !trailingDigits(d.ID).empty()) kept.push_back(&d);
  }
  // All or nothing: too few cards give an empty list, which nodeCandidates reads as no fit.
  if (n < 0 || int64_t(kept.size()) < n) return {};
  // Stable, so cards with equal free memory stay in reported order and the same report gives the
  // same choice.
  std::stable_sort(kept.begin(), kept.end(), [](const Device* a, const Device* b) { return a->FreeMB > b->FreeMB; });
  std::vector<std::string> cards;
  for (int64_t i = 0; i < n; i++) cards.push_back(trailingDigits(kept[size_t(i)]->ID));
  return cards;
}

bool nodeAdmits(const std::string& id, const Descriptor& d, const CatalogModel& m) {
  // An empty node list admits everyone; being listed is not enough, as the checks below still
  // apply.
  if (!m.Nodes.empty() && std::find(m.Nodes.begin(), m.Nodes.end(), id) == m.Nodes.end()) return false;
  if (d.OwnOnly && !m.own) return false;
  if (territoryExcluded(d.Country, m.ExcludedTerritories)) return false;
  return roleAllowed(id, d, m);
}

namespace {

// The pairs of one node that can serve `m`, each given to `take`, which answers whether to
// go on; candidates() takes them all, hasCandidate() only asks whether there is one.
template <typename Take>
void nodeCandidates(const std::string& id, const Descriptor& d, const CatalogModel& m, Take take) {
  if (!nodeAdmits(id, d, m)) return;
  if (!runtimeAvailable(d, m.Runtime)) return;
  for (const BackendStatus& b : d.Backends) {
    // The bench must be there because its rate is read below. Kinds must match exactly, so a model
    // with an empty kind never lands on a picture build.
    if (b.Status != "ok" || !b.Bench || b.Kind != m.Kind) continue;
    // Models with a kind need a device whatever CPUOK says. They carry rate 0, so among themselves
    // they rank by node ID, then engine.
    if (!m.Kind.empty()) {
      if (b.Devices.empty()) continue;
      if (m.MinVRAMGiB > 0 && !anyDeviceFree(b, vramMiB(m.MinVRAMGiB))) continue;
      if (!hasFiles(b, m.Requires)) continue;
      if (!take(candidate{id, b.Engine, true, 0, {}})) return;
      continue;
    }
    candidate c{id, b.Engine, !b.Devices.empty(), b.Bench->GenerateTokS, {}};
    if (!b.Devices.empty() && m.GPUs > 1) {
      // Each card must hold an equal share: 10 GiB over 2 cards asks for 5120 MiB on each, and a
      // roomy card can't make up for a small one.
      c.cards = cardsFor(b.Devices, vramMiB(m.VRAMGiB / double(m.GPUs)), m.GPUs);
      if (c.cards.empty()) continue;
    } else if (!b.Devices.empty()) {
      // One device must hold the whole model; free memory is not summed across devices.
      if (!anyDeviceFree(b, vramMiB(m.VRAMGiB))) continue;
    } else if (!m.CPUOK) {
      continue;
    }
    if (!take(std::move(c))) return;
  }
}

}  // namespace

std::vector<candidate> candidates(const nodeMap& online, const CatalogModel& m) {
  std::vector<candidate> out;
  // Map order gives ascending node IDs with each node's pairs side by side, which placeBest
  // depends on.
  for (const auto& [id, d] : online) {
    nodeCandidates(id, d, m, [&](candidate&& c) {
      out.push_back(std::move(c));
      return true;
    });
  }
  return out;
}

bool hasCandidate(const std::string& id, const Descriptor& d, const CatalogModel& m) {
  bool found = false;
  nodeCandidates(id, d, m, [&](candidate&&) {
    found = true;
    return false;
  });
  return found;
}

std::map<std::string, Assignment> place(const nodeMap& online, const nodeIDSet& excluded, const CatalogModel& m) {
  return placeFrom(rankedCandidates(online, m), excluded, m);
}

namespace {

// The placement order, embedding models' GPU-less nodes aside.
bool ranksBefore(const candidate& a, const candidate& b) {
  if (a.gpu != b.gpu) return a.gpu;
  if (a.tgTokS != b.tgTokS) return a.tgTokS > b.tgTokS;
  if (a.node != b.node) return a.node < b.node;
  return a.engine < b.engine;
}

}  // namespace

std::vector<candidate> rankedCandidates(const nodeMap& online, const CatalogModel& m) {
  std::vector<candidate> list = candidates(online, m);
  std::map<std::string, bool> gpuNode;
  if (m.Embed) {
    // Judged on all the node's backends, not just the candidate pairs, so the CPU build of a node
    // with a working GPU is held back too. Filled before the sort so that the comparator finds
    // every node.
    for (const candidate& c : list) gpuNode.try_emplace(c.node, hasGPUBackend(online.at(c.node)));
  }
  std::sort(list.begin(), list.end(), [&](const candidate& a, const candidate& b) {
    if (m.Embed && gpuNode[a.node] != gpuNode[b.node]) return !gpuNode[a.node];
    return ranksBefore(a, b);
  });
  return list;
}

std::optional<std::map<std::string, Assignment>> placeBest(const std::vector<candidate>& list,
                                                           const nodeIDSet& excluded, const CatalogModel& m) {
  if (m.Embed) return std::nullopt;
  // candidates() gives each node's pairs together and the nodes in order, so a tie (one
  // node, one engine twice) shows between neighbours, and the excluded set is walked beside.
  const candidate* best = nullptr;
  auto e = excluded.begin();
  for (size_t i = 0; i < list.size(); i++) {
    const candidate& c = list[i];
    if (std::isnan(c.tgTokS)) return std::nullopt;  // ranks alike with everything
    // Looks back over this node's earlier pairs for the same engine. It runs before the exclusion
    // test, so a repeat on an excluded node also leaves the choice to the ranking.
    for (size_t j = i; j > 0 && list[j - 1].node == c.node; j--) {
      if (list[j - 1].engine == c.engine) return std::nullopt;
    }
    while (e != excluded.end() && *e < c.node) ++e;
    if (e != excluded.end() && *e == c.node) continue;
    if (best == nullptr || ranksBefore(c, *best)) best = &c;
  }
  std::map<std::string, Assignment> out;
  // An empty map says nothing fits; nullopt says the caller has to rank.
  if (best == nullptr) return out;
  // The copy asks for one replica whatever m.Replicas holds. Exclusions were applied above, hence
  // the empty set.
  CatalogModel one = m;
  one.Replicas = 1;
  return placeFrom({*best}, {}, one);
}

std::map<std::string, Assignment> placeFrom(const std::vector<candidate>& list, const nodeIDSet& excluded,
                                            const CatalogModel& m) {
  std::map<std::string, Assignment> out;
  for (const candidate& c : list) {
    // Tested before each pick, so a Replicas of 0 or less places nothing.
    if (int64_t(out.size()) >= m.Replicas) break;
    // With the list best first, the first pair seen of a node is its best and later ones are
    // dropped.
    if (excluded.count(c.node) || out.count(c.node)) continue;
    Assignment a;
    a.Model = m.Name;
    a.File = m.File;
    a.URL = m.URL;
    a.Mirrors = m.Mirrors;
    a.Kind = m.Kind;
    a.Runtime = m.Runtime;
    a.Workflow = m.Workflow;
    a.Aux = m.Aux;
    a.SD = m.SD;
    a.Ctx = m.Ctx;
    a.Parallel = m.Parallel;
    a.SplitMode = m.SplitMode;
    a.EngineArgs = m.EngineArgs;
    a.Video = m.Video;
    a.Embed = m.Embed;
    a.Pooling = m.Pooling;
    a.Bundle = m.Bundle;
    a.Engine = c.engine;
    a.GPU = c.gpu;
    a.Cards = c.cards;
    out.emplace(c.node, std::move(a));
  }
  return out;
}

}  // namespace garnock
