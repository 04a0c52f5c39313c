/*
 * Checks own models from a node's report to a signed manifest: which reported entries count, which
 * assignments are private, and what a planning pass places or releases. The first tests fill the
 * controller's maps by hand and ask the lookup methods directly. The placement tests go through
 * ownRig, which supplies a clock the test can move and a captured log, and run replanLocked as a
 * whole pass. Methods ending in Locked are called here without taking mu.
 */
#include <functional>

#include <gtest/gtest.h>

#include "artifact/manifest.h"
#include "base/fs.h"
#include "base/log_capture.h"
#include "garnock/controller/controller.h"
#include "garnock/test_support/controller_testing.h"
#include "pki/ca.h"

namespace garnock {
namespace {

constexpr int64_t kGiB = int64_t(1) << 30;

// Builds a report that keeps the entry rules unless a test breaks it afterwards. The hash is one
// character repeated 64 times, so two reports with the same character stand for the same file,
// whatever their names.
OwnModel own(const std::string& name, int64_t size = 4 * kGiB, char hash = 'a', bool shared = false) {
  return {.Name = name, .File = name + ".gguf", .SHA256 = std::string(64, hash), .Size = size, .Shared = shared};
}

// The order of the reports matters, since only the first 32 are looked at and the first valid one
// of a name wins. Eight entries and 31 fillers come before "late", which puts it well past the
// limit.
TEST(OwnModels, EntriesBuiltFromTheReport) {
  auto c = NewController({});
  CatalogModel cat;
  cat.Name = "catalogued";
  cat.Serves = {"alias"};
  c->Catalog = {cat};
  c->nodes["n"].OwnModels = {own("mine"), own("eight", 8 * kGiB), own("more", 8 * kGiB + 1), own("alias"),
                             own("catalogued")};
  OwnModel unhashed = own("checked");
  // Upper-case hex breaks the entry rules, so this first "checked" has to be passed over in favour
  // of the 2 GiB one added below.
  unhashed.SHA256 = std::string(64, 'A');
  c->nodes["n"].OwnModels.push_back(unhashed);
  c->nodes["n"].OwnModels.push_back(own("unchecked", kGiB));
  c->nodes["n"].OwnModels.back().Ctx = -1;
  c->nodes["n"].OwnModels.push_back(own("checked", 2 * kGiB));
  for (int i = 0; i < 31; i++) c->nodes["n"].OwnModels.push_back(own("filler" + std::to_string(i)));
  c->nodes["n"].OwnModels.push_back(own("late"));  // the 40th report

  // The owner is set only after this check, so the same report is seen failing without an owner
  // and then passing with one.
  EXPECT_FALSE(c->ownModelLocked("n", "mine")) << "a node without an owner runs no own model";
  c->owners["n"] = "alice";
  auto m = c->ownModelLocked("n", "mine");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->own);
  // 1.1 x 4 GiB + 1 = 5.4.
  EXPECT_DOUBLE_EQ(m->VRAMGiB, 5.4);
  EXPECT_TRUE(m->CPUOK);
  EXPECT_EQ(m->Nodes, std::vector<std::string>{"n"});
  EXPECT_EQ(m->Replicas, 1);
  // The CPU limit includes 8 GiB itself; one byte more is already over it.
  EXPECT_TRUE(c->ownModelLocked("n", "eight")->CPUOK);
  EXPECT_FALSE(c->ownModelLocked("n", "more")->CPUOK);
  EXPECT_FALSE(c->ownModelLocked("n", "alias")) << "a name the catalog serves is the catalog's";
  EXPECT_FALSE(c->ownModelLocked("n", "catalogued"));
  EXPECT_FALSE(c->ownModelLocked("n", "late")) << "only the first 32 reports count";
  EXPECT_FALSE(c->ownModelLocked("n", "unchecked")) << "a report that breaks the entry rules counts for nothing";
  auto checked = c->ownModelLocked("n", "checked");
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->Size, 2 * kGiB) << "the first entry of the name that keeps the rules";
  EXPECT_EQ(c->ownEntryLocked("n", "checked")->Size, 2 * kGiB) << "and that entry alone is priced";

  // The Own flag alone picks the source. Without it the lookup goes by name through the catalog,
  // where "mine" is not listed, and it never asks what the node reports, so even the unknown node
  // "other" resolves.
  EXPECT_TRUE(c->modelOfLocked("n", {.Model = "mine", .Own = true}));
  EXPECT_FALSE(c->modelOfLocked("n", {.Model = "mine"})) << "without the own flag the catalog decides";
  EXPECT_TRUE(c->modelOfLocked("other", {.Model = "catalogued"}));
}

