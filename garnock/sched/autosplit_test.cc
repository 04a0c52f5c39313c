/*
 * Checks how a model too large for one node is spread over a group: which nodes are chosen, who
 * heads them and what each assignment carries. Some tests ask autoGroupLocked for its choice
 * alone, others replan and read the resulting assignments. All nodes are seen at the same fixed
 * time, so only memory, trust, machine, tunnel and the admission rules decide. Each device offers
 * its free MiB less 512, and the figures in the cases sit close to the model's need on purpose.
 */
#include <gtest/gtest.h>

#include "garnock/test_support/controller_testing.h"

namespace garnock {
namespace {

const base::Time kNow = base::Time::Unix(1'781'049'600);
// The default machine of every node here, so groups can form without tunnel addresses unless a
// case says otherwise.
const std::string kBox = "00112233aabbccdd";

Descriptor gpuNode(const std::string& id, int64_t freeMB, const std::string& machine = kBox, double tg = 20) {
  Descriptor d;
  d.Node = id;
  d.Machine = machine;
  d.Backends = {{.Engine = "cuda",
                 .Status = "ok",
                 .Devices = {{.ID = "CUDA0", .TotalMB = 24576, .FreeMB = freeMB}},
                 .Bench = BenchResult{.GenerateTokS = tg}}};
  return d;
}

// maxSplit counts the head as well as the workers. The need is gib times 1024, so 40 GiB asks for
// 40960 MiB of usable memory.
CatalogModel autoModel(double gib, int64_t maxSplit, int64_t replicas = 1) {
  CatalogModel m;
  m.Name = "big";
  m.File = "big.gguf";
  m.URL = "https://models.example/big.gguf";
  m.VRAMGiB = gib;
  m.MaxSplit = maxSplit;
  m.Replicas = replicas;
  m.Ctx = 8192;
  return m;
}

struct fleet {
  std::unique_ptr<Controller> c;
  explicit fleet(CatalogModel m) {
    c = NewController({m});
    c->Now = [] { return kNow; };
  }
  void add(Descriptor d, const std::string& level = "partner") {
    c->seen[d.Node] = kNow;
    c->trust[d.Node] = level;
    // This comes last because the move may empty d, whose Node is the key in the two lines above.
    c->nodes[d.Node] = std::move(d);
  }
  // Asks for the choice only, with no node excluded, and assigns nothing. An empty string means
  // that no group covers the model.
  std::string group() {  // the chosen group's node IDs, head first
    std::string out;
    for (const gpuMember& g : c->autoGroupLocked(*c->liveNodesLocked(kNow), {}, c->Catalog[0])) {
      out += (out.empty() ? "" : " ") + g.node;
    }
    return out;
  }
};

TEST(AutoSplit, HeadsTheRoomiestNodeWithTensorSplit) {
  fleet f(autoModel(40, 3));
  f.add(gpuNode("n12", 12000));
  f.add(gpuNode("n20", 20000));
  f.add(gpuNode("n24", 24000));
  f.c->replanLocked();
  ASSERT_EQ(f.c->assigned.size(), 2u);
  const Assignment& h = f.c->assigned["n24"];
  EXPECT_EQ(h.Role, "head");
  EXPECT_EQ(h.Workers, (std::vector<std::string>{"n20"}));
  // The head's share comes first, then the workers' in node ID order: 24000 - 512 and 20000 - 512.
  // Together they give 42976 MiB, enough for 40960, so n12 is not taken.
  EXPECT_EQ(h.TensorSplit, (std::vector<int64_t>{23488, 19488}));
  EXPECT_EQ(h.Device, "CUDA0");
  EXPECT_EQ(h.File, "big.gguf");
  EXPECT_EQ(h.Ctx, 8192);
  EXPECT_TRUE(h.GPU);
  const Assignment& w = f.c->assigned["n20"];
  EXPECT_EQ(w.Role, "rpc");
  EXPECT_EQ(w.Head, "n24");
  EXPECT_TRUE(w.File.empty());
  EXPECT_EQ(w.Ctx, 0);
  EXPECT_TRUE(w.TensorSplit.empty());
  EXPECT_TRUE(w.RPCCache);
  f.c->replanLocked();  // the head is the one replica
  EXPECT_EQ(f.c->assigned.size(), 2u);
}

TEST(AutoSplit, GroupChoice) {
  struct node {
    std::string id;
    int64_t freeMB;
    std::string level = "partner";
    std::string machine = kBox;
    std::string tunnel = "";
  };
  // The need is 40960 MiB. Nodes with 14500 free offer 13988 each, so three are required (41964),
  // while two with 21000 offer 40976 and just suffice. In the machine-mates case p4 offers more
  // than p3 but is dropped, having neither the head's machine nor a tunnel.
  struct tc {
    const char* name;
    std::vector<node> nodes;
    std::string group;
    int64_t minDeviceGiB = 0;
  } cases[] = {
      {"the smaller group wins",
       {{"p1", 14500}, {"p2", 14500}, {"p3", 14500}, {"v1", 21000, "volunteer"}, {"v2", 21000, "volunteer"}},
       "v1 v2"},
      {"equal sizes: more memory wins",
       {{"p1", 21000}, {"p2", 21000}, {"v1", 22000, "volunteer"}, {"v2", 22000, "volunteer"}},
       "v1 v2"},
      {"never mixes trust levels", {{"p1", 14500}, {"p2", 14500}, {"o1", 14500, "owned"}}, ""},
      {"no span to a machine without a tunnel", {{"p1", 21000}, {"p2", 21000, "partner", "ffeeddccbbaa0099"}}, ""},
      {"no machine name, no tunnel, no partner", {{"p1", 21000, "partner", ""}, {"p2", 21000, "partner", ""}}, ""},
      {"spans to a machine with a tunnel",
       {{"p1", 22000, "partner", ""}, {"p2", 21000, "partner", "ffeeddccbbaa0099", "10.0.0.2:18101"}},
       "p1 p2"},
      {"one machine preferred to a smaller group across machines",
       {{"p1", 14500}, {"p2", 14500}, {"p3", 14500},
        {"x1", 21000, "partner", "ffeeddccbbaa0099", "10.0.0.8:18101"},
        {"x2", 21000, "partner", "0123456789abcdef", "10.0.0.9:18101"}},
       "p1 p2 p3"},
      {"the head's machine-mates need no tunnel",
       {{"p1", 15000, "partner", "ffeeddccbbaa0099"}, {"p2", 14500, "partner", "ffeeddccbbaa0099"},
        {"p3", 14000, "partner", kBox, "10.0.0.3:18101"}, {"p4", 14200}},
       "p1 p2 p3"},
      {"512 MiB free offers nothing", {{"p1", 24000}, {"p2", 24000}, {"p3", 512}}, "p1 p2"},
      {"small devices never join", {{"p1", 20000}, {"p2", 20000}, {"p3", 20000}}, "", 25},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    CatalogModel m = autoModel(40, 3);
    // Compared with a device's total memory, not its free memory: 25 GiB is 25600 MiB, above the
    // 24576 of these cards, so none qualifies.
    m.MinDeviceGiB = t.minDeviceGiB;
    fleet f(m);
    for (const node& n : t.nodes) {
      Descriptor d = gpuNode(n.id, n.freeMB, n.machine);
      d.Tunnel = n.tunnel;
      f.add(d, n.level);
    }
    EXPECT_EQ(f.group(), t.group);
  }
}

// a and b have the most memory and would lead the group if admitted. With both refused, c and d
// offer 20488 each and cover the model.
TEST(AutoSplit, MembersPassTheNodeTests) {
  fleet f(autoModel(40, 3));
  Descriptor own = gpuNode("a", 24000);
  own.OwnOnly = true;
  f.add(own);
  Descriptor abroad = gpuNode("b", 24000);
  abroad.Country = "XX";  // the entry excludes it
  f.add(abroad);
  for (const char* id : {"c", "d"}) {
    Descriptor d = gpuNode(id, 21000);
    d.Country = "DE";
    f.add(d);
  }
  f.c->Catalog[0].ExcludedTerritories = {"XX"};
  EXPECT_EQ(f.group(), "c d");
}

// Two replicas of 20 GiB are wanted. The first takes the node that holds 20480 MiB alone, and that
// node is then excluded, so the second is split over s1 and s2 with 11488 each. Equal memory and
// speed leave the node ID to pick s1 as head.
TEST(AutoSplit, WholeReplicasFirstThenGroupsOfOtherNodes) {
  CatalogModel m = autoModel(20, 3, 2);
  m.Encrypted = true;
  fleet f(m);
  f.add(gpuNode("whole", 24000), "owned");  // holds 20 GiB alone
  f.add(gpuNode("s1", 12000), "owned");
  f.add(gpuNode("s2", 12000), "owned");
  f.c->replanLocked();
  EXPECT_EQ(f.c->assigned["whole"].Role, "");
  EXPECT_EQ(f.c->assigned["s1"].Role, "head");
  EXPECT_EQ(f.c->assigned["s2"].Role, "rpc");
  // Workers of an encrypted model must not keep the RPC cache.
  EXPECT_FALSE(f.c->assigned["s2"].RPCCache);
}

TEST(AutoSplit, ASingleNodeGroupSplitsNothing) {
  // Whole placement wants two cards and "big" has one, yet its one device covers the model:
  // the best group is that node alone, so nothing is split, though p1 and p2 would do.
  CatalogModel m = autoModel(20, 3);
  m.GPUs = 2;
  fleet f(m);
  // A trust level of its own keeps this node in a separate group from p1 and p2, whose 20976 MiB
  // together would also cover the model. One member beats two.
  f.add(gpuNode("big", 24000), "");
  f.add(gpuNode("p1", 11000));
  f.add(gpuNode("p2", 11000));
  EXPECT_EQ(f.group(), "big");
  f.c->replanLocked();
  EXPECT_TRUE(f.c->assigned.empty());
}

}  // namespace
}  // namespace garnock
