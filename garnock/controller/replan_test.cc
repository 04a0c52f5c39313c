/*
 * Drives the controller's placement pass with made-up nodes and a clock that stands still, then
 * checks who holds which model, what was logged and what was forgotten. The tests write straight
 * into the controller's maps (nodes, seen, assigned, cooldown, trust) and call methods whose names
 * end in Locked, for which they hold mu themselves. The fixture supplies the clock and one-GPU
 * nodes, so a case changes just the detail it is about. The release test goes a step further: a
 * release can set a cooldown, take pipeline partners along, save the state and run the placement
 * again.
 */
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/log_capture.h"
#include "garnock/controller/controller.h"

namespace garnock {
namespace {

const base::Time kNow = base::Time::Unix(1'781'000'000);

// Machine stays unset, so nodes made here share GPU memory only after a test gives them the same
// Machine name.
Descriptor gpuNode(const std::string& name) {
  Descriptor d;
  d.Node = name;
  d.Backends = {{.Engine = "cuda",
                 .Status = "ok",
                 .Devices = {{.ID = "CUDA0", .TotalMB = 24576, .FreeMB = 24000}},
                 .Bench = BenchResult{.GenerateTokS = 50}}};
  return d;
}

CatalogModel model(const std::string& name, int64_t replicas, int64_t split = 0) {
  CatalogModel m;
  m.Name = name;
  m.File = name + ".gguf";
  m.VRAMGiB = 4;
  m.Replicas = replicas;
  m.Split = split;
  return m;
}

// The controller's clock reads now through a captured this, so the fixture must stay where it was
// built. Cases therefore get it by reference; a moved fixture would leave the clock reading the
// old object.
struct fixture {
  std::unique_ptr<Controller> c = NewController({});
  base::Time now = kNow;
  fixture() {
    c->Now = [this] { return now; };
  }
  // Replaces the whole descriptor of id, so changes to its Machine, Backends or OwnModels must
  // come after this call.
  void live(const std::string& id, base::Duration ago = {}) {
    c->nodes[id] = gpuNode(id);
    c->seen[id] = now - ago;
  }
  // The nodes that hold `model`, in ID order.
  std::string holders(const std::string& model) {
    std::string out;
    for (const auto& [id, a] : c->assigned) {
      if (a.Model == model) out += (out.empty() ? "" : " ") + id;
    }
    return out;
  }
};

TEST(Replan, PlacesUpToTheGoal) {
  struct tc {
    const char* name;
    std::function<void(fixture&)> setup;
    std::string model;
    std::string holders;
    const char* log = nullptr;
  };
  const tc cases[] = {
      {"draining replicas and pipeline workers do not count",
       [](fixture& f) {
         // Of the three holders only a counts towards the goal of 2, so one replica is missing. c
         // and d are both free, and c, first in ID order, gets it.
         f.c->Catalog = {model("m", 2)};
         for (const char* id : {"a", "b", "c", "d", "w"}) f.live(id);
         f.c->assigned["a"] = {.Model = "m", .Engine = "cuda", .GPU = true};
         f.c->assigned["b"] = {.Model = "m", .Engine = "cuda", .GPU = true};
         f.c->assigned["w"] = {.Model = "m", .Engine = "cuda", .Role = "rpc", .Head = "x"};
         f.c->draining["b"] = f.now;
       },
       "m", "a b c w"},
      {"a model left out of the catalog loses its assignments",
       [](fixture& f) {
         f.c->Catalog = {model("m", 0)};
         f.live("a");
         f.c->assigned["a"] = {.Model = "gone", .Engine = "cuda"};
         f.c->instances["a"] = {};
         f.c->migrating["a"] = "b";
       },
       "gone", "", "model left the catalog; assignment released model=gone node=a"},
      {"a node seen exactly LostAfter ago is live, a nanosecond more is not",
       [](fixture& f) {
         f.c->Catalog = {model("m", 2)};
         f.live("edge", base::kSecond * 60);
         f.live("lost", base::kSecond * 60 + base::kNanosecond);
       },
       "m", "edge"},
      {"a cooldown that ends now no longer excludes",
       [](fixture& f) {
         // The goal of 2 has room for both nodes, so a single holder shows that the other was
         // refused: ends-now has a cooldown equal to the clock, cooling has one nanosecond left.
         f.c->Catalog = {model("m", 2)};
         f.live("ends-now");
         f.live("cooling");
         f.c->cooldown["ends-now|m"] = f.now;
         f.c->cooldown["cooling|m"] = f.now + base::kNanosecond;
       },
       "m", "ends-now", "placed model=m node=ends-now engine=cuda gpu=true"},
      {"a lost node that comes back gets its model back before others are placed",
       [](fixture& f) {
         // a is free and first in ID order, yet back gets the single replica. Its cooldown has a
         // minute to run, but lostOnly marks it as the result of a lost node and not of a failure
         // with the model, so it does not hold the node back.
         f.c->Catalog = {model("m", 1)};
         f.live("a");
         f.live("back");
         f.c->cooldown["back|m"] = f.now + base::kMinute;
         f.c->lostOnly["back|m"] = true;
       },
       "m", "back", "placed back on its returning node model=m node=back"},
      {"own models come first, on their own nodes",
       [](fixture& f) {
         // mine takes a before catalog models are placed, so m goes to b although a comes first in
         // ID order.
         f.c->Catalog = {model("m", 1)};
         f.live("a");
         f.live("b");
         f.c->owners["a"] = "alice";
         f.c->nodes["a"].OwnModels = {{.Name = "mine", .File = "mine.gguf", .SHA256 = std::string(64, 'b'),
                                      .Size = int64_t(4) << 30}};
       },
       "m", "b", "placed own model model=mine node=a engine=cuda gpu=true"},
      {"quarantined and uncleared nodes are left out",
       [](fixture& f) {
         CatalogModel m = model("m", 3);
         m.Class = "internal";
         f.c->Catalog = {m};
         for (const char* id : {"partner", "volunteer", "quarantined"}) f.live(id);
         f.c->trust = {{"partner", "partner"}, {"volunteer", "volunteer"}, {"quarantined", "partner"}};
         f.c->quarantined["quarantined"] = {};
       },
       "m", "partner"},
      {"a machine filled by one placement takes no second",
       [](fixture& f) {
         // The first 14 GiB leave about 8.8 of the 22.8 GiB that a 24 GiB machine can give out,
         // too little for another 14. b is idle but draws on the same memory as a.
         CatalogModel m = model("m", 2);
         m.VRAMGiB = 14;
         f.c->Catalog = {m};
         f.live("a");
         f.live("b");
         f.c->nodes["a"].Machine = f.c->nodes["b"].Machine = "one-box";  // 24576 MiB between them
       },
       "m", "a"},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    base::log::CapturedDefaultLog log;
    fixture f;
    t.setup(f);
    {
      std::lock_guard lock(f.c->mu);
      f.c->replanLocked();
    }
    EXPECT_EQ(f.holders(t.model), t.holders);
    if (t.log) {
      EXPECT_EQ(log.count(t.log), 1);
    }
    for (const auto& [id, a] : f.c->assigned) {
      // New whole-model placements must carry the time of the pass. a and b are passed over
      // because some cases put assignments there by hand, without an assignedAt.
      if (a.Role.empty() && id != "a" && id != "b") {
        EXPECT_EQ(f.c->assignedAt[id], f.now) << id;
      }
    }
  }
}

// A model below its goal is named with the first reason that keeps every node off it,
// once while that reason stays, and again after the memory is cleared (a catalog change).
TEST(Replan, NamesWhyAModelIsNotPlaced) {
  auto cpuNode = [](fixture& f, const std::string& id) {
    f.live(id);
    f.c->nodes[id].Backends = {{.Engine = "cpu", .Status = "ok", .Bench = BenchResult{.GenerateTokS = 5}}};
  };
  // 40 GiB exceeds the 24 GiB of a test GPU, so no GPU node fits and cpuOK decides how the message
  // ends.
  auto big = [](bool cpuOK) {
    CatalogModel m = model("m", 1);
    m.VRAMGiB = 40;
    m.CPUOK = cpuOK;
    return m;
  };
  struct tc {
    std::function<void(fixture&)> setup;
    std::string reason;
  };
  const tc cases[] = {
      {[](fixture& f) { f.c->Catalog = {model("m", 1)}; }, "no node is online"},
      {[&](fixture& f) {
         f.c->Catalog = {big(false)};
         f.live("g");
       },
       "no node fits its memory (it needs 40.0 GiB free on one GPU) and it is not cpu_ok"},
      {[&](fixture& f) {
         f.c->Catalog = {big(true)};
         f.live("g");
       },
       "no node fits its memory (it needs 40.0 GiB free on one GPU) and no online node has a CPU engine"},
      {[&](fixture& f) {
         f.c->Catalog = {model("m", 1)};
         cpuNode(f, "c");
       },
       "no online node has a GPU engine, and it is not cpu_ok"},
      {[](fixture& f) {
         // The first of the two replicas goes to a in this same pass. The reason is about the
         // second, for which a is already taken.
         f.c->Catalog = {model("m", 2)};
         f.live("a");
       },
       "every node that could run it already serves a model (this one or another)"},
      {[](fixture& f) {
         CatalogModel m = model("m", 1);
         m.Class = "internal";
         f.c->Catalog = {m};
         f.live("v");
         f.c->trust["v"] = "volunteer";
       },
       "no node that could run it may take it (not cleared for internal)"},
      // The node first in ID order names the reason.
      {[](fixture& f) {
         CatalogModel m = model("m", 1);
         m.Class = "internal";
         f.c->Catalog = {m};
         f.live("q");
         f.live("v");
         f.c->trust = {{"q", "partner"}, {"v", "volunteer"}};
         f.c->quarantined["q"] = {};
       },
       "no node that could run it may take it (quarantined)"},
      {[](fixture& f) {
         // 23 GiB is below the GPU's total of 24 GiB and the 24000 MiB (about 23.4 GiB) it reports
         // free, so a counts as a node that could run m. What refuses it is the machine's budget
         // after the reserve.
         CatalogModel m = model("m", 1);
         m.VRAMGiB = 23;  // what 24 GiB keeps free after its reserve is 22.8 GiB
         f.c->Catalog = {m};
         f.live("a");
       },
       "no machine that could run it has 23.0 GiB of GPU memory left"},
      {[](fixture& f) {
         f.c->Catalog = {model("m", 1)};
         f.live("a");
         f.c->cooldown["a|m"] = f.now + base::kMinute;
       },
       "the nodes that could run it are cooling down after a failure with it"},
      // Each node left out by a different filter: the reason is the filter that took the
      // last one, in the pass's order.
      {[](fixture& f) {
         // vol falls to its clearance, busy to the filler it serves, full to the memory left on
         // the shared machine (m needs 14 GiB), and cool, the last one left, to its cooldown.
         // filler already has its one replica, so the pass does not place it again.
         CatalogModel m = model("m", 1);
         m.Class = "internal";
         m.VRAMGiB = 14;
         CatalogModel filler = model("filler", 1);
         filler.VRAMGiB = 12;
         f.c->Catalog = {m, filler};
         for (const char* id : {"busy", "cool", "full", "vol"}) f.live(id);
         f.c->trust = {{"busy", "partner"}, {"cool", "partner"}, {"full", "partner"}, {"vol", "volunteer"}};
         f.c->nodes["busy"].Machine = f.c->nodes["full"].Machine = "one-box";
         f.c->assigned["busy"] = {.Model = "filler", .GPU = true};  // one-box has 10.8 GiB left
         f.c->cooldown["cool|m"] = f.now + base::kMinute;
       },
       "the nodes that could run it are cooling down after a failure with it"},
      {[](fixture& f) {
         // Clearance is tested before occupancy: vol is already out when a, which took the first
         // replica in this pass, is found to be serving. The later filter gives the reason.
         CatalogModel m = model("m", 2);
         m.Class = "internal";
         f.c->Catalog = {m};
         f.live("a");
         f.live("vol");
         f.c->trust = {{"a", "partner"}, {"vol", "volunteer"}};
       },
       "every node that could run it already serves a model (this one or another)"},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.reason);
    base::log::CapturedDefaultLog log;
    fixture f;
    t.setup(f);
    const std::string line = "WARN model not placed model=m ";
    // Declared after the fixture, so the lock is released before the controller that owns the
    // mutex is destroyed.
    std::lock_guard lock(f.c->mu);
    f.c->replanLocked();
    ASSERT_EQ(log.count(line), 1);
    EXPECT_EQ(log.count("reason=\"" + t.reason + "\""), 1) << log.lines.back();
    f.c->replanLocked();
    EXPECT_EQ(log.count(line), 1) << "the same reason is not logged twice";
    // unplacedWhy remembers the reason already logged for a model. Once it is emptied the
    // unchanged reason is news again, and the running total of lines rises from 1 to 2.
    f.c->unplacedWhy.clear();
    f.c->replanLocked();
    EXPECT_EQ(log.count(line), 2);
  }
  // A model that reaches its goal is not named, and forgets its reason.
  base::log::CapturedDefaultLog log;
  fixture f;
  f.c->Catalog = {model("m", 1)};
  f.live("a");
  std::lock_guard lock(f.c->mu);
  f.c->replanLocked();
  EXPECT_EQ(log.count("model not placed"), 0);
  EXPECT_TRUE(f.c->unplacedWhy.empty());
}

// A pass keeps what it learnt of the machines for the next while the reports stay the
// same; a report that moves a node to another machine or changes its GPU memory must be
// seen by the next pass.
TEST(Replan, APassSeesMachinesChangedSinceTheLast) {
  fixture f;
  CatalogModel first = model("first", 1), second = model("second", 1);
  first.VRAMGiB = second.VRAMGiB = 14;
  f.c->Catalog = {first};
  f.live("a");
  f.live("b");
  std::lock_guard lock(f.c->mu);
  f.c->replanLocked();
  ASSERT_EQ(f.holders("first"), "a");

  f.c->Catalog.push_back(second);
  // a already serves, which leaves b for second. A pass that still took b for a machine of its own
  // would see 22.8 GiB there and place the model.
  f.c->nodes["a"].Machine = f.c->nodes["b"].Machine = "one-box";  // 8.8 GiB left beside "first"
  f.c->replanLocked();
  EXPECT_EQ(f.holders("second"), "");
  f.c->nodes["b"].Machine = "";
  // 15000 MiB are about 14.6 GiB, enough for 14 before the reserve and too little after it. FreeMB
  // stays at 24000, so the refusal comes from TotalMB.
  f.c->nodes["b"].Backends[0].Devices[0].TotalMB = 15000;  // 13.6 GiB after its reserve
  f.c->replanLocked();
  EXPECT_EQ(f.holders("second"), "");
  f.c->nodes["b"].Backends[0].Devices[0].TotalMB = 24576;
  f.c->replanLocked();
  EXPECT_EQ(f.holders("second"), "b");
}

// The catalog is empty, so the assignment of a counts as gone. Its entries in all four maps must
// go together, or later work on node a would find remains of the old model.
TEST(Replan, GoneModelsLeaveNoTraces) {
  fixture f;
  f.live("a");
  f.c->assigned["a"] = {.Model = "gone"};
  f.c->assignedAt["a"] = f.now;
  f.c->instances["a"] = {};
  f.c->migrating["a"] = "old";
  std::lock_guard lock(f.c->mu);
  f.c->dropUncataloguedLocked();
  EXPECT_TRUE(f.c->assigned.empty() && f.c->assignedAt.empty() && f.c->instances.empty() && f.c->migrating.empty());
  EXPECT_TRUE(f.c->cooldown.empty()) << "no cooldown for a model that is gone";
}

TEST(Release, CooldownsAndPipelinePartners) {
  base::fs::TempDir dir;
  base::log::CapturedDefaultLog log;
  fixture f;
  f.c->StatePath = dir.Path("state.json");
  // A head and three workers make up the split of 4. Once w2 is lost and w3 holds another model,
  // at most h, w1 and n are left, too few to build p again after the release.
  f.c->Catalog = {model("p", 1, 4), model("other", 0)};
  for (const char* id : {"h", "w1", "w3", "n"}) f.live(id);
  f.live("w2", base::kSecond * 70);  // the worker fell silent
  std::lock_guard lock(f.c->mu);

  f.c->releaseLocked("n", "engine never came up");
  EXPECT_FALSE(base::fs::Exists(f.c->StatePath)) << "a node without an assignment changes nothing";
  EXPECT_TRUE(f.c->cooldown.empty());

  f.c->assigned = {{"h", {.Model = "p", .Role = "head", .Workers = {"w1", "w2", "w3"}}},
                   {"w1", {.Model = "p", .Role = "rpc", .Head = "h"}},
                   {"w2", {.Model = "p", .Role = "rpc", .Head = "h"}},
                   {"w3", {.Model = "other", .Role = "rpc", .Head = "h"}},
                   {"n", {.Model = "m", .Engine = "cuda"}}};
  for (const auto& [id, a] : f.c->assigned) f.c->instances[id] = {};
  // The release goes from the worker to its head, and from there to the workers that hold the same
  // model. That gives one "pipeline member" line each for h and w1; only w2, which failed, gets a
  // cooldown.
  f.c->releaseLocked("w2", "node lost");
  EXPECT_EQ(f.holders("p"), "") << "the head and the other worker of the model go too";
  EXPECT_EQ(f.c->assigned.at("w3").Model, "other") << "a partner that holds another model stays";
  EXPECT_EQ(log.count("reason=\"pipeline member w2 failed\""), 2);
  EXPECT_EQ(f.c->cooldown, (std::map<std::string, base::Time>{{"w2|p", f.now + base::kMinute * 10}}));
  EXPECT_EQ(f.c->lostOnly, (std::map<std::string, bool>{{"w2|p", true}}));
  EXPECT_TRUE(base::fs::Exists(f.c->StatePath)) << "a release saves";

  // "engine never came up" keeps the model off the node for the cooldown, not the node
  // off every model.
  f.c->Catalog = {model("m", 1), model("m2", 1)};
  f.c->assigned = {{"n", {.Model = "m", .Engine = "cuda"}}};
  // The right-hand side copies the descriptor of n before the old map is replaced. With n alone
  // left, neither model has anywhere else to go.
  f.c->nodes = {{"n", f.c->nodes.at("n")}};
  // The release runs a placement itself: the new cooldown bars m from n, so n, free again, takes
  // m2 within the same call.
  f.c->releaseLocked("n", "engine never came up");
  // at throws when there is no entry, so this asks for a recorded false. The node was not lost, so
  // it must wait out the cooldown, unlike w2 above.
  EXPECT_FALSE(f.c->lostOnly.at("n|m"));
  EXPECT_EQ(f.holders("m"), "");
  EXPECT_EQ(f.holders("m2"), "n");
  f.c->Catalog = {model("p", 1, 4)};

  // Releasing a head releases its workers; a worker whose head holds nothing releases
  // nothing else.
  f.c->assigned = {{"h", {.Model = "p", .Role = "head", .Workers = {"w1"}}},
                   {"w1", {.Model = "p", .Role = "rpc", .Head = "h"}},
                   {"w2", {.Model = "p", .Role = "rpc", .Head = "gone"}},
                   {"w3", {.Model = "p", .Role = "rpc", .Head = "gone"}}};
  f.c->releaseLocked("h", "quarantined: test");
  EXPECT_FALSE(f.c->assigned.count("w1"));
  // w2 and w3 name the same head, but gone has no assignment to follow, so the release does not
  // reach w3.
  f.c->releaseLocked("w2", "identity revoked");
  EXPECT_TRUE(f.c->assigned.count("w3"));
}

}  // namespace
}  // namespace garnock