// Four nodes run the same name and differ in hash and sharing. For "b" and "c" the lowest shared
// copy is the one on "a", and comparing hashes with it decides; "d" is private before any
// comparison because it isn't shared.
TEST(OwnModels, PrivateRows) {
  auto c = NewController({});
  for (const char* n : {"a", "b", "c", "d"}) {
    c->owners[n] = "alice";
    c->assigned[n] = {.Model = "m", .Own = true};
  }
  c->nodes["a"].OwnModels = {own("m", kGiB, 'a', true)};
  c->nodes["b"].OwnModels = {own("m", kGiB, 'a', true)};
  c->nodes["c"].OwnModels = {own("m", kGiB, 'c', true)};
  c->nodes["d"].OwnModels = {own("m", kGiB, 'a', false)};
  EXPECT_FALSE(c->privateLocked("a")) << "the lowest shared copy defines the public model";
  EXPECT_FALSE(c->privateLocked("b")) << "the same file joins it";
  EXPECT_TRUE(c->privateLocked("c")) << "another file of the same name stays with its owner";
  EXPECT_TRUE(c->privateLocked("d")) << "an unshared copy is private";
  c->assigned["e"] = {.Model = "m"};
  EXPECT_FALSE(c->privateLocked("e")) << "a catalog model is never private";
}

}  // namespace
}  // namespace garnock

