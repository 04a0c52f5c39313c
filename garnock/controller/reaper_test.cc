/*
 * Drives the reaper's pass over small fleets written straight into the controller's maps, with a
 * clock that moves only when a test moves it. The fixture adds nodes, marks them as serving, and
 * then lets time pass while chosen nodes keep reporting, so silence is simply a node left off that
 * list. Releases, moves between nodes and the return of deposits are then read back from the same
 * maps, from the captured log and from the assignment endpoint. A node has to be added before it
 * can be marked as serving.
 */
#include <gtest/gtest.h>

#include "base/http/handler.h"
#include "base/log_capture.h"
#include "garnock/test_support/controller_testing.h"

namespace garnock {
namespace {

const base::Time kStart = base::Time::Unix(1'781'000'000);

// A node with one llama.cpp build: on a GPU when `gpu`, measured at `tg` tokens per
// second by the probe (no benchmark at all when `tg` is 0).
Descriptor node(const std::string& name, bool gpu, double tg) {
  // With `tg` at 0 the build has no Bench, and rebalancing skips such a build altogether, so even
  // its GPU goes uncounted.
  BackendStatus b{.Engine = gpu ? "cuda" : "cpu", .Status = "ok"};
  if (gpu) b.Devices = {{.ID = "CUDA0", .TotalMB = 24576, .FreeMB = 24000}};
  if (tg > 0) b.Bench = BenchResult{.GenerateTokS = tg};
  Descriptor d;
  d.Node = name;
  d.Backends = {b};
  return d;
}

// One replica is the goal, so re-planning places nothing more while one node serves it, and a
// second holder can only come from a move. CPUOK lets the CPU nodes of the move cases be
// candidates.
CatalogModel model(const std::string& name) {
  CatalogModel m;
  m.Name = name;
  m.File = name + ".gguf";
  m.VRAMGiB = 4;
  m.CPUOK = true;
  m.Replicas = 1;
  return m;
}

struct fleet {
  std::unique_ptr<Controller> c = NewController({model("m")});
  base::Time now = kStart;
  base::log::CapturedDefaultLog log;
  // The clock captures `this`, so a fleet must stay where it was built: a copied or moved one
  // would leave the controller reading the old object's time.
  fleet() { c->Now = [this] { return now; }; }

  void add(const std::string& id, bool gpu, double tg) {
    c->nodes[id] = node(id, gpu, tg);
    c->seen[id] = now;
  }
  // `id` serves m and has just reported a healthy engine.
  void serving(const std::string& id) {
    // The node must have been added already; otherwise operator[] creates an empty descriptor and
    // Backends[0] is out of range.
    const BackendStatus& b = c->nodes[id].Backends[0];
    c->assigned[id] = {.Model = "m", .Engine = b.Engine, .GPU = !b.Devices.empty()};
    c->assignedAt[id] = now;
    c->instances[id] = {.instance = {.Model = "m"}, .seen = now};
  }
  // Time passes; the nodes in `polling` keep polling and their engines keep reporting.
  void pass(base::Duration d, std::initializer_list<std::string> polling = {}) {
    now = now + d;
    for (const std::string& id : polling) {
      c->seen[id] = now;
      // The check keeps operator[] from creating a report for an engine that has not come up,
      // which would complete a move too early.
      if (c->instances.count(id)) c->instances[id].seen = now;
    }
    c->Reap();
  }
  // a (40 tokens/s) serves m; b (60) takes it over in a move that has just started.
  void startMove() {
    add("a", true, 40);
    serving("a");
    add("b", true, 60);
    // 60 is 1.5 times 40, just enough for a move. Both nodes poll, because a replica whose report
    // is not current is not moved.
    pass(base::kSecond, {"a", "b"});
    ASSERT_EQ(c->migrating.count("b"), 1u);
  }
  std::string holders() {
    std::string out;
    for (const auto& [id, a] : c->assigned) out += (out.empty() ? "" : " ") + id;
    return out;
  }
  // The answer is 200 while the node holds an assignment and 204 once it holds none.
  int poll(const std::string& id) {
    auto h = c->Handler();
    auto req = testing::inProcess("GET", "/v1/nodes/" + id + "/assignment", nullptr);
    base::http::ResponseRecorder w(req.get());
    h(w, *req);
    return w.status();
  }
};

TEST(Reap, ReleasesSilentNodesAndEnginesThatNeverCameUp) {
  struct tc {
    const char* name;
    base::Duration reportAge;  // zero: no instance report
    base::Duration seenAgo;
    base::Duration assignedAgo;
    const char* reason;  // null: kept
  };
  const base::Duration s = base::kSecond;
  // The limits are 60 s for LostAfter and 180 s for StartupGrace, and only an age beyond them
  // releases. A node is lost when report and contact are both too old, so a 70 s report with
  // contact 10 s ago is kept. The 400 s since assignment exceed the grace but don't matter, as the
  // grace applies only to a node without a report.
  const tc cases[] = {
      {"a stale report of a node that still polls", s * 70, s * 10, s * 400, nullptr},
      {"report and contact both older than LostAfter", s * 61, s * 61, s * 400, "node lost"},
      {"report and contact exactly LostAfter old", s * 60, s * 60, s * 400, nullptr},
      {"no report at exactly StartupGrace", {}, {}, s * 180, nullptr},
      {"no report a nanosecond past StartupGrace", {}, {}, s * 180 + base::kNanosecond, "engine never came up"},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    fleet f;
    // Turns rebalancing off, so that only releases can change the plan.
    f.c->MinGain = 0;
    f.add("n", true, 40);
    f.serving("n");
    f.c->seen["n"] = f.now - t.seenAgo;
    f.c->assignedAt["n"] = f.now - t.assignedAgo;
    if (t.reportAge == base::Duration{}) {
      f.c->instances.erase("n");
    } else {
      f.c->instances["n"].seen = f.now - t.reportAge;
    }
    f.c->Reap();
    if (t.reason) {
      EXPECT_EQ(f.log.count(std::string("assignment released model=m node=n reason=\"") + t.reason + "\""), 1);
      // The cooldown is what stops the re-planning inside the release from placing m straight back
      // on n, the only node.
      EXPECT_TRUE(f.c->cooldown.count("n|m"));
      EXPECT_EQ(f.c->lostOnly["n|m"], std::string(t.reason) == "node lost");
    } else {
      EXPECT_EQ(f.holders(), "n");
    }
  }
}

TEST(Reap, MovesOnlyForAClearGain) {
  struct tc {
    const char* name;
    bool oldGPU;
    double oldTG;
    bool newGPU;
    double newTG;
    bool moves;
  };
  // In the last case the old GPU build has no benchmark and compares as no GPU, so the new GPU
  // wins on kind alone. In the case before it both are CPUs and the old rate is 0, which leaves no
  // rate to measure a gain against.
  const tc cases[] = {
      {"59 is less than 1.5 times 40", true, 40, true, 59, false},
      {"60 is 1.5 times 40", true, 40, true, 60, true},
      {"a GPU takes over from a CPU whatever the rates", false, 40, true, 10, true},
      {"a GPU replica never goes to a CPU", true, 10, false, 400, false},
      {"an unmeasured replica never moves within its kind", false, 0, false, 400, false},
      {"an unmeasured GPU build counts as no GPU", true, 0, true, 400, true},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    fleet f;
    f.add("a", t.oldGPU, t.oldTG);
    f.serving("a");
    f.add("b", t.newGPU, t.newTG);
    f.pass(base::kSecond, {"a", "b"});
    if (t.moves) {
      EXPECT_EQ(f.holders(), "a b");
      // Moves are keyed by the new node, with the old one as the value.
      EXPECT_EQ(f.c->migrating, (std::map<std::string, std::string>{{"b", "a"}}));
      EXPECT_EQ(f.log.count("rebalancing: starting replica on a better node model=m from=a to=b"), 1);
    } else {
      EXPECT_EQ(f.holders(), "a");
      EXPECT_TRUE(f.c->migrating.empty());
    }
  }
}

TEST(Reap, NeverMovesPipelinesDrainsMovesStaleOrOwnReplicas) {
  struct tc {
    const char* name;
    std::function<void(fleet&)> setup;
  };
  // Each case trips one of the conditions that skip a replica. Without it a would move, as b's 500
  // is far above 1.5 times a's 10.
  const tc cases[] = {
      {"a pipeline head", [](fleet& f) { f.c->assigned["a"].Role = "head"; }},
      {"a draining replica", [](fleet& f) { f.c->draining["a"] = f.now; }},
      {"a replica already moving", [](fleet& f) {
         f.add("x", true, 100);
         f.serving("x");
         // serving() has just written a report for x; with it left in place the move would be
         // settled at once and a released.
         f.c->instances.erase("x");  // its engine has not come up yet
         f.c->migrating["x"] = "a";
       }},
      {"a report more than Liveness old", [](fleet& f) { f.c->instances["a"].seen = f.now - base::kSecond * 16; }},
      {"an owner's own model", [](fleet& f) { f.c->assigned["a"].Model = "own"; f.c->assigned["a"].Own = true; }},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    fleet f;
    f.add("a", true, 10);
    f.serving("a");
    f.add("b", true, 500);
    t.setup(f);
    // No time passes, so reports stay as the case set them.
    f.c->rebalanceLocked(*f.c->liveNodesLocked(f.now));
    // Looks for b alone, because the case of a replica already moving keeps its own entry for x.
    EXPECT_FALSE(f.c->migrating.count("b"));
    EXPECT_EQ(f.log.count("rebalancing: starting"), 0);
  }
}

TEST(Reap, TheOldReplicaServesUntilTheNewOneReports) {
  fleet f;
  f.startMove();

  // Until b's engine reports, both hold the model and a still gets it at its poll.
  f.pass(base::kSecond * 5, {"a", "b"});
  EXPECT_EQ(f.holders(), "a b");
  EXPECT_EQ(f.poll("a"), 200);

  // This first report from b's engine is what lets the next pass settle the move.
  f.c->instances["b"] = {.instance = {.Model = "m"}, .seen = f.now};
  f.pass(base::kSecond, {"a", "b"});
  EXPECT_EQ(f.log.count("rebalance complete; old replica released model=m from=a to=b"), 1);
  EXPECT_EQ(f.holders(), "b");
  EXPECT_TRUE(f.c->migrating.empty());
  // Completion erases the old assignment directly instead of going through releaseLocked, which is
  // where cooldowns are set.
  EXPECT_FALSE(f.c->cooldown.count("a|m")) << "a completed move puts no cooldown on the old node";
  EXPECT_EQ(f.poll("a"), 204);
}

TEST(Reap, AMoveWhoseNewNodeNeverReportsIsAbandoned) {
  fleet f;
  f.startMove();

  // b was assigned at the time of the move, so the 36th pass finds it exactly 180 s old, which is
  // still within the grace.
  for (int i = 0; i < 36; i++) {  // 180 s in 5-second passes
    f.pass(base::kSecond * 5, {"a", "b"});
    ASSERT_EQ(f.c->assigned.count("a"), 1u) << "the old replica serves throughout";
  }
  EXPECT_EQ(f.log.count("engine never came up"), 0);
  // At 185 s b is released, and later in the same pass rebalancing finds the new node without an
  // assignment and drops the move. That is why both log lines are expected after one call.
  f.pass(base::kSecond * 5, {"a", "b"});
  EXPECT_EQ(f.log.count("assignment released model=m node=b reason=\"engine never came up\""), 1);
  EXPECT_EQ(f.log.count("rebalance abandoned: new node did not come up target=b"), 1);
  EXPECT_EQ(f.holders(), "a");
  EXPECT_TRUE(f.c->migrating.empty());

  // b cools down for the model, so the next passes do not start the same move again.
  f.pass(base::kSecond * 5, {"a", "b"});
  EXPECT_TRUE(f.c->migrating.empty());
  // The one line is from startMove.
  EXPECT_EQ(f.log.count("rebalancing: starting"), 1);
}

TEST(Reap, ReturnsDepositsOnlyOnAPassWithoutEarningsReleased) {
  fleet f;
  auto acct = std::make_shared<Account>();
  acct->Tenant = "alice";
  // The first earning is due now and the second in an hour, while the deposit unlocked a second
  // ago. Both kinds are therefore due in the first pass, and only their order decides.
  acct->Pending = {{.Node = "n", .Day = "2026-06-01", .Credits = 2.5, .Requests = 3, .Release = f.now},
                   {.Node = "n", .Day = "2026-06-08", .Credits = 1, .Release = f.now + base::kHour}};
  acct->Deposit = {.Gift = 1, .Purchased = 2, .Unlock = f.now - base::kSecond};
  f.c->accounts["alice"] = acct;
  f.c->Reap();
  EXPECT_DOUBLE_EQ(acct->Earned, 2.5);
  ASSERT_EQ(acct->Pending.size(), 1u);
  EXPECT_EQ(acct->Pending[0].Day, "2026-06-08");
  EXPECT_FALSE(acct->Deposit.empty()) << "the pass released an earning, so the deposit waits";
  // The clock has not moved, so no further earning is due and this pass reaches the deposit.
  f.c->Reap();
  EXPECT_TRUE(acct->Deposit.empty());
  // The gift and purchased parts each go back to their own balance; together they make the 3.0000
  // of the note.
  EXPECT_DOUBLE_EQ(acct->Gift, 1);
  EXPECT_DOUBLE_EQ(acct->Purchased, 2);
  ASSERT_FALSE(acct->Log.empty());
  EXPECT_EQ(acct->Log.back().Note, "3.0000 credits returned from the deposit");
  EXPECT_EQ(acct->Log.back().Credits, 0);
}

}  // namespace
}  // namespace garnock
