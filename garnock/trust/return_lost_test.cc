// A node that fell silent and comes back within its cool-down gets its model back at its
// first poll, unless the model is back at strength elsewhere, is split, or the node may no
// longer serve it.
#include <gtest/gtest.h>

#include <functional>

#include "base/log_capture.h"
#include "garnock/controller/controller.h"

namespace garnock {
namespace {

const base::Time kNow = base::Time::Unix(1'781'000'000);

struct lostFleet {
  std::unique_ptr<Controller> c = NewController({});
  lostFleet() {
    c->Now = [] { return kNow; };
    CatalogModel m;
    m.Name = "A";
    m.File = "a.gguf";
    m.VRAMGiB = 4;
    m.Replicas = 1;
    c->Catalog = {m};
    for (const char* id : {"back", "other", "w", "d"}) {
      Descriptor d;
      d.Node = id;
      d.Backends = {{.Engine = "cuda", .Status = "ok", .Devices = {{.ID = "CUDA0", .TotalMB = 24576, .FreeMB = 24000}},
                     .Bench = BenchResult{.GenerateTokS = 50}}};
      c->nodes[id] = d;
      c->seen[id] = kNow;
    }
    // Released as lost a minute ago: the cool-down still runs.
    c->cooldown["back|A"] = kNow + base::kSecond * 540;
    c->lostOnly["back|A"] = true;
  }
};

TEST(ReturnLost, FirstPollGetsTheModelBackUnlessItMayNot) {
  struct tc {
    const char* name;
    std::function<void(Controller&)> setup;
    bool back;
  };
  const tc cases[] = {
      {"back within the cool-down", nullptr, true},
      {"split and draining replicas do not count toward the replicas",
       [](Controller& c) {
         c.assigned["w"] = {.Model = "A", .Engine = "cuda", .Role = "rpc", .Head = "x"};
         c.assigned["d"] = {.Model = "A", .Engine = "cuda", .GPU = true};
         c.draining["d"] = kNow;
       },
       true},
      {"placed elsewhere meanwhile", [](Controller& c) { c.assigned["other"] = {.Model = "A", .Engine = "cuda"}; }, false},
      {"a split model", [](Controller& c) { c.Catalog[0].Split = 2; }, false},
      {"its attestation lapsed meanwhile",
       [](Controller& c) {
         c.Catalog[0].Class = "confidential";
         c.attestRefs["r"] = {.Ref = "r", .Claims = {.Class = "confidential"}, .Since = kNow - base::kHour, .Until = kNow};
         c.attestCur["back"] = "r";
       },
       false},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    base::log::CapturedDefaultLog log;
    lostFleet f;
    if (t.setup) t.setup(*f.c);
    std::lock_guard lock(f.c->mu);
    EXPECT_EQ(f.c->returnLostOnPollLocked("back"), t.back);
    EXPECT_EQ(f.c->assigned.count("back") > 0, t.back);
    EXPECT_FALSE(f.c->lostOnly.count("back|A")) << "the mark is used up either way";
    EXPECT_FALSE(f.c->cooldown.count("back|A"));
    if (t.back) {
      EXPECT_TRUE(log.has("placed back on its returning node model=A node=back engine=cuda gpu=true"));
    }
  }
}

}  // namespace
}  // namespace garnock
