/*
 * Exercises demand reports, replica scaling and draining on a real controller, in process and on a
 * clock that the tests move by hand. Reports and views go through the HTTP handler, while scaling
 * is driven either by reaper passes or by direct calls to the locked methods. In the pass-driven
 * tests the clock, the node polls and the engine reports advance together, so timers can be
 * checked to the exact 5 second step. Results are read from the answers and from the controller's
 * own maps.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/http/handler.h"
#include "base/log_capture.h"
#include "garnock/test_support/controller_testing.h"

namespace garnock {
namespace {

using nlohmann::json;

const base::Time kMidnight = base::Time::Unix(1'781'049'600);  // a UTC midnight

// The card has 24000 MiB free against the 4 GiB (4096 MiB) that model asks for, so each node has
// memory for a replica. tg becomes the bench generation rate, which VictimOrder uses to rank
// nodes.
Descriptor gpuNode(const std::string& name, double tg) {
  BackendStatus b{.Engine = "cuda", .Status = "ok"};
  b.Devices = {{.ID = "CUDA0", .TotalMB = 24576, .FreeMB = 24000}};
  b.Bench = BenchResult{.GenerateTokS = tg};
  Descriptor d;
  d.Node = name;
  d.Backends = {b};
  return d;
}

CatalogModel model(const std::string& name) {
  CatalogModel m;
  m.Name = name;
  m.File = name + ".gguf";
  m.VRAMGiB = 4;
  m.Replicas = 1;
  return m;
}

struct answer {
  int status;
  std::string body;
};

// Runs one request through a fresh handler and returns what the recorder caught. A component in as
// arrives as the TLS peer, and its ID becomes the gateway's identity. An empty instance sends no
// X-Gateway-Instance header at all, which the "no identity" case needs.
answer call(Controller& c, const std::string& method, const std::string& path, std::string body = "",
            const testing::component* as = nullptr, const std::string& instance = "") {
  auto h = c.Handler();
  auto req = testing::inProcess(method, path, as, std::move(body));
  if (!instance.empty()) req->header().Set("X-Gateway-Instance", instance);
  base::http::ResponseRecorder w(req.get());
  h(w, *req);
  return {w.status(), w.body()};
}

// A controller on a moved clock whose nodes keep polling and whose engines report as soon
// as they are assigned, passed through the reaper 5 seconds at a time.
struct fleet {
  std::unique_ptr<Controller> c;
  base::Time now;
  base::log::CapturedDefaultLog log;
  explicit fleet(std::vector<CatalogModel> catalog, base::Time start = kMidnight + base::kHour * 12) : now(start) {
    c = NewController(std::move(catalog));
    // The clock reads now through this fleet's address, so a fleet must stay where it was
    // constructed. A test that swaps in another controller has to set Now again.
    c->Now = [this] { return now; };
    c->MinGain = 0;
  }
  void add(const std::string& id, double tg = 50) {
    c->nodes[id] = gpuNode(id, tg);
    c->seen[id] = now;
  }
  // Renews every known node's poll time and gives each assigned node a live instance. Draining
  // nodes are still in assigned, so they keep reporting too.
  void report() {
    for (auto& [id, t] : c->seen) t = now;
    for (const auto& [id, a] : c->assigned) {
      c->instances[id] = {.instance = {.Model = a.Model, .Endpoint = "http://" + id, .Engine = a.Engine, .GPU = a.GPU},
                          .seen = now};
    }
  }
  void pass() {
    now = now + base::kSecond * 5;
    // Reports come before the reaper, so a replica placed by this pass counts as serving only from
    // the next one.
    report();
    c->Reap();
  }
  // Counts only replicas that stay: a draining node remains in assigned until its grace ends and
  // would otherwise still be counted.
  int64_t replicas(const std::string& m) {
    int64_t n = 0;
    for (const auto& [id, a] : c->assigned) n += a.Model == m && !c->draining.count(id) ? 1 : 0;
    return n;
  }
};

TEST(Demand, RejectionCountersAndRestarts) {
  auto c = NewController({model("m")});
  base::Time now = kMidnight;
  c->Now = [&] { return now; };
  struct step {
    const char* name;
    int64_t rejected;
    bool sets;
  };
  // With the last value as the baseline: 10 is stored without a sign, 12 rises by 2, 12 again
  // rises by 0, and 3 is below 12, so the whole 3 counts as new rejections since a restart.
  const step steps[] = {{"first report sets the baseline", 10, false},
                        {"counter rose", 12, true},
                        {"unchanged", 12, false},
                        {"gateway restarted", 3, true}};
  for (const step& s : steps) {
    SCOPED_TRACE(s.name);
    now = now + base::kSecond * 5;
    // Cleared each round so that the count below shows this step's effect and not a mark left by
    // an earlier one.
    c->rejectAt.clear();
    auto a = call(*c, "POST", "/v1/demand", json{{"models", {{"m", {{"rejected", s.rejected}}}}}}.dump(), nullptr, "gw1");
    EXPECT_EQ(a.status, 204);
    EXPECT_EQ(c->rejectAt.count("m"), s.sets ? 1u : 0u);
  }
  // A model new in a known gateway's report counts at once.
  call(*c, "POST", "/v1/demand", json{{"models", {{"m", {{"rejected", 3}}}, {"other", {{"rejected", 1}}}}}}.dump(),
       nullptr, "gw1");
  EXPECT_EQ(c->demand["gw1"].lastRej["other"], 1);
}

// The catalog has two models serving "chat" and "alias" and a third whose own name is "alias", so
// both the quality rule and the precedence of an exact name are covered.
TEST(Demand, LoadResolvesNamesAndIgnoresStaleGateways) {
  CatalogModel low = model("low"), high = model("high"), exact = model("alias");
  low.Serves = {"chat", "alias"};
  low.Quality = 2;
  high.Serves = {"chat", "alias"};
  high.Quality = 5;
  auto c = NewController({low, high, exact});
  base::Time now = kMidnight;
  c->Now = [&] { return now; };
  auto post = [&](const std::string& gw, json models) {
    EXPECT_EQ(call(*c, "POST", "/v1/demand", json{{"models", models}}.dump(), nullptr, gw).status, 204);
  };
  post("old", {{"chat", {{"inflight", 100}}}});
  now = now + base::kSecond * 15;
  post("new", {{"chat", {{"inflight", 3}, {"queued", 2}}}, {"alias", {{"inflight", 1}}}, {"nobody", {{"inflight", 9}}}});
  now = now + base::kSecond * 5;  // "old" is 20 s old, "new" 5 s
  std::lock_guard lock(c->mu);
  // "chat" goes to the model of higher quality: 3 in flight plus 2 queued. Counting the old
  // gateway as well would give 105.
  EXPECT_EQ(c->loadLocked("high", now), 5);
  EXPECT_EQ(c->loadLocked("low", now), 0);
  // A model's own name beats any Serves entry, so "alias" adds nothing to high despite its
  // quality. "nobody" matches no model and is dropped.
  EXPECT_EQ(c->loadLocked("alias", now), 1);
  EXPECT_EQ(c->demand.size(), 2u) << "a stale report stays stored until it is 600 s old";
}

TEST(Demand, RefusedReportsStoreNothing) {
  auto c = NewController({model("m")});
  json many = json::object();
  // One model over the limit of 5000, yet the text stays well under 1 MiB, so the count is what
  // refuses it and not the size.
  for (int i = 0; i < 5001; i++) many["m" + std::to_string(i)] = {{"inflight", 1}};
  // The handler checks size, then JSON and model count, then identity. The 401 case therefore
  // needs a valid body, and the 400 and 413 cases are refused before the identity is looked at.
  struct tc {
    const char* name;
    std::string body;
    std::string instance;
    int status;
    std::string answer;
  };
  const tc cases[] = {
      {"5001 models", json{{"models", many}}.dump(), "gw", 400, "bad request\n"},
      {"not JSON", "{", "gw", 400, "bad request\n"},
      {"wrong type", R"({"models":{"m":{"inflight":"7"}}})", "gw", 400, "bad request\n"},
      {"over 1 MiB", std::string(1 << 20, ' ') + "{}", "gw", 413, "request body too large\n"},
      {"no identity", R"({"models":{"m":{"inflight":1}}})", "", 401, "no gateway identity\n"},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    auto a = call(*c, "POST", "/v1/demand", t.body, nullptr, t.instance);
    EXPECT_EQ(a.status, t.status);
    EXPECT_EQ(a.body, t.answer);
    EXPECT_TRUE(c->demand.empty());
  }
}

// The request carries both a certificate and a header. The header is read only when no peer ID was
// found, so the report is stored under the certificate's ID.
TEST(Demand, HeaderCountsOnlyWithoutACertificateAuthority) {
  testing::tlsRig rig(false, {model("m")});
  auto gw = rig.member("gateway");
  auto a = call(*rig.c, "POST", "/v1/demand", R"({"models":{"m":{"inflight":2}}})", &gw, "spoofed");
  EXPECT_EQ(a.status, 204);
  ASSERT_EQ(rig.c->demand.size(), 1u);
  EXPECT_EQ(rig.c->demand.begin()->first, gw.id);
}

TEST(Autoscale, SustainedDemandAddsAReplica) {
  CatalogModel m = model("m");
  m.Replicas = 2;
  m.MaxReplicas = 4;
  testing::tlsRig rig(false, {m});
  auto gw = rig.member("gateway");
  auto op = rig.member("operator");
  fleet f({});
  // The rig's controller replaces the one the fleet built, so the clock and MinGain set by the
  // constructor are set again here.
  f.c = std::move(rig.c);
  f.c->Now = [&f] { return f.now; };
  f.c->MinGain = 0;
  for (const char* id : {"a", "b", "c", "d"}) f.add(id);
  f.pass();
  f.pass();
  ASSERT_EQ(f.replicas("m"), 2);

  // The first pass that sees the load starts the hot timer; 30 s later a replica is added.
  const base::Time hotFrom = f.now + base::kSecond * 5;
  // hotFrom is the time of the first pass in this loop, so the loop runs seven passes, at 0, 5, up
  // to 30 seconds. The report is repeated before each pass and is 5 seconds old when the reaper
  // reads it, which keeps it from going stale.
  while (f.now - hotFrom < base::kSecond * 30) {
    EXPECT_EQ(call(*f.c, "POST", "/v1/demand", R"({"models":{"m":{"inflight":7}}})", &gw).status, 204);
    f.pass();
  }
  auto view = call(*f.c, "GET", "/v1/scaling", "", &op);
  ASSERT_EQ(view.status, 200);
  json v = json::parse(view.body);
  ASSERT_EQ(v["models"].size(), 1u);
  EXPECT_EQ(v["models"][0]["target"], 3);
  EXPECT_EQ(v["models"][0]["reason"], "load stayed above the high mark");
  EXPECT_EQ(v["gateways_reporting"], 1);
  ASSERT_EQ(v["events"].size(), 1u);
  EXPECT_EQ(v["events"][0]["from"], 2);
  EXPECT_EQ(v["events"][0]["to"], 3);
  EXPECT_EQ(v["events"][0]["reason"], "load stayed above the high mark");
  EXPECT_EQ(f.replicas("m"), 3) << "re-planning places the third replica in the same pass";
}

TEST(Autoscale, ClosedWarmWindowDrainsOnePerPass) {
  CatalogModel m = model("m");
  m.WarmSchedule = {{.From = "08:00", .To = "18:00", .Replicas = 3}};
  // Starts at 17:59:45, so the two passes below run at 17:59:50 and 17:59:55, inside the window,
  // and the third lands exactly on its end.
  fleet f({m}, kMidnight + base::kHour * 18 - base::kSecond * 15);
  for (const char* id : {"a", "b", "c"}) f.add(id);
  f.pass();
  f.pass();
  ASSERT_EQ(f.replicas("m"), 3);

  f.pass();  // 18:00:00: the window has closed
  EXPECT_EQ(f.replicas("m"), 2);
  ASSERT_EQ(f.c->draining.size(), 1u);
  // Taken now, while draining has a single entry; the next pass drains a second node and the map's
  // first key could then be another one.
  const std::string first = f.c->draining.begin()->first;
  auto clusters = json::parse(call(*f.c, "GET", "/v1/clusters").body);
  ASSERT_TRUE(clusters.is_array());
  for (const auto& row : clusters) EXPECT_NE(row["node_id"], first);
  EXPECT_EQ(clusters.size(), 2u) << "the draining replica leaves the routing table at once";
  f.pass();
  EXPECT_EQ(f.replicas("m"), 1);
  f.pass();
  EXPECT_EQ(f.replicas("m"), 1) << "the catalog floor stays";
  EXPECT_EQ(f.c->scaleLog.size(), 2u);
  for (const ScaleEvent& e : f.c->scaleLog) EXPECT_EQ(e.Reason, "the warm window closed");

  f.pass();  // 15 s after the first drain
  EXPECT_TRUE(f.c->assigned.count(first)) << "kept for the drain grace";
  f.pass();  // 20 s after
  EXPECT_FALSE(f.c->assigned.count(first));
  EXPECT_TRUE(f.log.has("drained replica released"));
}

// Each check removes the reason for the previous choice, so the order of the steps matters. The
// lock is taken after report and held to the end because the methods called are the locked ones.
TEST(Autoscale, VictimOrder) {
  fleet f({model("m")});
  f.add("a", 80);
  f.add("b", 40);
  f.add("c", 40);
  f.add("d", 90);
  // d has the highest rate, 90, so choosing it shows that running on the CPU outweighs speed.
  f.c->nodes["d"].Backends[0].Devices.clear();  // d runs on the CPU
  for (const char* id : {"a", "b", "c", "d"}) f.c->assigned[id] = {.Model = "m", .Engine = "cuda"};
  f.report();
  std::lock_guard lock(f.c->mu);
  const std::vector<std::string> all = {"a", "b", "c", "d"};
  EXPECT_EQ(f.c->pickVictimLocked(all, f.now), "d") << "a CPU replica goes first";
  EXPECT_EQ(f.c->pickVictimLocked({"a", "b", "c"}, f.now), "b") << "then the slowest, the smaller ID on a tie";
  f.c->instances.erase("a");
  EXPECT_EQ(f.c->pickVictimLocked(all, f.now), "a") << "a replica not serving yet goes before any";
  // Both sides of a move are covered: a is the target of one entry and b the source of another.
  f.c->migrating["x"] = "a";
  f.c->migrating["b"] = "y";
  EXPECT_EQ(f.c->pickVictimLocked({"a", "b"}, f.now), std::nullopt) << "replicas in a move are never chosen";
  // a and b are in moves and the filter refuses d, which leaves c.
  EXPECT_EQ(f.c->pickVictimLocked(all, f.now, [](const std::string& n) { return n != "d"; }), "c");

  f.c->drainLocked("a", f.now, "test");
  EXPECT_FALSE(f.c->assigned.count("a")) << "cancelled at once";
  EXPECT_TRUE(f.log.has("replica cancelled (it was not serving yet)"));
  f.c->drainLocked("c", f.now, "test");
  // c is serving, so it gets a deadline 20 seconds ahead instead of being dropped like a.
  EXPECT_EQ(f.c->draining["c"], f.now + base::kSecond * 20);
}

// b holds all three nodes with a floor of 1, while a has a floor of 1 and nowhere to run. One of
// b's surplus replicas has to make way.
TEST(Autoscale, FreesABusyNodeForAStarvedFloor) {
  CatalogModel a = model("a"), b = model("b");
  a.Replicas = 1;
  b.MaxReplicas = 4;
  fleet f({b, a});
  for (const char* id : {"n1", "n2", "n3"}) {
    f.add(id);
    f.c->assigned[id] = {.Model = "b", .Engine = "cuda", .GPU = true};
  }
  // The other nodes run at 50, so n1 is the slowest and becomes the victim.
  f.c->nodes["n1"].Backends[0].Bench->GenerateTokS = 10;
  f.report();
  {
    std::lock_guard lock(f.c->mu);
    f.c->scaleSt["b"].LastChange = f.now;  // keep b's own decision out of the way
    EXPECT_TRUE(f.c->autoscaleLocked(f.now));
    EXPECT_EQ(f.c->draining.count("n1"), 1u);
    EXPECT_EQ(f.c->target["b"], 2);
    ASSERT_FALSE(f.c->scaleLog.empty());
    EXPECT_EQ(f.c->scaleLog.back().Reason, "the node is needed for the floor of a");
    EXPECT_EQ(f.c->scaleLog.back().From, 3);
    EXPECT_EQ(f.c->scaleLog.back().To, 2);
    // While that drain runs nothing else is freed.
    EXPECT_FALSE(f.c->freeStarvedLocked(f.now));
    EXPECT_EQ(f.c->draining.size(), 1u);
  }
  // Five passes move the clock 25 seconds, past the 20 second drain, so n1 is released and can be
  // given to a.
  for (int i = 0; i < 5; i++) f.pass();
  EXPECT_EQ(f.c->assigned["n1"].Model, "a");
}

TEST(Autoscale, EventLogAndEmptyView) {
  auto c = NewController({model("m")});
  c->Now = [] { return kMidnight; };
  auto v = json::parse(call(*c, "GET", "/v1/scaling").body);
  EXPECT_TRUE(v["events"].is_null());
  EXPECT_EQ(v["models"], json::array());
  EXPECT_EQ(v["gateways_reporting"], 0);
  // The entries run from 0 to 100 in From. The log keeps 100, so the oldest, with From 0, is
  // dropped and 1 is at the front.
  for (int i = 0; i < 101; i++) c->logScaleLocked(kMidnight, "m", i, i + 1, "r");
  ASSERT_EQ(c->scaleLog.size(), 100u);
  EXPECT_EQ(c->scaleLog.front().From, 1);
}

}  // namespace
}  // namespace garnock
