/*
 * Builds small fleets of described nodes around a real Controller, runs a replan, and checks which
 * nodes became head and workers of a split model. Each test fills the controller's maps directly
 * through the fleet helper, calls replanLocked, and compares the assignments, often as one compact
 * role string. The cases cover memory per share, machine and tunnel reachability, trust levels,
 * and repeated replans as nodes are added.
 */
#include <gtest/gtest.h>

#include "garnock/test_support/controller_testing.h"

namespace garnock {
namespace {

const base::Time kNow = base::Time::Unix(1'781'049'600);
const std::string kBox = "00112233aabbccdd";

// freeMB decides whether a node can hold a share and tg, its generation speed, how it ranks. Nodes
// share one machine by default and have no tunnel, so a test states only what differs.
Descriptor gpuNode(const std::string& id, int64_t freeMB, double tg, const std::string& machine = kBox) {
  Descriptor d;
  d.Node = id;
  d.Machine = machine;
  d.Backends = {{.Engine = "cuda",
                 .Status = "ok",
                 .Devices = {{.ID = "CUDA0", .TotalMB = 24576, .FreeMB = freeMB}},
                 .Bench = BenchResult{.GenerateTokS = tg}}};
  return d;
}

// `gib` is the size of the whole model; placement divides it by `split`, so 60 GiB over 3 asks
// each member for 20 GiB.
CatalogModel splitModel(double gib, int64_t split, int64_t replicas = 1) {
  CatalogModel m;
  m.Name = "big";
  m.File = "big.gguf";
  m.URL = "https://models.example/big.gguf";
  m.VRAMGiB = gib;
  m.Split = split;
  m.Replicas = replicas;
  return m;
}

struct fleet {
  std::unique_ptr<Controller> c;
  explicit fleet(CatalogModel m) {
    c = NewController({m});
    // The clock stands at the same instant that add() records as last seen, so nodes stay live
    // however many replans a test runs.
    c->Now = [] { return kNow; };
  }
  void add(Descriptor d) {
    // This must come before the move below, which leaves d.Node unspecified. Using d.Node as the
    // key in the next line still works, because std::move is only a cast and the assignment
    // happens last.
    c->seen[d.Node] = kNow;
    c->nodes[d.Node] = std::move(d);
  }
  // An empty string means that nothing was assigned, which is how the waiting cases are checked.
  std::string roles() {  // "node:role>head" in node order
    std::string out;
    for (const auto& [id, a] : c->assigned) {
      out += (out.empty() ? "" : " ") + id + ":" + a.Role + (a.Head.empty() ? "" : ">" + a.Head);
    }
    return out;
  }
};

TEST(Split, PlacesAHeadAndWorkersOnOneMachine) {
  fleet f(splitModel(60, 3));
  f.add(gpuNode("a", 21000, 10));
  f.add(gpuNode("b", 21000, 30));  // the best-ranked node heads
  f.add(gpuNode("c", 21000, 20));
  f.c->replanLocked();
  ASSERT_EQ(f.roles(), "a:rpc>b b:head c:rpc>b");
  const Assignment& head = f.c->assigned["b"];
  // The worker list is sorted by node ID, not by rank: c is faster than a but comes second.
  EXPECT_EQ(head.Workers, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(head.File, "big.gguf");
  const Assignment& w = f.c->assigned["a"];
  EXPECT_EQ(w.Model, "big");
  EXPECT_EQ(w.Engine, "cuda");
  EXPECT_TRUE(w.GPU);
  // A worker gets the model's name and engine but no file or URL; those stay with the head. Its
  // cache flag is on because the model is not encrypted.
  EXPECT_TRUE(w.File.empty());
  EXPECT_TRUE(w.URL.empty());
  EXPECT_TRUE(w.RPCCache);
  f.c->replanLocked();  // only the head counts as a replica
  EXPECT_EQ(f.roles(), "a:rpc>b b:head c:rpc>b");
}

TEST(Split, WaitsWhenNoGroupFits) {
  struct tc {
    const char* name;
    std::vector<Descriptor> nodes;
  } cases[] = {
      // 60 GiB over three needs 20480 MiB free on each member.
      {"one node short of memory", {gpuNode("a", 21000, 10), gpuNode("b", 21000, 10), gpuNode("c", 20000, 10)}},
      {"two machines", {gpuNode("a", 21000, 10), gpuNode("b", 21000, 10), gpuNode("c", 21000, 10, "ffeeddccbbaa0099")}},
      {"no machine names", {gpuNode("a", 21000, 10, ""), gpuNode("b", 21000, 10, ""), gpuNode("c", 21000, 10, "")}},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    fleet f(splitModel(60, 3));
    for (const Descriptor& d : t.nodes) f.add(d);
    f.c->replanLocked();
    // Placement is all or nothing: assignments are written only once enough workers are found, so
    // the nodes that would fit stay free. Empty machine names never match each other, which makes
    // the last case fail as well.
    EXPECT_EQ(f.roles(), "");
  }
}

Descriptor reachable(Descriptor d, const std::string& tunnel) {
  d.Tunnel = tunnel;
  return d;
}

// A machine that holds the whole split keeps it; otherwise workers on other machines take
// part only through the tunnel address they registered.
TEST(Split, SpansMachinesOnlyThroughTunnelAddresses) {
  const std::string other = "ffeeddccbbaa0099", third = "0123456789abcdef";
  struct tc {
    const char* name;
    std::vector<Descriptor> nodes;
    std::string roles;
  } cases[] = {
      {"a worker on another machine with a tunnel",
       {gpuNode("a", 21000, 30), gpuNode("b", 21000, 20), reachable(gpuNode("c", 21000, 10, other), "10.0.0.3:18101")},
       "a:head b:rpc>a c:rpc>a"},
      {"a head on another machine needs no tunnel of its own",
       {gpuNode("a", 21000, 90, other), reachable(gpuNode("b", 21000, 20, third), "10.0.0.2:18101"),
        reachable(gpuNode("c", 21000, 10), "10.0.0.3:18101")},
       "a:head b:rpc>a c:rpc>a"},
      {"one machine preferred over a faster head elsewhere",
       {reachable(gpuNode("x", 21000, 99, other), "10.0.0.9:18101"), reachable(gpuNode("a", 21000, 30), "10.0.0.1:1"),
        reachable(gpuNode("b", 21000, 20), "10.0.0.1:2"), reachable(gpuNode("c", 21000, 10), "10.0.0.1:3")},
       "a:head b:rpc>a c:rpc>a"},
      {"the unreachable worker is passed over",
       {gpuNode("a", 21000, 30), gpuNode("b", 21000, 20), gpuNode("c", 21000, 50, other),
        reachable(gpuNode("d", 21000, 10, third), "10.0.0.4:18101")},
       "a:head b:rpc>a d:rpc>a"},  // c ranks first, but a and b cannot be reached from its machine
      {"no machine names, all reachable",
       {reachable(gpuNode("a", 21000, 30, ""), "10.0.0.1:18101"), reachable(gpuNode("b", 21000, 20, ""), "10.0.0.2:18101"),
        reachable(gpuNode("c", 21000, 10, ""), "10.0.0.3:18101")},
       "a:head b:rpc>a c:rpc>a"},
  };
  // Each fleet is first tried with workers on the head's machine only, and across tunnels only if
  // no head works that way. In the fourth case c leads the ranking but reaches just d, one worker
  // short of two; a then heads with b beside it and d through its tunnel. In the third, x finds no
  // companion on its machine, so the slower a wins in the first pass.
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    fleet f(splitModel(60, 3));
    for (const Descriptor& d : t.nodes) f.add(d);
    f.c->replanLocked();
    EXPECT_EQ(f.roles(), t.roles);
  }
}

// With under 3 GiB per share memory is no obstacle, so trust alone decides. own1 is tried as head
// first and finds only own2 where two workers are needed, so the search moves on to p1. The p
// nodes have no trust entry; they count as one level, the empty one.
TEST(Split, WorkersShareTheHeadsTrustLevel) {
  fleet f(splitModel(8, 3));
  f.add(gpuNode("own1", 21000, 99));  // best-ranked, but only one other node of its level
  f.add(gpuNode("own2", 21000, 1));
  f.add(gpuNode("p1", 21000, 50));
  f.add(gpuNode("p2", 21000, 40));
  f.add(gpuNode("p3", 21000, 30));
  f.c->trust["own1"] = f.c->trust["own2"] = "owned";
  f.c->replanLocked();
  EXPECT_EQ(f.roles(), "p1:head p2:rpc>p1 p3:rpc>p1");
}

TEST(Split, SecondReplicaUsesNewNodesAndEncryptedWorkersSkipTheCache) {
  CatalogModel m = splitModel(8, 2, 2);
  m.Encrypted = true;
  fleet f(m);
  // Trust is set for d before it joins, so adding it later is enough to make it eligible.
  for (const char* id : {"a", "b", "c", "d"}) f.c->trust[id] = "owned";  // encrypted models stay on owned nodes
  for (const char* id : {"a", "b", "c"}) f.add(gpuNode(id, 21000, 10));
  f.c->replanLocked();
  ASSERT_EQ(f.c->assigned.size(), 2u);  // the third node alone cannot form a second pair
  f.add(gpuNode("d", 21000, 10));
  f.c->replanLocked();
  ASSERT_EQ(f.c->assigned.size(), 4u);
  // The nodes tie on speed, so the test does not fix which of them head; it checks that there are
  // two pairs and that no head lists itself as its worker.
  int heads = 0;
  for (const auto& [id, a] : f.c->assigned) {
    if (a.Role == "head") {
      heads++;
      ASSERT_EQ(a.Workers.size(), 1u);
      EXPECT_NE(a.Workers[0], id);
    } else {
      EXPECT_EQ(a.Role, "rpc");
      EXPECT_FALSE(a.RPCCache);
    }
  }
  EXPECT_EQ(heads, 2);
}

}  // namespace
}  // namespace garnock
