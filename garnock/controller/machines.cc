#include "garnock/controller/machines.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json_write.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"

namespace garnock {
namespace {

std::string machineKey(const std::string& id, const Descriptor& d) {
  return d.Machine.empty() ? "node:" + id : d.Machine;
}

// Over the backends that work: the largest memory one build sees, and the most devices.
struct nodeGPUs {
  int64_t memMiB = 0;
  size_t devices = 0;
};

nodeGPUs gpuMemoryOf(const Descriptor& d) {
  nodeGPUs g;
  for (const BackendStatus& b : d.Backends) {
    if (b.Status != "ok") continue;
    int64_t sum = 0;
    for (const Device& dev : b.Devices) sum += dev.TotalMB;
    g.memMiB = std::max(g.memMiB, sum);
    g.devices = std::max(g.devices, b.Devices.size());
  }
  return g;
}

// The memory of the computer's GPUs as probed.
int64_t factsMiB(const Descriptor& d) {
  int64_t facts = 0;
  for (const fit::HWFacts& f : d.Facts) facts += f.TotalB / (int64_t(1) << 20);
  return facts;
}

// Whether two reports of one node give its machine's room the same: the same machine, the
// same GPU memory and devices, the same probed GPUs. These are all buildRooms reads of a
// report for the rooms' totals, so a report that changes none of them leaves them as they are.
bool sameRoomShare(const Descriptor& a, const Descriptor& b) {
  const nodeGPUs ga = gpuMemoryOf(a), gb = gpuMemoryOf(b);
  return a.Machine == b.Machine && ga.memMiB == gb.memMiB && ga.devices == gb.devices &&
         a.Facts.size() == b.Facts.size() && factsMiB(a) == factsMiB(b);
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

std::shared_ptr<const nodeMap> Controller::liveNodesLocked(base::Time now) const {
  // A pass holding the last set keeps it whole; a fresh one is made beside it.
  if (!liveCopy || liveCopy.use_count() > 1) {
    liveCopy = std::make_shared<nodeMap>();
    liveRoomsVersion++;
  }
  // The reports rarely change between passes, so the last set is brought up to date in
  // place: comparing a report costs a fraction of copying it. The three maps are in ID
  // order, so one walk does.
  nodeMap& live = *liveCopy;
  const size_t before = live.size();
  bool roomsChanged = false;
  auto l = live.begin();
  auto d = nodes.begin();
  for (const auto& [id, at] : seen) {
    while (d != nodes.end() && d->first < id) ++d;
    while (l != live.end() && l->first < id) l = live.erase(l);
    const bool here = l != live.end() && l->first == id;
    if (d == nodes.end() || d->first != id || now - at > LostAfter) {
      if (here) l = live.erase(l);
      continue;
    }
    if (!here) {
      l = std::next(live.emplace_hint(l, id, d->second));
      roomsChanged = true;
    } else {
      if (!(l->second == d->second)) {
        roomsChanged = roomsChanged || !sameRoomShare(l->second, d->second);
        l->second = d->second;
      }
      ++l;
    }
  }
  live.erase(l, live.end());
  // Every node either stayed or came in; a count below the one before means some left.
  if (roomsChanged || live.size() != before) liveRoomsVersion++;
  return liveCopy;
}

namespace {

// One machine while its rooms are built: the memory of the nodes that each use only some
// of its GPUs, and what its GPUs hold as probed.
struct roomWork {
  MachineRoom room;
  int64_t nodeSum = 0;
  int64_t factsTotal = 0;
  bool partial = false;
  size_t index = 0;  // its place among the rooms, for a pass's frame
};

// The rooms of `set` by machine key, and each node's room in the set's order. Re-planning
// builds them once per catalog entry and placement step, so each node costs one lookup of
// its machine and the assignments are walked beside the set instead of looked up.
std::map<std::string, roomWork> buildRooms(const Controller& c, const nodeMap& set, std::vector<roomWork*>& perNode,
                                           bool totalsOnly = false) {
  std::map<std::string, roomWork> rooms;
  perNode.clear();
  perNode.reserve(set.size());
  for (const auto& [id, d] : set) {
    auto [it, fresh] = rooms.try_emplace(machineKey(id, d));
    roomWork& w = it->second;
    if (fresh) w.room.Machine = it->first;
    perNode.push_back(&w);
    if (!totalsOnly) w.room.Nodes.push_back(d.Node);
    const nodeGPUs g = gpuMemoryOf(d);
    w.room.TotalMiB = std::max(w.room.TotalMiB, g.memMiB);
    if (g.devices > 0 && g.devices < d.Facts.size()) {
      w.partial = true;
      w.nodeSum += g.memMiB;
      w.factsTotal = std::max(w.factsTotal, factsMiB(d));
    }
  }
  for (auto& [key, w] : rooms) {
    if (w.partial) w.room.TotalMiB = std::max(w.room.TotalMiB, std::min(w.factsTotal, w.nodeSum));
  }
  if (totalsOnly) return rooms;
  auto a = c.assigned.begin();
  size_t i = 0;
  for (const auto& [id, d] : set) {
    roomWork* w = perNode[i++];
    while (a != c.assigned.end() && a->first < id) ++a;
    if (a == c.assigned.end() || a->first != id || !a->second.GPU) continue;
    auto m = c.modelOfLocked(id, a->second);
    if (!m) continue;
    int64_t members = 1;
    if (a->second.Role == "rpc") {
      auto head = c.assigned.find(a->second.Head);
      members = head == c.assigned.end() ? 2 : int64_t(head->second.Workers.size()) + 1;
    } else if (a->second.Role == "head") {
      members = int64_t(a->second.Workers.size()) + 1;
    }
    w->room.PlacedMiB += vramMiB(m->VRAMGiB) / members;
  }
  for (auto& [key, w] : rooms) {
    const int64_t reserve = std::max<int64_t>(w.room.TotalMiB / 20, 1024);
    w.room.FreeMiB = w.room.TotalMiB - reserve - w.room.PlacedMiB;
  }
  return rooms;
}

}  // namespace

std::map<std::string, MachineRoom> Controller::machinesLocked(const nodeMap& set) const {
  std::vector<roomWork*> perNode;
  std::map<std::string, MachineRoom> out;
  for (auto& [key, w] : buildRooms(*this, set, perNode)) out.emplace_hint(out.end(), key, std::move(w.room));
  return out;
}

// What a pass's rooms owe to the live set alone (machine, total), worked out once per pass;
// what the assignments take is added up at each use, since the pass changes them.
struct Controller::roomFrame {
  const nodeMap* live = nullptr;
  std::vector<int64_t> total;    // by room
  std::vector<size_t> roomOf;    // by node, in the set's order
  std::vector<int64_t> placed;   // by room, the scratch of each use
  std::map<std::string_view, size_t> roomOfID;  // the same, by node ID
  uint64_t version = 0;  // liveRoomsVersion when it was made
};

Controller::roomPass::roomPass(Controller& c, const nodeMap& live) : c_(c) {
  // The frame of the last pass still holds while no node came or went and no report
  // changed a room since.
  const bool kept = &live == c.liveCopy.get();
  if (kept && c.roomsKept && c.roomsKept->live == &live && c.roomsKept->version == c.liveRoomsVersion) {
    c_.rooms = c.roomsKept;
    return;
  }
  auto f = std::make_shared<roomFrame>();
  f->live = &live;
  f->version = c.liveRoomsVersion;
  std::vector<roomWork*> perNode;
  auto rooms = buildRooms(c, live, perNode, true);
  for (auto& [key, w] : rooms) {
    w.index = f->total.size();
    f->total.push_back(w.room.TotalMiB);
  }
  f->roomOf.reserve(perNode.size());
  for (const roomWork* w : perNode) f->roomOf.push_back(w->index);
  size_t i = 0;
  for (const auto& [id, d] : live) f->roomOfID.emplace_hint(f->roomOfID.end(), id, f->roomOf[i++]);
  f->placed.resize(f->total.size());
  if (kept) c_.roomsKept = f;
  c_.rooms = std::move(f);
}

Controller::roomPass::~roomPass() { c_.rooms.reset(); }

namespace {

int64_t perCardNeed(const CatalogModel& m) {
  int64_t need = vramMiB(m.VRAMGiB);
  const int64_t parts = std::max(m.Split, m.MaxSplit);
  if (parts >= 2) need /= parts;
  return need;
}

}  // namespace

// The pass frame's placed memory by room: the same sums as buildRooms.
void Controller::roomsPlacedLocked(const nodeMap& live) const {
  roomFrame& f = *rooms;
  std::fill(f.placed.begin(), f.placed.end(), 0);
  // The assignments are few beside the nodes, so they are the ones walked.
  for (auto a = assigned.begin(); a != assigned.end(); ++a) {
    const std::string& id = a->first;
    if (!a->second.GPU) continue;
    auto at = f.roomOfID.find(id);
    if (at == f.roomOfID.end()) continue;  // not live
    const size_t room = at->second;
    auto model = modelOfLocked(id, a->second);
    if (!model) continue;
    int64_t members = 1;
    if (a->second.Role == "rpc") {
      auto head = assigned.find(a->second.Head);
      members = head == assigned.end() ? 2 : int64_t(head->second.Workers.size()) + 1;
    } else if (a->second.Role == "head") {
      members = int64_t(a->second.Workers.size()) + 1;
    }
    f.placed[room] += vramMiB(model->VRAMGiB) / members;
  }
}

namespace {

// A machine with GPU memory keeps a reserve, and takes no share of a model that the rest
// cannot hold; one without any has no room to run out of.
bool tooFull(int64_t total, int64_t placed, int64_t need) {
  const int64_t reserve = std::max<int64_t>(total / 20, 1024);
  return total > 0 && total - reserve - placed < need;
}

}  // namespace

std::vector<bool> Controller::roomlessLocked(const nodeMap& live, const CatalogModel& m) const {
  std::vector<bool> out(live.size(), false);
  const int64_t need = perCardNeed(m);
  if (need <= 0) return out;
  if (rooms && rooms->live == &live) {
    roomsPlacedLocked(live);
    const roomFrame& f = *rooms;
    for (size_t i = 0; i < out.size(); i++) out[i] = tooFull(f.total[f.roomOf[i]], f.placed[f.roomOf[i]], need);
    return out;
  }
  std::vector<roomWork*> perNode;
  const auto rooms = buildRooms(*this, live, perNode);
  for (size_t i = 0; i < out.size(); i++) out[i] = tooFull(perNode[i]->room.TotalMiB, perNode[i]->room.PlacedMiB, need);
  return out;
}

bool Controller::noRoomLeavesNoneLocked(const nodeMap& live, const nodeIDSet& excluded, const CatalogModel& m) const {
  const std::vector<bool> roomless = roomlessLocked(live, m);
  auto e = excluded.begin();
  size_t i = 0;
  for (const auto& [id, d] : live) {
    if (roomless[i++]) continue;
    while (e != excluded.end() && *e < id) ++e;
    if (e == excluded.end() || *e != id) return false;
  }
  return true;
}

void Controller::excludeNoRoomLocked(const nodeMap& live, nodeIDSet& excluded, const CatalogModel& m) const {
  const std::vector<bool> roomless = roomlessLocked(live, m);
  // The nodes come in the set's order, so each goes in just before the first larger one.
  auto pos = excluded.begin();
  size_t i = 0;
  for (const auto& [id, d] : live) {
    if (!roomless[i++]) continue;
    while (pos != excluded.end() && *pos < id) ++pos;
    if (pos != excluded.end() && *pos == id) continue;
    excluded.insert(pos, id);
  }
}

void Controller::machineList(base::http::ResponseWriter& w, base::http::Request&) {
  std::string answer;
  {
    std::lock_guard lock(mu);
    auto rooms = machinesLocked(*liveNodesLocked(Now()));
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (auto& [key, room] : rooms) {  // the map keeps the rooms in byte order of their keys
      std::sort(room.Nodes.begin(), room.Nodes.end());
      list.push_back(room.ToJSON());
    }
    answer = encodeJSONResp(list);
  }
  writeEncodedJSON(w, answer);
}

}  // namespace garnock
