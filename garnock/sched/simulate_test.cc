/*
 * Replays small hand-made traces and compares the outcome with figures that can be worked out on
 * paper, then checks the trace reader, the trace generator and the policy parser. The simulator
 * tests share one pattern: take the default config, narrow slots, nodes or patience where the case
 * needs it, build requests from kT0, and read counts, waits and event texts out of the result.
 * Time is simulated, so an hour-long replay needs no waiting. Error messages are mostly compared
 * as whole strings, so rewording one breaks a test here.
 */
#include "garnock/sched/simulate.h"

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace garnock {
namespace {

// Starting at midnight makes the clock time in an event text equal to the time since the start.
// Decisions come 3 s apart, so the first one is stamped 00:00:03.
const base::Time kT0 = base::Time::Unix(1'781'049'600);  // a UTC midnight, a multiple of 3 s

// P and Warm keep their defaults; a test that needs other delays or windows sets them on the
// returned policy. Equal floor and max pin the replica count.
SimPolicy fixedPolicy(int64_t floor, int64_t max, std::string name = "p") {
  return SimPolicy{.Name = std::move(name), .Floor = floor, .Max = max};
}

// Request i arrives at kT0 + i * every, so the result is already sorted by time, as Simulate
// requires. Without `every` the step is zero and the n requests arrive together.
std::vector<SimRequest> burst(int n, double secs, base::Duration every = {}) {
  std::vector<SimRequest> out;
  for (int i = 0; i < n; i++) out.push_back({.At = kT0 + every * i, .Secs = secs});
  return out;
}

TEST(Simulate, EmptyTraceHasOnlyAName) {
  SimResult r = Simulate({}, fixedPolicy(1, 1), DefaultSimConfig());
  EXPECT_EQ(r.Name, "p");
  EXPECT_EQ(r.Requests, 0);
  EXPECT_EQ(r.ReplicaHours, 0);
  EXPECT_TRUE(r.Events.empty());
}

TEST(Simulate, WaitsQuantilesAndSlowOnOneSlot) {
  SimConfig cfg = DefaultSimConfig();
  cfg.Slots = 1;
  cfg.Nodes = 1;
  cfg.Patience = base::kHour;
  // Twenty one-second requests at once: waits 0, 1, ..., 19 s.
  SimResult r = Simulate(burst(20, 1), fixedPolicy(1, 1), cfg);
  EXPECT_EQ(r.Rejected, 0);
  // The quantiles are waits that really occurred, picked by rank without interpolation: of 20
  // sorted waits, P50 is the 10th (9 s), P95 the 19th (18 s), and P99 rounds rank 19.8 up to the
  // 20th (19 s).
  EXPECT_EQ(r.WaitP50, 9);
  EXPECT_EQ(r.WaitP95, 18);
  EXPECT_EQ(r.WaitP99, 19);
  EXPECT_EQ(r.WaitMax, 19);
  // Waits of 6 to 19 s count, which makes 14.
  EXPECT_EQ(r.Slow, 14) << "waits above 5 s; 5 s itself is not slow";
  EXPECT_EQ(r.Changes, 0);
  // One replica with one slot is busy for the whole 20 s, so the replay costs 20 replica-seconds
  // and utilization is 1.
  EXPECT_NEAR(r.ReplicaHours, 20.0 / 3600, 1e-12);
  EXPECT_NEAR(r.Utilization, 1, 1e-9);
}

TEST(Simulate, PatienceIsInclusive) {
  SimConfig cfg = DefaultSimConfig();
  cfg.Slots = 1;
  cfg.Nodes = 1;
  struct tc {
    double first;
    int64_t rejected;
  };
  // The first request holds the only slot, so the second waits exactly that long. At 30 s it is
  // still served; one nanosecond more exceeds the default patience and it is turned away.
  for (const tc& t : {tc{30, 0}, tc{30.000000001, 1}}) {
    std::vector<SimRequest> reqs = {{.At = kT0, .Secs = t.first}, {.At = kT0, .Secs = 1}};
    EXPECT_EQ(Simulate(reqs, fixedPolicy(1, 1), cfg).Rejected, t.rejected) << t.first;
  }
}

TEST(Simulate, EmptyPoolRejectsUntilANewReplicaIsReady) {
  SimConfig cfg = DefaultSimConfig();
  cfg.Nodes = 1;
  SimResult r = Simulate(burst(120, 1, base::kSecond), fixedPolicy(0, 1), cfg);
  // The first decision (3 s in) sees the rejections and starts a replica that needs 60 s.
  EXPECT_EQ(r.Rejected, 63);
  ASSERT_FALSE(r.Events.empty());
  EXPECT_EQ(r.Events[0], "00:00:03 0 -> 1: requests were turned away as overloaded (load 0.0)");
  EXPECT_EQ(r.PeakReplicas, 1);
}

TEST(Simulate, GrowthStopsAtNodesAndDrainsOneAtATime) {
  SimConfig cfg = DefaultSimConfig();
  cfg.Nodes = 2;
  // The policy allows 10 replicas, so the peak of 2 can come only from the node count.
  SimPolicy p = fixedPolicy(1, 10);
  p.P.DownAfter = base::kSecond * 30;
  // Ten minutes of heavy load, then a long quiet tail.
  std::vector<SimRequest> reqs = burst(1200, 4, base::kMillisecond * 500);
  // A lone request at one hour keeps the replay running through the quiet stretch; without it the
  // trace would end before the drain could show.
  reqs.push_back({.At = kT0 + base::kHour, .Secs = 1});
  SimResult r = Simulate(reqs, p, cfg);
  EXPECT_EQ(r.PeakReplicas, 2);
  ASSERT_GE(r.Events.size(), 2u);
  EXPECT_NE(r.Events[0].find(" 1 -> 2: "), std::string::npos) << r.Events[0];
  EXPECT_NE(r.Events.back().find(" 2 -> 1: load stayed below the low mark"), std::string::npos) << r.Events.back();
  EXPECT_GT(r.ExtraHours, 0);
}

TEST(Simulate, WarmWindowRaisesTheFloor) {
  SimPolicy p = fixedPolicy(1, 3);
  // The window opens 60 s after kT0, which is also a decision time, so the change is stamped
  // 00:01:00. The requests span 190 s and therefore reach past it.
  p.Warm = {{.From = "0:01", .To = "2:00", .Replicas = 3}};
  SimResult r = Simulate(burst(20, 1, base::kSecond * 10), p, DefaultSimConfig());
  ASSERT_FALSE(r.Events.empty());
  EXPECT_EQ(r.Events[0], "00:01:00 1 -> 3: below the floor");
  EXPECT_EQ(r.PeakReplicas, 3);
}

TEST(ReadTrace, MediansOrderAndErrors) {
  std::istringstream in(
      "{\"t\":\"2026-01-05T10:00:02+02:00\",\"model\":\"a\",\"outcome\":\"ok\",\"secs\":4}\n"
      "\n"
      "{\"t\":\"2026-01-05T08:00:01Z\",\"model\":\"a\",\"outcome\":\"error\",\"secs\":99}\n"
      "{\"t\":\"2026-01-05T08:00:03Z\",\"model\":\"a\",\"outcome\":\"ok\",\"secs\":2}\n"
      "{\"t\":\"2026-01-05T08:00:01Z\",\"model\":\"b\",\"extra\":1}\n");
  auto tr = ReadTrace(in);
  ASSERT_TRUE(tr) << tr.error().message();
  const auto& a = tr->at("a");
  ASSERT_EQ(a.size(), 3u);
  // Sorting puts the failed request first, since 10:00:02+02:00 is 08:00:02 UTC. Its own 99 s is
  // ignored in favour of the median over the model's "ok" requests.
  EXPECT_EQ(a[0].Secs, 4) << "not \"ok\": the upper median of 2 and 4";
  EXPECT_EQ(a[1].At, base::Time::Unix(1'767'600'002));
  EXPECT_EQ(a[1].Offset, base::kHour * 2);
  EXPECT_EQ(a[2].Secs, 2);
  EXPECT_EQ(tr->at("b")[0].Secs, 10) << "no served request: 10 s";

  struct tc {
    const char* name;
    std::string text;
    std::string err;
  };
  const tc cases[] = {
      {"empty", "\n  \n", "the trace has no requests"},
      {"line after a blank", "{\"t\":\"2026-01-05T08:00:01Z\",\"model\":\"a\"}\n\n{\"model\":\"a\"}\n",
       "trace line 3 is not a request record"},
      {"no model", "{\"t\":\"2026-01-05T08:00:01Z\"}", "trace line 1 is not a request record"},
      {"not JSON", "{", "trace line 1 is not a request record"},
  };
  for (const tc& t : cases) {
    std::istringstream bad(t.text);
    auto r = ReadTrace(bad);
    ASSERT_FALSE(r) << t.name;
    EXPECT_EQ(r.error().message(), t.err) << t.name;
  }
}

// Joins the records as they would stand in a trace file, so two traces can be compared byte for
// byte.
std::string lines(const std::vector<TraceLine>& ls) {
  std::string out;
  for (const TraceLine& l : ls) out += base::json::Canonical(l.ToJSON()) + "\n";
  return out;
}

TEST(GenTrace, SeededShapesAndRefusals) {
  const base::Time day = base::Time::Unix(1'767'571'200);  // 2026-01-05
  auto a = GenTrace("diurnal", day, 1, 2, 0.5, 8);
  ASSERT_TRUE(a);
  EXPECT_EQ(lines(*a), lines(*GenTrace("diurnal", day, 1, 2, 0.5, 8)));
  EXPECT_NE(lines(*a), lines(*GenTrace("diurnal", day, 2, 2, 0.5, 8)));
  ASSERT_FALSE(a->empty());
  for (const TraceLine& l : *a) {
    EXPECT_GE(l.T, day);
    EXPECT_LT(l.T, day + base::kHour * 2);
    EXPECT_EQ(l.Model, "sim-model");
  }
  // The generator and its variates are our own, so the bytes are the same on every build.
  EXPECT_EQ(lines({a->begin(), a->begin() + 2}), 
            "{\"t\":\"2026-01-05T00:00:06.523871105Z\",\"model\":\"sim-model\",\"outcome\":\"ok\",\"secs\":6.9}\n"
            "{\"t\":\"2026-01-05T00:00:23.447541873Z\",\"model\":\"sim-model\",\"outcome\":\"ok\",\"secs\":4.6}\n");

  // Steady at the peak versus bursty with no room for a spike (0.08 of the peak).
  auto steady = GenTrace("steady", day, 7, 1, 2, 8);
  auto bursty = GenTrace("bursty", day, 7, 1, 2, 8);
  ASSERT_TRUE(steady && bursty);
  // 2 requests a second for 3600 s is 7200, and 0.08 of that is 576. The tolerances leave room for
  // random arrivals, though the fixed seed makes the counts repeatable.
  EXPECT_NEAR(double(steady->size()), 7200, 400);
  EXPECT_NEAR(double(bursty->size()), 576, 120);
  // A zero rate is valid and gives an empty trace, unlike the negative, NaN and infinite rates
  // below.
  EXPECT_TRUE(GenTrace("steady", day, 1, 5, 0, 8)->empty());

  for (double bad : {-1.0, std::nan(""), double(INFINITY)}) {
    auto r = GenTrace("steady", day, 1, 1, bad, 8);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "peak rate and hours must be finite, the rate 0 or more");
  }
  EXPECT_FALSE(GenTrace("steady", day, 1, INFINITY, 1, 8));
  auto shape = GenTrace("wavy", day, 1, 1, 1, 8);
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error().message(), "unknown shape \"wavy\" (steady, diurnal, bursty)");
}

TEST(Policies, SpecsBuiltinsAndSeconds) {
  // Decoding must succeed even for the bad specs below: the checks on values belong to policy(),
  // whose result is returned.
  auto spec = [](std::string_view json) {
    policySpec s;
    EXPECT_TRUE(base::json::Decode(json, s));
    return s.policy();
  };
  auto ok = spec(R"({"name":"x","floor":1,"max":2,"low":0.5,"up_after":"1m30s","warm":[{"from":"8:00","to":"18:00","replicas":2}]})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->P.Low, 0.5);
  // A mark left out of the JSON falls back to the default 0.8. That is why "low":0.9 alone is
  // refused below: it is not under the high mark.
  EXPECT_EQ(ok->P.High, 0.8);
  EXPECT_EQ(ok->P.UpAfter, base::kSecond * 90);
  struct tc {
    const char* json;
    std::string err;
  };
  // In the window cases "24:00" is reported before "xx" because `from` is checked first, and "1:5"
  // fails for its one-digit minutes while "1:00" passes.
  const tc cases[] = {
      {R"({"name":"x","low":0.9})", "policy \"x\": need a name, 0 <= floor <= max, 0 < low < high"},
      {R"({"name":"x","floor":2,"max":1})", "policy \"x\": need a name, 0 <= floor <= max, 0 < low < high"},
      {R"({"floor":0})", "policy \"\": need a name, 0 <= floor <= max, 0 < low < high"},
      {R"({"name":"x","warm":[{"from":"24:00","to":"xx"}]})", "policy \"x\": warm window from \"24:00\" is not HH:MM"},
      {R"({"name":"x","warm":[{"from":"1:00","to":"1:5"}]})", "policy \"x\": warm window to \"1:5\" is not HH:MM"},
  };
  for (const tc& t : cases) {
    auto p = spec(t.json);
    ASSERT_FALSE(p) << t.json;
    EXPECT_EQ(p.error().message(), t.err);
  }
  auto bad = spec(R"({"name":"x","cooldown":"soon"})");
  ASSERT_FALSE(bad);
  // Only the prefix is compared, leaving the wording of the duration error free.
  EXPECT_EQ(bad.error().message().rfind("policy \"x\": ", 0), 0u) << bad.error().message();

  auto builtins = BuiltinPolicies(1, 3);
  ASSERT_EQ(builtins.size(), 5u);
  std::string names;
  for (const SimPolicy& p : builtins) names += p.Name + " ";
  EXPECT_EQ(names, "fixed-floor fixed-max default eager lazy ");
  // fixed-max raises its floor to the maximum, so it cannot scale down.
  EXPECT_EQ(builtins[1].Floor, 3);
  EXPECT_EQ(builtins[3].P.DownAfter, base::kMinute * 10);
  EXPECT_EQ(builtins[4].P.High, 0.95);

  // The format is chosen before rounding: 9.96 is below 10, keeps one decimal and so prints as
  // 10.0s.
  EXPECT_EQ(fmtSecs(9.96), "10.0s");
  EXPECT_EQ(fmtSecs(10), "10s");
  EXPECT_EQ(fmtSecs(0), "0.0s");
}

}  // namespace
}  // namespace garnock
