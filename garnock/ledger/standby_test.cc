// Standby pay on a moved clock, over registered nodes with hand-made descriptors: which
// nodes stand ready, how GPU-hours and credits accrue per machine and day, and how they
// are booked into the account.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "garnock/controller/controller.h"
#include "garnock/test_support/ledger_testing.h"

namespace garnock {
namespace {

using testing::ledgerRig;

// The defaults describe a node that is ready: 24000 MiB free is above the 8192 needed. An empty
// machine name makes the node a machine of its own, and with 0 facts the machine's cap falls back
// to the GPU count.
struct gpuSpec {
  int64_t gpus = 1;
  int64_t freeMB = 24000;
  bool bench = true;
  std::string machine{};
  int64_t facts = 0;
};

Descriptor descriptor(const std::string& name, const gpuSpec& g) {
  Descriptor d{.Node = name, .Machine = g.machine};
  BackendStatus b{.Engine = "cuda", .Status = "ok"};
  for (int64_t i = 0; i < g.gpus; ++i) b.Devices.push_back({.ID = "CUDA" + std::to_string(i), .Backend = "CUDA", .FreeMB = g.freeMB});
  if (g.bench) b.Bench = BenchResult{.GenerateTokS = 50};
  d.Backends.push_back(b);
  // Only the number of facts matters to standby pay, so the entries stay blank.
  d.Facts.resize(size_t(g.facts));
  return d;
}

// A volunteer node of alice's, heard from now.
void addNode(ledgerRig& rig, const std::string& id, const Descriptor& d, const std::string& owner = "alice") {
  // Fills the maps that standbyStatusLocked reads, without going through registration; a test then
  // changes single entries to reach the other states.
  rig.c->nodes[id] = d;
  rig.c->trust[id] = "volunteer";
  rig.c->owners[id] = owner;
  rig.c->seen[id] = rig.now;
}

// Moves the clock and lets every node report at the new time.
void moveTo(ledgerRig& rig, base::Time t) {
  // Without the fresh report times, the nodes would fall offline as the clock moves on and stop
  // accruing.
  rig.now = t;
  for (auto& [id, at] : rig.c->seen) at = t;
}

standbyState status(ledgerRig& rig, const std::string& node) {
  std::lock_guard lock(rig.c->mu);
  return rig.c->standbyStatusLocked(node, rig.now);
}

TEST(Standby, StatesOfNodes) {
  ledgerRig rig;  // rate 0: states are still shown, nothing accrues
  addNode(rig, "ready", descriptor("a", {.gpus = 2}));
  // 100 MiB free is far below the minimum, so only the assignment in the next line makes this node
  // ready.
  addNode(rig, "assigned", descriptor("b", {.gpus = 2, .freeMB = 100}));
  rig.c->assigned["assigned"] = Assignment{.Model = "m"};
  // Below the default minimum of 8192 MiB, so the 6000 comes back as the detail.
  addNode(rig, "low", descriptor("c", {.freeMB = 6000}));
  addNode(rig, "nobench", descriptor("d", {.bench = false}));
  // Both backends fail; the detail has to be the reason of the first, not "second".
  Descriptor failed{.Node = "e"};
  failed.Backends = {{.Engine = "cuda", .Status = "fail", .Reason = "list-devices: exit status 1"},
                     {.Engine = "vulkan", .Status = "fail", .Reason = "second"}};
  addNode(rig, "failed", failed);
  addNode(rig, "quarantined", descriptor("f", {}));
  rig.c->quarantined["quarantined"] = {};
  addNode(rig, "partner", descriptor("g", {}));
  rig.c->trust["partner"] = "partner";
  Descriptor own = descriptor("h", {});
  own.OwnOnly = true;
  addNode(rig, "own", own);
  addNode(rig, "silent", descriptor("i", {}));
  // The silence has to be longer than LostAfter for the node to count as offline.
  rig.c->seen["silent"] = rig.now - base::kMinute * 2;

  struct want {
    std::string node, state, detail;
    int64_t gpus;
  };
  const std::vector<want> cases = {
      {"ready", "ready", "", 2},       {"assigned", "ready", "", 2},
      {"low", "low-vram", "6000", 0},  {"nobench", "no-bench", "", 0},
      {"failed", "gpu-failed", "list-devices: exit status 1", 0},
      {"quarantined", "quarantined", "", 0},
      {"partner", "", "", 0},          {"own", "", "", 0},
      {"silent", "offline", "", 0},    {"unknown", "", "", 0},
  };
  for (const want& tc : cases) {
    SCOPED_TRACE(tc.node);
    const standbyState st = status(rig, tc.node);
    EXPECT_EQ(st.State, tc.state);
    EXPECT_EQ(st.Detail, tc.detail);
    EXPECT_EQ(st.GPUs, tc.gpus);
  }

  // Four passes a minute apart over ready nodes would pay if the rate were above 0, so the empty
  // record below is due to the rate alone.
  for (int minute = 0; minute <= 3; ++minute) {
    moveTo(rig, rig.now + base::kMinute);
    rig.c->Reap();
  }
  EXPECT_TRUE(rig.c->standby.empty());
  auto view = nlohmann::json::parse(rig.call("GET", "/v1/tenants/alice/contributions").body());
  EXPECT_FALSE(view.contains("standby"));

  // A node restored from the state file has not reported since the start.
  {
    std::lock_guard lock(rig.c->mu);
    ASSERT_TRUE(rig.c->saveLocked());
  }
  ASSERT_TRUE(rig.c->LoadState(rig.c->StatePath));
  EXPECT_EQ(status(rig, "ready").State, "offline");
  // The clock has to move on before the new report: a time equal to restoredAt would still read as
  // not heard from.
  rig.now = rig.now + base::kSecond;
  rig.c->seen["ready"] = rig.now;
  EXPECT_EQ(status(rig, "ready").State, "ready");
}

// The first pass only sets the starting time, so passes at minutes 0 and 1 pay for one minute. At
// rate 1 the credits equal the GPU-hours unless the cap cuts them. A case with 0 GPU-hours expects
// no record at all.
TEST(Standby, AccrualPerMachineGapAndCap) {
  struct accrual {
    std::string name;
    std::function<void(ledgerRig&)> nodes;
    std::vector<int> minutes;  // the passes, in minutes from the start
    double gpuHours, credits;
    double cap = 0;
  };
  const std::vector<accrual> cases = {
      {"an assigned node counts all its GPUs",
       [](ledgerRig& rig) {
         addNode(rig, "n", descriptor("n", {.gpus = 3, .freeMB = 10}));
         rig.c->Catalog = {CatalogModel{.Name = "m"}};  // the reaper keeps only catalogued assignments
         rig.c->assigned["n"] = Assignment{.Model = "m"};
       },
       {0, 1}, 3.0 / 60, 3.0 / 60},
      {"two nodes on a 2-GPU machine count 2",
       [](ledgerRig& rig) {
         // The nodes sum to 4 GPUs, but the machine's cap of 2 holds: 2 GPUs for one minute are
         // 2/60 of an hour.
         addNode(rig, "a", descriptor("a", {.gpus = 2, .machine = "m1", .facts = 2}));
         addNode(rig, "b", descriptor("b", {.gpus = 2, .machine = "m1", .facts = 2}));
       },
       {0, 1}, 2.0 / 60, 2.0 / 60},
      {"machines of one owner add up",
       [](ledgerRig& rig) {
         // One node has a named machine and the other none, so they make two machines of 1 GPU
         // each.
         addNode(rig, "a", descriptor("a", {.machine = "m1"}));
         addNode(rig, "b", descriptor("b", {}));
       },
       {0, 1}, 2.0 / 60, 2.0 / 60},
      {"a 4-minute gap credits 4 minutes", [](ledgerRig& rig) { addNode(rig, "n", descriptor("n", {})); }, {0, 4},
       4.0 / 60, 4.0 / 60},
      {"a 6-minute gap credits nothing", [](ledgerRig& rig) { addNode(rig, "n", descriptor("n", {})); }, {0, 6}, 0,
       0},
      {"a pass within the minute does nothing", [](ledgerRig& rig) { addNode(rig, "n", descriptor("n", {})); },
       {0, 1, 1}, 1.0 / 60, 1.0 / 60},
      {"the daily cap stops the credits, not the hours",
       [](ledgerRig& rig) { addNode(rig, "n", descriptor("n", {.gpus = 100})); }, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       1000.0 / 60, 10, 10},
  };
  for (const accrual& tc : cases) {
    SCOPED_TRACE(tc.name);
    ledgerRig rig;
    rig.c->StandbyRate = 1;
    rig.c->StandbyDailyCap = tc.cap;
    tc.nodes(rig);
    const base::Time start = rig.now;
    // A minute listed twice gives a gap of zero, which the pass must ignore. In the cap case each
    // pass is worth 100/60 = 1.67 credits, so the sixth paid minute reaches 10 and the last four
    // add hours only.
    for (int m : tc.minutes) {
      moveTo(rig, start + base::kMinute * m);
      rig.c->Reap();
    }
    auto it = rig.c->standby.find("alice");
    if (tc.gpuHours == 0) {
      EXPECT_EQ(it, rig.c->standby.end());
      continue;
    }
    ASSERT_NE(it, rig.c->standby.end());
    EXPECT_NEAR(it->second.GPUHours, tc.gpuHours, 1e-4);
    // The runs last 10 minutes at most, so no hourly booking has happened and all credits are
    // still in Unflushed.
    EXPECT_NEAR(it->second.Unflushed, tc.credits, 1e-4);
    EXPECT_EQ(it->second.Day, "2025-12-06");
    auto saved = nlohmann::json::parse(rig.read(""));
    EXPECT_NEAR(saved["standby"]["alice"]["gpu_hours"].get<double>(), tc.gpuHours, 1e-4) << "saved as it accrues";
  }
}

TEST(Standby, BookedHourlyIntoGiftPayingDebtFirstAndAtTheDayChange) {
  ledgerRig rig;
  rig.c->StandbyRate = 1;
  rig.account("alice").Owed = 0.25;
  addNode(rig, "n", descriptor("n", {}));
  const base::Time start = rig.now;
  // The pass at minute 0 sets the clock, and the one at minute 1 makes the record and starts its
  // hour. The pass at minute 61 is thus the first to book, after 61 paid minutes.
  for (int m = 0; m <= 61; ++m) {
    moveTo(rig, start + base::kMinute * m);
    rig.c->Reap();
  }
  Account& a = rig.account("alice");
  // Picks the entries by kind, so that other lines in the account's log do not disturb the counts.
  auto standbyEntries = [&] {
    std::vector<AccountEntry> out;
    for (const AccountEntry& e : a.Log) {
      if (e.Kind == "standby") out.push_back(e);
    }
    return out;
  };
  auto booked = standbyEntries();
  ASSERT_EQ(booked.size(), 1u);
  // Accrued from minute 1 to minute 61, booked at minute 61: an hour after the record began.
  EXPECT_NEAR(booked[0].Credits, 61.0 / 60, 1e-4);
  EXPECT_EQ(booked[0].Note, "开机待命 2025-12-06，1.0 GPU·小时");
  EXPECT_DOUBLE_EQ(a.Owed, 0);
  // The entry shows the full 1.0167 credits, but 0.25 of them went to the debt, so Gift holds
  // 0.7667.
  EXPECT_NEAR(a.Gift, 61.0 / 60 - 0.25, 1e-4);
  EXPECT_NE(rig.read(".accounts.jsonl").find("开机待命"), std::string::npos);
  auto view = nlohmann::json::parse(rig.call("GET", "/v1/tenants/alice/contributions").body());
  EXPECT_EQ(view["standby"]["rate"], 1);
  EXPECT_EQ(view["standby"]["min_free_gib"], 8);
  EXPECT_FALSE(view["standby"].contains("daily_cap"));
  // Booking moved the credits from Unflushed to Credited; the total shown for today must not
  // change with it.
  EXPECT_NEAR(view["standby"]["today"].get<double>(), 61.0 / 60, 1e-4);
  EXPECT_NEAR(view["standby"]["gpu_hours"].get<double>(), 61.0 / 60, 1e-4);

  // Two more minutes accrue but stay unbooked, as the last booking was only 2 minutes ago.
  moveTo(rig, start + base::kMinute * 63);
  rig.c->Reap();
  // The next UTC day: what is left of the last one is booked, and the record starts anew.
  moveTo(rig, base::Time::Unix(1765065600 + 30));
  // The gap since minute 63 is too long to be paid, yet the old day is still booked, because that
  // comes before the gap check.
  rig.c->Reap();
  booked = standbyEntries();
  ASSERT_EQ(booked.size(), 2u);
  EXPECT_NEAR(booked[1].Credits, 2.0 / 60, 1e-4);
  // Comparing the whole record also shows that hours, booked and unbooked credits are back at
  // zero.
  EXPECT_EQ(rig.c->standby["alice"], (StandbyDay{.Day = "2025-12-07", .Flushed = rig.now}));
}

}  // namespace
}  // namespace garnock
