#include "garnock/controller/machines.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "garnock/test_support/controller_testing.h"

namespace garnock {
namespace {

const base::Time kNow = base::Time::Unix(1'781'000'000);
constexpr int64_t kGiB = int64_t(1) << 30;

// A node whose one working backend lists devices of these sizes (MiB), on a computer
// whose probed GPUs are `facts` (GiB each).
Descriptor node(const std::string& name, const std::string& machine, std::vector<int64_t> devicesMiB,
                std::vector<int64_t> factsGiB = {}) {
  Descriptor d;
  d.Node = name;
  d.Machine = machine;
  BackendStatus b{.Engine = "cuda", .Status = "ok"};
  for (size_t i = 0; i < devicesMiB.size(); i++) {
    b.Devices.push_back({.ID = "CUDA" + std::to_string(i), .Backend = "CUDA", .TotalMB = devicesMiB[i]});
  }
  d.Backends = {b, {.Engine = "broken", .Status = "fail", .Devices = {{.TotalMB = 999999}}}};
  for (int64_t g : factsGiB) d.Facts.push_back({.Name = "RTX 4090", .TotalB = g * kGiB});
  return d;
}

CatalogModel model(const std::string& name, double gib, int64_t split = 0, int64_t maxSplit = 0) {
  CatalogModel m;
  m.Name = name;
  m.VRAMGiB = gib;
  m.Split = split;
  m.MaxSplit = maxSplit;
  return m;
}

TEST(Machines, TotalsReserveAndPlacedMemory) {
  auto c = NewController({model("m10", 10.5), model("m60", 60, 3)});
  // Two nodes each using one of their computer's two 24 GiB cards.
  nodeMap twoCards = {{"n1", node("a", "mach1", {24576}, {24, 24})}, {"n2", node("b", "mach1", {24576}, {24, 24})}};
  auto rooms = c->machinesLocked(twoCards);
  ASSERT_EQ(rooms.size(), 1u);
  EXPECT_EQ(rooms["mach1"], (MachineRoom{"mach1", {"a", "b"}, 49152, 0, 49152 - 2457}));

  // One node using both cards of the same computer.
  rooms = c->machinesLocked({{"n1", node("a", "mach1", {24576, 24576}, {24, 24})}});
  EXPECT_EQ(rooms["mach1"].TotalMiB, 49152);

  struct reserveCase {
    int64_t total, reserve;
  };
  for (auto [total, reserve] : {reserveCase{16384, 1024}, {20479, 1024}, {40960, 2048}, {0, 1024}}) {
    rooms = c->machinesLocked({{"n", node("a", "", total ? std::vector<int64_t>{total} : std::vector<int64_t>{})}});
    EXPECT_EQ(rooms["node:n"].FreeMiB, total - reserve) << total;
  }

  // A 10.5 GiB GPU model, a CPU assignment, and a 60 GiB pipeline of a head and two
  // workers, each member on a computer of its own.
  nodeMap fleet = {{"g", node("g", "", {24576})},   {"cpu", node("cpu", "", {})},
                   {"h", node("h", "mh", {24576})}, {"w1", node("w1", "mw1", {24576})},
                   {"w2", node("w2", "mw2", {24576})}};
  c->assigned["g"] = {.Model = "m10", .GPU = true};
  c->assigned["cpu"] = {.Model = "m10", .GPU = false};
  c->assigned["h"] = {.Model = "m60", .GPU = true, .Role = "head", .Workers = {"w1", "w2"}};
  c->assigned["w1"] = {.Model = "m60", .GPU = true, .Role = "rpc", .Head = "h"};
  c->assigned["w2"] = {.Model = "m60", .GPU = true, .Role = "rpc", .Head = "h"};
  rooms = c->machinesLocked(fleet);
  EXPECT_EQ(rooms["node:g"].PlacedMiB, 10752);
  EXPECT_EQ(rooms["node:cpu"].PlacedMiB, 0);
  for (const char* k : {"mh", "mw1", "mw2"}) EXPECT_EQ(rooms[k].PlacedMiB, 20480) << k;
  // A worker whose head holds nothing counts as one of two.
  c->assigned.erase("h");
  EXPECT_EQ(c->machinesLocked(fleet)["mw1"].PlacedMiB, 30720);
  // An assignment whose model is gone places nothing.
  c->assigned["g"].Model = "gone";
  EXPECT_EQ(c->machinesLocked(fleet)["node:g"].PlacedMiB, 0);
}

TEST(Machines, NoRoomExcludesGPUMachinesOnly) {
  auto c = NewController({model("filler", 23400.0 / 1024)});
  // 30 GiB with an automatic split of up to 4 needs 7680 MiB per node.
  const CatalogModel big = model("big", 30, 0, 4);
  nodeMap live = {
      {"small", node("small", "", {32000})},  // 32000 - 1600 reserve - 23400 placed = 7000 free
      {"roomy", node("roomy", "", {32000})},
      {"cpu", node("cpu", "", {})},
  };
  c->assigned["small"] = {.Model = "filler", .GPU = true};
  nodeIDSet excluded = {"already"};
  c->excludeNoRoomLocked(live, excluded, big);
  EXPECT_EQ(excluded, (nodeIDSet{"already", "small"}));

  excluded.clear();
  c->excludeNoRoomLocked(live, excluded, model("tiny", 0));
  EXPECT_TRUE(excluded.empty()) << "a model that needs no GPU memory excludes nothing";
}

// Inside a re-planning pass the rooms come from the pass's frame; they must exclude exactly
// what a fresh build of the rooms excludes, as the assignments change under it, and the
// shortcut that only asks whether anyone is left must agree with the set.
TEST(Machines, ThePassFrameExcludesWhatAFreshBuildDoes) {
  auto c = NewController({model("m10", 10.5), model("m60", 60, 3), model("m20", 20)});
  const nodeMap live = {{"a1", node("a1", "ma", {24576}, {24, 24})}, {"a2", node("a2", "ma", {24576}, {24, 24})},
                        {"b", node("b", "", {24576})},             {"cpu", node("cpu", "", {})},
                        {"h", node("h", "mh", {24576})},           {"w1", node("w1", "mw", {24576})},
                        {"w2", node("w2", "mw", {24576})}};
  const std::vector<CatalogModel> asks = {model("need4", 4), model("need12", 12), model("need23", 23),
                                          model("split", 30, 0, 4), model("none", 0)};
  auto compare = [&](const std::string& when) {
    for (const CatalogModel& m : asks) {
      for (const nodeIDSet& start : {nodeIDSet{}, nodeIDSet{"a1", "zz"}, nodeIDSet{"a1", "a2", "b", "cpu", "h", "w1", "w2"}}) {
        nodeIDSet fresh = start, framed = start;
        c->excludeNoRoomLocked(live, fresh, m);
        {
          Controller::roomPass pass(*c, live);
          c->excludeNoRoomLocked(live, framed, m);
          const bool none = std::all_of(live.begin(), live.end(), [&](const auto& n) { return fresh.count(n.first) != 0; });
          EXPECT_EQ(c->noRoomLeavesNoneLocked(live, start, m), none) << when << " " << m.Name;
        }
        EXPECT_EQ(framed, fresh) << when << " " << m.Name;
      }
    }
  };
  compare("empty plan");
  c->assigned["a1"] = {.Model = "m10", .GPU = true};
  c->assigned["b"] = {.Model = "m20", .GPU = true};
  c->assigned["cpu"] = {.Model = "m10", .GPU = false};
  compare("some placed");
  c->assigned["h"] = {.Model = "m60", .GPU = true, .Role = "head", .Workers = {"w1", "w2"}};
  c->assigned["w1"] = {.Model = "m60", .GPU = true, .Role = "rpc", .Head = "h"};
  c->assigned["w2"] = {.Model = "m60", .GPU = true, .Role = "rpc", .Head = "h"};
  compare("a pipeline");
  c->assigned.erase("h");
  compare("a headless worker");
}

TEST(Machines, OperatorViewListsLiveMachinesSorted) {
  auto c = NewController({});
  c->Now = [] { return kNow; };
  c->nodes = {{"n2", node("zeta", "m1", {8192})}, {"n1", node("alpha", "m1", {8192})},
              {"n3", node("solo", "", {})}, {"old", node("old", "m0", {8192})}};
  c->seen = {{"n1", kNow - c->LostAfter}, {"n2", kNow}, {"n3", kNow}, {"old", kNow - c->LostAfter - base::kNanosecond}};
  auto h = c->Handler();
  auto req = testing::inProcess("GET", "/v1/machines", nullptr);
  base::http::ResponseRecorder w(req.get());
  h(w, *req);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(),
            R"([{"machine":"m1","nodes":["alpha","zeta"],"total_mib":8192,"placed_mib":0,"free_mib":7168},)"
            R"({"machine":"node:n3","nodes":["solo"],"total_mib":0,"placed_mib":0,"free_mib":-1024}])"
            "\n");
}

// The live set is kept between calls and brought up to date; it must be what a fresh walk
// of the reports and the times they were heard gives, and never change under a holder.
TEST(Machines, TheKeptLiveSetFollowsTheReports) {
  auto c = NewController({});
  auto hear = [&](const std::string& id, base::Time at) {
    c->nodes[id] = node(id, "m-" + id, {24576});
    c->seen[id] = at;
  };
  auto fresh = [&](base::Time now) {
    nodeMap out;
    for (const auto& [id, at] : c->seen) {
      if (c->nodes.count(id) && now - at <= c->LostAfter) out.emplace(id, c->nodes.at(id));
    }
    return out;
  };
  for (const char* id : {"b", "d", "f"}) hear(id, kNow);
  EXPECT_EQ(*c->liveNodesLocked(kNow), fresh(kNow));
  struct step {
    const char* name;
    std::function<void()> change;
  };
  const step steps[] = {
      {"nothing changed", [] {}},
      {"a report changed", [&] { c->nodes["d"].Machine = "elsewhere"; }},
      {"a node came before, between and after the others", [&] {
         for (const char* id : {"a", "c", "g"}) hear(id, kNow);
       }},
      {"a node fell silent", [&] { c->seen["c"] = kNow - c->LostAfter - base::kSecond; }},
      {"the first and the last left at once", [&] {
         c->nodes.erase("a");
         c->seen.erase("g");
       }},
      {"a silent node was heard again", [&] { c->seen["c"] = kNow; }},
      {"a node was heard but never reported", [&] { c->seen["e"] = kNow; }},
  };
  for (const step& s : steps) {
    s.change();
    EXPECT_EQ(*c->liveNodesLocked(kNow), fresh(kNow)) << s.name;
  }

  auto held = c->liveNodesLocked(kNow);
  const nodeMap before = *held;
  c->nodes["b"].Machine = "moved";
  c->seen.erase("d");
  EXPECT_EQ(*c->liveNodesLocked(kNow), fresh(kNow));
  EXPECT_EQ(*held, before) << "a set still held is left as it was";
  held.reset();
  c->nodes["f"].Country = "DE";
  EXPECT_EQ(*c->liveNodesLocked(kNow), fresh(kNow));
}

}  // namespace
}  // namespace garnock