namespace garnock {
namespace {

const base::Time kNow = base::Time::Unix(1'781'000'000);

// A node with one working 24 GiB card and a benchmark result. Nodes given the same machine string
// count as sharing that machine's room; an empty one leaves the node by itself.
Descriptor gpuNode(std::vector<OwnModel> own, const std::string& machine = "") {
  Descriptor d;
  d.Machine = machine;
  d.Backends = {{.Engine = "cuda",
                 .Status = "ok",
                 .Devices = {{.ID = "CUDA0", .TotalMB = 24576, .FreeMB = 24000}},
                 .Bench = BenchResult{.GenerateTokS = 50}}};
  d.OwnModels = std::move(own);
  return d;
}

// A controller on a moved clock whose nodes are owned and were just seen.
struct ownRig {
  std::unique_ptr<Controller> c = NewController({});
  base::Time now = kNow;
  base::log::CapturedDefaultLog log;
  // The controller reads the rig's own clock through this pointer, so assigning to now moves its
  // time.
  ownRig() { c->Now = [this] { return now; }; }
  // Marks the node as seen at the rig's current time, so it counts as live in a pass run at that
  // moment. An empty owner adds no entry.
  void node(const std::string& id, Descriptor d, const std::string& owner = "alice") {
    c->nodes[id] = std::move(d);
    c->seen[id] = now;
    if (!owner.empty()) c->owners[id] = owner;
  }
  std::string modelOn(const std::string& id) const {
    auto a = c->assigned.find(id);
    return a == c->assigned.end() ? "" : a->second.Model;
  }
};

// Each case changes one thing about a node that reports "first" (4 GiB) and "second" (2 GiB), then
// runs one pass. A model that can't be placed must not stop the next one from being tried. The two
// cooldown cases pin the boundary: a cooldown ending exactly now no longer blocks.
TEST(OwnModelPlacement, AFreeOwnedNodeGetsItsFirstOwnModelThatFits) {
  struct tc {
    const char* name;
    std::function<void(ownRig&)> setup;
    std::string model;  // what node "n" serves after the pass; empty: nothing
  };
  const int64_t huge = 40 * kGiB;  // 45 GiB estimated: neither a 24 GB card nor the CPU takes it
  const tc cases[] = {
      {"placed", [](ownRig&) {}, "first"},
      {"no owner", [](ownRig& r) { r.c->owners.erase("n"); }, ""},
      {"quarantined", [](ownRig& r) { r.c->quarantined["n"] = {}; }, ""},
      {"draining", [](ownRig& r) { r.c->draining["n"] = kNow; }, ""},
      {"already assigned", [](ownRig& r) { r.c->assigned["n"] = {.Model = "second", .Engine = "cuda", .Own = true}; },
       "second"},
      {"cooling down", [](ownRig& r) { r.c->cooldown["n|first"] = kNow + base::kSecond; }, "second"},
      {"cooldown over", [](ownRig& r) { r.c->cooldown["n|first"] = kNow; }, "first"},
      {"first does not fit", [huge](ownRig& r) { r.c->nodes["n"].OwnModels[0].Size = huge; }, "second"},
      {"first breaks the rules", [](ownRig& r) { r.c->nodes["n"].OwnModels[0].SHA256 = "x"; }, "second"},
      {"first is a catalog name",
       [](ownRig& r) {
         CatalogModel m;
         m.Name = "other";
         m.Serves = {"first"};
         r.c->Catalog = {m};
       },
       "second"},
      {"only CPU", [](ownRig& r) { r.c->nodes["n"].Backends[0].Devices.clear(); }, "first"},
      {"own-only node", [](ownRig& r) { r.c->nodes["n"].OwnOnly = true; }, "first"},
  };
  for (const tc& t : cases) {
    ownRig r;
    r.node("n", gpuNode({own("first"), own("second", 2 * kGiB)}));
    // A leftover instance of another model, there so that the test can see a new placement clear
    // it.
    r.c->instances["n"] = {.instance = {.Model = "old"}};
    t.setup(r);
    r.c->replanLocked();
    EXPECT_EQ(r.modelOn("n"), t.model) << t.name;
    // The checks below concern a fresh placement. These cases have none: the node stays empty or
    // keeps the assignment its setup gave it.
    if (t.model.empty() || std::string(t.name) == "already assigned") continue;
    const Assignment& a = r.c->assigned.at("n");
    EXPECT_TRUE(a.Own) << t.name;
    EXPECT_EQ(a.File, t.model + ".gguf") << t.name;
    EXPECT_EQ(r.c->assignedAt.at("n"), kNow) << t.name;
    EXPECT_FALSE(r.c->instances.contains("n")) << t.name << ": the old instance report goes";
    EXPECT_TRUE(r.log.has("placed own model model=" + t.model + " node=n engine=cuda")) << t.name;
  }
}

// Each file is estimated at 1.1 x 10 + 1 = 12 GiB, so two would need 24576 MB where the card has
// 24000 MB free. "b" is added before "a", which shows that the ID decides and not the order of
// arrival.
TEST(OwnModelPlacement, NodesAreServedInIDOrderAndShareTheirMachinesRoom) {
  ownRig r;
  // 10 GiB files need 12 GiB each: one machine's 24 GiB card holds only one of them.
  r.node("b", gpuNode({own("mb", 10 * kGiB)}, "0123456789abcdef"));
  r.node("a", gpuNode({own("ma", 10 * kGiB)}, "0123456789abcdef"));
  // No machine string, so the room taken by "a" doesn't count against this node.
  r.node("c", gpuNode({own("mc", 10 * kGiB)}));
  r.node("d", gpuNode({}));  // reports no own model
  r.c->replanLocked();
  EXPECT_EQ(r.modelOn("a"), "ma");
  EXPECT_EQ(r.modelOn("b"), "") << "the lower ID took the machine's room";
  EXPECT_EQ(r.modelOn("c"), "mc");
  EXPECT_EQ(r.modelOn("d"), "");
  EXPECT_FALSE(r.c->ownModelLocked("a", "mb")) << "an own model runs only on the node that reports it";
}

// Each change makes the lookup of an own model come back empty by another route, and the next pass
// must then take the assignment away.
TEST(OwnModelPlacement, AnOwnAssignmentWhoseModelNoLongerResolvesIsReleased) {
  struct tc {
    const char* name;
    std::function<void(ownRig&)> change;
  };
  const tc cases[] = {
      {"owner gone", [](ownRig& r) { r.c->owners["n"] = ""; }},
      {"catalog takes the name",
       [](ownRig& r) {
         CatalogModel m;
         m.Name = "mine";
         r.c->Catalog = {m};
       }},
      {"catalog serves the name",
       [](ownRig& r) {
         CatalogModel m;
         m.Name = "other";
         m.Serves = {"mine"};
         r.c->Catalog = {m};
       }},
      {"no longer reported", [](ownRig& r) { r.c->nodes["n"].OwnModels.clear(); }},
  };
  for (const tc& t : cases) {
    ownRig r;
    r.node("n", gpuNode({own("mine")}));
    r.c->replanLocked();
    ASSERT_EQ(r.modelOn("n"), "mine") << t.name;
    // Puts the second pass later than the placement, as it would be in a running controller.
    r.now = r.now + base::kSecond * 5;
    t.change(r);
    r.c->replanLocked();
    // Only the old model has to be gone; the test leaves open what the node gets in its place.
    EXPECT_NE(r.modelOn("n"), "mine") << t.name;
    EXPECT_TRUE(r.log.has("model left the catalog; assignment released model=mine node=n")) << t.name;
    // A release is not a failed start. A cooldown here would hold the model back if it became
    // valid again.
    EXPECT_FALSE(r.c->cooldown.contains("n|mine")) << t.name;
  }
}

// Goes through the three states of the CA in turn: none, two-tier and single-tier. The first two
// give no manifest although the model itself resolves.
TEST(OwnModelPlacement, ManifestsOnlyFromASingleTierCA) {
  base::fs::TempDir dir;
  ownRig r;
  r.node("n", gpuNode({own("mine", 4 * kGiB, 'c')}));
  EXPECT_FALSE(r.c->ownManifestLocked("n", "mine")) << "without TLS";

  r.c->CA = testing::twoTierCA(dir.Path("two-tier"));
  EXPECT_FALSE(r.c->ownManifestLocked("n", "mine")) << "under an offline root";

  auto ca = pki::LoadOrCreateCA(dir.Path("one-tier"));
  ASSERT_TRUE(ca);
  r.c->CA = *ca;
  // Even with a CA that can sign, a model the node doesn't report gets no manifest.
  EXPECT_FALSE(r.c->ownManifestLocked("n", "theirs"));
  auto s = r.c->ownManifestLocked("n", "mine");
  ASSERT_TRUE(s);
  // Verifying against the CA's certificate shows that the signature holds, and the fields below
  // that the manifest describes the reported file, marked as not encrypted.
  auto m = artifact::Verify(*s, (*ca)->PEM);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Model, "mine");
  EXPECT_EQ(m->SHA256, std::string(64, 'c'));
  EXPECT_EQ(m->Size, 4 * kGiB);
  EXPECT_FALSE(m->Encrypted);
  EXPECT_TRUE(m->PlainSHA256.empty());
}

}  // namespace
}  // namespace garnock
