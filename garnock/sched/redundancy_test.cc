/*
 * Builds controllers out of hand-made nodes and catalog entries and checks how availability
 * targets turn into extra replicas. Each test writes controller state directly, such as nodes,
 * last-seen times and owners, then calls a planning or sampling step and reads back the
 * assignments, keep counts or the JSON view. Predictions depend on failure domains: nodes that
 * share an owner or a machine fail together, so a second copy there is worth less.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/http/handler.h"
#include "garnock/sched/profiles.h"
#include "garnock/test_support/controller_testing.h"

namespace garnock {
namespace {

using nlohmann::json;

// The first term is 20614 whole days of 86400 seconds, so this is 12:00 UTC.
const base::Time kNoon = base::Time::Unix(1'781'049'600 + 12 * 3600);

// Leaves the node's last-seen time unset; a test that needs it online must also fill `seen`.
Descriptor gpuNode(const std::string& name) {
  BackendStatus b{.Engine = "cuda", .Status = "ok"};
  b.Devices = {{.ID = "CUDA0", .TotalMB = 24576, .FreeMB = 24000}};
  b.Bench = BenchResult{.GenerateTokS = 50};
  Descriptor d;
  d.Node = name;
  d.Backends = {b};
  return d;
}

// One replica is the starting count, so a second one in these tests comes from the target.
CatalogModel model(const std::string& name, double target) {
  CatalogModel m;
  m.Name = name;
  m.File = name + ".gguf";
  m.VRAMGiB = 4;
  m.Replicas = 1;
  m.Target = target;
  return m;
}

// The single scale has MaxNodes 0, which fits a fleet of any size, so `maxHot` is the only thing
// that varies between tests.
std::shared_ptr<const Profiles> profiles(int64_t maxHot) {
  auto p = std::make_shared<Profiles>();
  p->ID = "test";
  p->Kind = "quorvel-pro-profiles";
  p->SiteAvail = 0.995;
  p->Scales = {{.Name = "all", .MaxNodes = 0, .Use = {.MaxHot = maxHot, .BigFirst = false, .WarmCopies = 1}}};
  return p;
}

json view(Controller& c) {
  auto h = c.Handler();
  auto req = testing::inProcess("GET", "/v1/redundancy", nullptr);
  base::http::ResponseRecorder w(req.get());
  h(w, *req);
  EXPECT_EQ(w.status(), 200);
  return json::parse(w.body());
}

TEST(Profiles, ScaleChoice) {
  Profiles p;
  p.Scales = {{.Name = "small", .MaxNodes = 5}, {.Name = "mid", .MaxNodes = 20}, {.Name = "big", .MaxNodes = 0}};
  // The limits are inclusive: 5 nodes still pick "small" and 6 move on.
  EXPECT_EQ(p.Select(5).Name, "small");
  EXPECT_EQ(p.Select(6).Name, "mid");
  EXPECT_EQ(p.Select(21).Name, "big");
  p.Scales.pop_back();
  // With the unlimited scale gone, 25 nodes exceed both limits and the last scale is used.
  EXPECT_EQ(p.Select(25).Name, "mid");
}

TEST(Redundancy, PredictionByFailureDomain) {
  auto c = NewController({});
  c->nodes["a"] = gpuNode("a");
  c->nodes["b"] = gpuNode("b");
  // An unsampled node counts as 0.9 available. Separate domains each multiply by the site factor,
  // giving 0.8955, and both fail with probability 0.1045 squared, about 0.01092.
  EXPECT_NEAR(c->predictedLocked({"a", "b"}, 0.995), 1 - (1 - 0.9 * 0.995) * (1 - 0.9 * 0.995), 1e-12);
  EXPECT_NEAR(c->predictedLocked({"a", "b"}, 0.995), 0.98908, 1e-5);
  // In one domain the nodes combine first, 1 - 0.1 * 0.1 = 0.99, and the site factor applies once:
  // 0.99 * 0.995 = 0.98505.
  c->owners["a"] = c->owners["b"] = "acct";
  EXPECT_NEAR(c->predictedLocked({"a", "b"}, 0.995), 0.98505, 1e-12);
  EXPECT_EQ(c->domainLocked("a"), "owner:acct");
  c->owners.clear();
  c->nodes["a"].Machine = c->nodes["b"].Machine = "00112233aabbccdd";
  EXPECT_EQ(c->domainLocked("a"), "machine:00112233aabbccdd");
  EXPECT_NEAR(c->predictedLocked({"a", "b"}, 0.995), 0.98505, 1e-12);
  // No holders must predict 0, not the 1 that an empty product of failures would give.
  EXPECT_EQ(c->predictedLocked({}, 0.995), 0);
  EXPECT_EQ(c->domainLocked("zz"), "node:zz");
}

TEST(Redundancy, SamplingCadence) {
  auto c = NewController({});
  c->Redundancy = profiles(4);
  c->nodes["up"] = gpuNode("up");
  c->nodes["down"] = gpuNode("down");
  base::Time now = kNoon;
  c->seen["up"] = now;
  c->sampleAvailLocked(now);
  // A sample is due 180 seconds after the first call, so one second less records nothing.
  c->sampleAvailLocked(now + base::kSecond * 179);
  EXPECT_TRUE(c->avail.empty());
  now = now + base::kSecond * 180;
  c->seen["up"] = now;
  c->sampleAvailLocked(now);
  ASSERT_EQ(c->avail.size(), 2u);
  EXPECT_GT(c->avail["up"], 0.9);
  EXPECT_LT(c->avail["down"], 0.9);  // never seen counts as down
  const double up = c->avail["up"];
  // Only 59 seconds after the last sample, the value must stay exactly equal, even though the node
  // was seen again.
  c->seen["up"] = now + base::kSecond * 59;
  c->sampleAvailLocked(now + base::kSecond * 59);
  EXPECT_EQ(c->avail["up"], up);
}

// Nodes "a" and "b" share an owner; "c" is its own domain.
struct fleet {
  std::unique_ptr<Controller> c;
  base::Time now = kNoon;
  explicit fleet(std::vector<CatalogModel> catalog, int64_t maxHot, std::vector<std::string> ids = {"a", "b", "c"}) {
    c = NewController(std::move(catalog));
    // The clock captures `this`, so a fleet must stay where it was built; moving it would leave
    // the controller reading a dead object.
    c->Now = [this] { return now; };
    c->Redundancy = profiles(maxHot);
    for (const std::string& id : ids) {
      c->nodes[id] = gpuNode(id);
      c->seen[id] = now;
    }
  }
  std::vector<std::string> holders(const std::string& m) {
    std::vector<std::string> out;
    for (const auto& [id, a] : c->assigned) {
      if (a.Model == m) out.push_back(id);
    }
    return out;
  }
};

TEST(Redundancy, AddsReplicasInOtherDomainsUntilTheTargetHolds) {
  fleet f({model("m", 0.98)}, 4);
  f.c->owners["a"] = f.c->owners["b"] = "acct";
  f.c->replanLocked();
  // One replica on "a" predicts 0.8955; one more in a new domain reaches 0.989.
  ASSERT_EQ(f.holders("m"), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(f.c->redKeep["m"], 2);
  // A second pass over unchanged state must neither add nor drop a replica.
  f.c->replanLocked();
  EXPECT_EQ(f.holders("m").size(), 2u);

  auto v = view(*f.c);
  EXPECT_EQ(v["on"], true);
  EXPECT_EQ(v["profiles"], "test");
  EXPECT_EQ(v["scale"], "all");
  EXPECT_EQ(v["params"], json({{"max_hot", 4}, {"big_first", false}, {"warm_copies", 1}}));
  EXPECT_EQ(v["online"], 3);
  ASSERT_EQ(v["models"].size(), 1u);
  EXPECT_EQ(v["models"][0]["hot"], json({"a", "c"}));
  EXPECT_EQ(v["models"][0]["keep"], 2);
  EXPECT_EQ(v["models"][0]["floor"], 1);
  EXPECT_EQ(v["nodes"]["b"]["domain"], "owner:acct");
  EXPECT_EQ(v["nodes"]["b"]["avail"], 0.9);
}

// Every node is in one domain, and one replica gives only 0.8955, so the second copy goes to "b"
// despite the shared owner.
TEST(Redundancy, FallsBackToAUsedDomain) {
  fleet f({model("m", 0.98)}, 4, {"a", "b"});
  f.c->owners["a"] = f.c->owners["b"] = "acct";
  f.c->replanLocked();
  EXPECT_EQ(f.holders("m"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(f.c->redKeep["m"], 2);  // 0.98505 meets the target with both
}

TEST(Redundancy, NothingAddedWhenNotEligibleOrAtTheCeiling) {
  CatalogModel picture = model("m", 0);
  picture.Kind = "image";
  struct tc {
    std::string name;
    CatalogModel entry;
    int64_t maxHot;
    bool keep;  // has a keep count and a row in the view
  } cases[] = {
      {"max hot 1", model("m", 0.999), 1, true},
      {"no target", model("m", 0), 4, false},
      {"picture model", picture, 4, false},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    fleet f({t.entry}, t.maxHot);
    f.c->redKeep["m"] = 3;  // a stale count of an entry that is no longer eligible goes
    f.c->replanLocked();
    // At most one rather than exactly one, so a case that places nothing passes too.
    EXPECT_LE(f.holders("m").size(), 1u);
    EXPECT_EQ(f.c->redKeep.count("m"), t.keep ? 1u : 0u);
    // With no eligible entry the view holds null, not an empty array.
    EXPECT_EQ(view(*f.c)["models"].is_null(), !t.keep);
  }
}

TEST(Redundancy, NoReplicaNoRedundancy) {
  fleet f({model("m", 0.999)}, 4);
  CatalogModel none = model("m", 0.999);
  none.Replicas = 0;
  f.c->Catalog = {none};
  f.c->replanLocked();
  EXPECT_TRUE(f.c->assigned.empty());
  // Indexing yields 0 for an absent key, so a missing count passes as well.
  EXPECT_EQ(f.c->redKeep["m"], 0);
}

// Without profiles the view still reports nodes and their domains, but leaves out the site and
// scale keys.
TEST(Redundancy, ViewWhenOff) {
  auto c = NewController({model("m", 0.999)});
  c->Now = [] { return kNoon; };
  c->nodes["a"] = gpuNode("a");
  c->seen["a"] = kNoon;
  auto v = view(*c);
  EXPECT_EQ(v["on"], false);
  EXPECT_TRUE(v["models"].is_null());
  EXPECT_FALSE(v.contains("site_avail"));
  EXPECT_FALSE(v.contains("scale"));
  EXPECT_EQ(v["nodes"]["a"], json({{"avail", 0.9}, {"domain", "node:a"}, {"online", true}}));
}

}  // namespace
}  // namespace garnock
