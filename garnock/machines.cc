/*
 * Works out how much GPU memory each machine has left when several nodes may share it. Nodes are
 * grouped under one key, their totals merged, the share of each placed model subtracted and a
 * reserve held back. machineList sends the result out as JSON, and excludeNoRoomLocked uses it to
 * rule out nodes that cannot hold a model. Methods ending in Locked expect the caller to hold mu.
 */
#include "garnock/machines.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json_write.h"
#include "garnock/api_answers.h"
#include "garnock/controller.h"

namespace garnock {
namespace {

// A descriptor without a machine name gets a key from the node id, so such a node forms a room of
// its own.
std::string machineKey(const std::string& id, const Descriptor& d) {
  return d.Machine.empty() ? "node:" + id : d.Machine;
}

// Over the backends that work: the largest memory one build sees, and the most devices.
struct nodeGPUs {
  int64_t memMiB = 0;
  size_t devices = 0;
};

nodeGPUs gpusOf(const Descriptor& d) {
  nodeGPUs g;
  for (const BackendStatus& b : d.Backends) {
    if (b.Status != "ok") continue;
    // Summed per backend, then the largest sum wins: backends that see 8192 and 24576 MiB give
    // 24576, as adding them could count one card twice.
    int64_t sum = 0;
    for (const Device& dev : b.Devices) sum += dev.TotalMB;
    g.memMiB = std::max(g.memMiB, sum);
    g.devices = std::max(g.devices, b.Devices.size());
  }
  return g;
}

}  // namespace

int64_t vramMiB(double vramGiB) { return int64_t(vramGiB * 1024); }

nlohmann::ordered_json MachineRoom::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  base::json::Put(o, "machine", Machine);
  base::json::Put(o, "nodes", Nodes);
  base::json::Put(o, "total_mib", TotalMiB);
  base::json::Put(o, "placed_mib", PlacedMiB);
  base::json::Put(o, "free_mib", FreeMiB);
  return o;
}

nodeMap Controller::liveNodesLocked(base::Time now) const {
  nodeMap live;
  for (const auto& [id, at] : seen) {
    // An age of exactly LostAfter still counts as live; a node seen but without a descriptor is
    // left out.
    auto d = nodes.find(id);
    if (d != nodes.end() && now - at <= LostAfter) live.emplace(id, d->second);
  }
  return live;
}

std::map<std::string, MachineRoom> Controller::machinesLocked(const nodeMap& set) const {
  std::map<std::string, MachineRoom> rooms;
  // Per machine: the memory of the nodes that each use only some of its GPUs, and what
  // its GPUs hold as probed.
  std::map<std::string, int64_t> nodeSum, factsTotal;
  for (const auto& [id, d] : set) {
    const std::string key = machineKey(id, d);
    MachineRoom& room = rooms[key];
    room.Machine = key;
    room.Nodes.push_back(d.Node);
    const nodeGPUs g = gpusOf(d);
    room.TotalMiB = std::max(room.TotalMiB, g.memMiB);
    // Nodes that use only part of the GPUs may hold different cards, so their memory adds up
    // instead of taking the maximum.
    if (g.devices > 0 && g.devices < d.Facts.size()) {
      nodeSum[key] += g.memMiB;
      int64_t facts = 0;
      for (const fit::HWFacts& f : d.Facts) facts += f.TotalB / (int64_t(1) << 20);
      factsTotal[key] = std::max(factsTotal[key], facts);
    }
  }
  for (auto& [key, room] : rooms) {
    auto sum = nodeSum.find(key);
    if (sum == nodeSum.end()) continue;
    // Capped by the probed total, as partial nodes can overlap: three nodes of 24576 MiB on a
    // machine probed at 49152 sum to 73728 but count as 49152.
    room.TotalMiB = std::max(room.TotalMiB, std::min(factsTotal[key], sum->second));
  }
  for (const auto& [id, d] : set) {
    auto a = assigned.find(id);
    if (a == assigned.end() || !a->second.GPU) continue;
    auto m = modelOfLocked(id, a->second);
    if (!m) continue;
    // A split model is charged in equal shares: 24 GiB over a head and two workers is 24576 / 3 =
    // 8192 MiB each. A worker whose head is not in assigned counts two members, the smallest
    // pipeline.
    int64_t members = 1;
    if (a->second.Role == "rpc") {
      auto head = assigned.find(a->second.Head);
      members = head == assigned.end() ? 2 : int64_t(head->second.Workers.size()) + 1;
    } else if (a->second.Role == "head") {
      members = int64_t(a->second.Workers.size()) + 1;
    }
    rooms[machineKey(id, d)].PlacedMiB += vramMiB(m->VRAMGiB) / members;
  }
  for (auto& [key, room] : rooms) {
    // A twentieth, but at least 1 GiB: 1228 MiB of 24576, 1024 of 8192. FreeMiB may go below zero.
    const int64_t reserve = std::max<int64_t>(room.TotalMiB / 20, 1024);
    room.FreeMiB = room.TotalMiB - reserve - room.PlacedMiB;
  }
  return rooms;
}

void Controller::excludeNoRoomLocked(const nodeMap& live, nodeIDSet& excluded, const CatalogModel& m) const {
  int64_t need = vramMiB(m.VRAMGiB);
  const int64_t parts = std::max(m.Split, m.MaxSplit);
  if (parts >= 2) need /= parts;
  if (need <= 0) return;
  const auto rooms = machinesLocked(live);
  for (const auto& [id, d] : live) {
    const MachineRoom& room = rooms.at(machineKey(id, d));
    // A total of zero means no working backend reported memory, so the node is not ruled out here.
    if (room.TotalMiB > 0 && room.FreeMiB < need) excluded.insert(id);
  }
}

void Controller::machineList(base::http::ResponseWriter& w, base::http::Request&) {
  std::string answer;
  {
    std::lock_guard lock(mu);
    auto rooms = machinesLocked(liveNodesLocked(Now()));
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (auto& [key, room] : rooms) {  // the map keeps the rooms in byte order of their keys
      std::sort(room.Nodes.begin(), room.Nodes.end());
      list.push_back(room.ToJSON());
    }
    answer = encodeJSONResp(list);
  }
  // Written after mu is released, so a slow client does not hold up the controller.
  writeEncodedJSON(w, answer);
}

}  // namespace garnock
