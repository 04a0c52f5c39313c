/*
 * Checks placement on small hand-built fleets: the ranking order, the reasons a node is turned
 * down, the choice of cards, and that the one-replica shortcut agrees with the full ranking. The
 * builders make nodes and a model that fit together by default, so a case changes only what it is
 * about. Most checks are tables run in a loop, with the case name printed on failure. The role
 * gate is set for the whole process, so the test that enforces it has to put it back.
 */
#include "garnock/controller/placement.h"

#include <gtest/gtest.h>

#include "garnock/trust/role_gate.h"

namespace garnock {
namespace {

// One device per entry of `freeMiB`, named CUDA0, CUDA1 and so on, so that cardsFor finds a
// trailing number. Status and bench are filled in because a backend lacking either is never a
// candidate.
BackendStatus gpu(const std::string& engine, std::vector<int64_t> freeMiB, double tg) {
  BackendStatus b{.Engine = engine, .Status = "ok", .Bench = BenchResult{.Backend = "CUDA", .GenerateTokS = tg}};
  for (size_t i = 0; i < freeMiB.size(); i++) {
    b.Devices.push_back({.ID = "CUDA" + std::to_string(i), .TotalMB = freeMiB[i], .FreeMB = freeMiB[i]});
  }
  return b;
}
// No devices is what makes this a CPU build: the candidate's gpu flag comes from the device list,
// and the bench's "CUDA" label plays no part in the ranking.
BackendStatus cpu(const std::string& engine, double tg) { return gpu(engine, {}, tg); }

// Each descriptor gets the same Node value; placement tells nodes apart by their key in the map.
Descriptor node(std::vector<BackendStatus> backends) {
  Descriptor d;
  d.Node = "n";
  d.Backends = std::move(backends);
  return d;
}

// The default 4 GiB is 4096 MiB, which the 24000 MiB cards used below hold easily, so memory
// decides only where a case sets it.
CatalogModel model(double vram = 4, bool cpuOK = true) {
  CatalogModel m;
  m.Name = "m";
  m.File = "m.gguf";
  m.URL = "https://models.example/m.gguf";
  m.VRAMGiB = vram;
  m.CPUOK = cpuOK;
  m.Replicas = 1;
  m.Ctx = 8192;
  return m;
}

// Joins the picks as "node:engine". They come out in node ID order, not in rank order, because
// place returns a map.
std::string chosen(const nodeMap& online, const CatalogModel& m, const nodeIDSet& excluded = {}) {
  auto placed = place(online, excluded, m);
  if (placed.empty()) return "";
  std::string out;
  for (const auto& [id, a] : placed) out += (out.empty() ? "" : " ") + id + ":" + a.Engine;
  return out;
}

TEST(Placement, OrderOfPlace) {
  CatalogModel embed = model();
  embed.Embed = true;
  CatalogModel three = model();
  three.Replicas = 3;
  struct tc {
    const char* name;
    nodeMap online;
    CatalogModel m;
    nodeIDSet excluded;
    std::string want;
  };
  // In the second embedding case the pair a:cpu has no GPU itself, but its node does, so z wins at
  // 5 tokens a second against 50. The case with three replicas on one node yields a single
  // assignment, since a node is used once per call.
  const tc cases[] = {
      {"embedding to a GPU-less node first", {{"a", node({gpu("cuda", {24000}, 90)})}, {"z", node({cpu("cpu", 5)})}},
       embed, {}, "z:cpu"},
      {"a CPU build on a GPU node ranks with the GPU nodes",
       {{"a", node({gpu("cuda", {24000}, 90), cpu("cpu", 50)})}, {"z", node({cpu("cpu", 5)})}}, embed, {}, "z:cpu"},
      {"GPU before CPU", {{"a", node({cpu("cpu", 100)})}, {"b", node({gpu("cuda", {24000}, 10)})}}, model(), {},
       "b:cuda"},
      {"faster bench first", {{"a", node({gpu("cuda", {24000}, 30)})}, {"b", node({gpu("cuda", {24000}, 50)})}},
       model(), {}, "b:cuda"},
      {"node ID on equal speed", {{"b", node({gpu("cuda", {24000}, 40)})}, {"a", node({gpu("cuda", {24000}, 40)})}},
       model(), {}, "a:cuda"},
      {"engine name on one node", {{"a", node({gpu("vk", {24000}, 40), gpu("cuda", {24000}, 40)})}}, model(), {},
       "a:cuda"},
      {"the excluded node is skipped",
       {{"a", node({gpu("cuda", {24000}, 90)})}, {"b", node({gpu("cuda", {24000}, 10)})}}, model(), {"a"}, "b:cuda"},
      {"one assignment per node, for its best backend",
       {{"a", node({gpu("cuda", {24000}, 90), gpu("vk", {24000}, 80)})}}, three, {}, "a:cuda"},
      {"fewer nodes than replicas", {{"a", node({gpu("cuda", {24000}, 90)})}, {"b", node({cpu("cpu", 9)})}}, three, {},
       "a:cuda b:cpu"},
  };
  for (const tc& t : cases) EXPECT_EQ(chosen(t.online, t.m, t.excluded), t.want) << t.name;

  auto placed = place({{"a", node({gpu("cuda", {24000}, 90)})}}, {}, model());
  const Assignment& a = placed.at("a");
  EXPECT_EQ(a.Model, "m");
  EXPECT_EQ(a.File, "m.gguf");
  EXPECT_EQ(a.URL, "https://models.example/m.gguf");
  EXPECT_EQ(a.Ctx, 8192);
  EXPECT_TRUE(a.GPU);
  // placeFrom leaves these fields at their defaults; filling them is up to the caller.
  EXPECT_TRUE(a.Role.empty() && a.MaxClass.empty() && !a.Own);
}

TEST(Placement, ExclusionsOfCandidates) {
  auto with = [](auto f) {
    CatalogModel m = model();
    f(m);
    return m;
  };
  // The base node has one 24000 MiB card and passes every check for model(), so a refusal comes
  // from the one thing the case changes.
  auto d = [](auto f) {
    Descriptor x = node({gpu("cuda", {24000}, 40)});
    f(x);
    return x;
  };
  auto nothing = [](auto&) {};
  // Files are listed in sorted order because hasFiles searches them by halving. The bench has no
  // rate: for picture models it only has to exist.
  BackendStatus sd{.Engine = "sd", .Status = "ok", .Devices = {{.ID = "CUDA0", .FreeMB = 8000}},
                   .Bench = BenchResult{.Backend = "stable-diffusion.cpp"}, .Kind = "sdcpp",
                   .Files = {"a/x.safetensors", "b/y.safetensors"}};
  struct tc {
    const char* name;
    Descriptor node;
    CatalogModel m;
    bool candidate;
  };
  const tc cases[] = {
      {"listed node", d(nothing), with([](CatalogModel& m) { m.Nodes = {"n1", "offline"}; }), true},
      {"unlisted node", d(nothing), with([](CatalogModel& m) { m.Nodes = {"other"}; }), false},
      {"own-only node, catalog model", d([](Descriptor& x) { x.OwnOnly = true; }), model(), false},
      {"own-only node, own model", d([](Descriptor& x) { x.OwnOnly = true; }),
       with([](CatalogModel& m) { m.own = true; }), true},
      {"excluded territory", d([](Descriptor& x) { x.Country = "de"; }),
       with([](CatalogModel& m) { m.ExcludedTerritories = {"EU"}; }), false},
      {"other territory", d([](Descriptor& x) { x.Country = "uk"; }),
       with([](CatalogModel& m) { m.ExcludedTerritories = {"EU"}; }), true},
      {"described engine missing", d(nothing), with([](CatalogModel& m) { m.Runtime = "vllm-x"; }), false},
      {"described engine reported", d([](Descriptor& x) { x.Engines = {{.ID = "vllm-x"}}; }),
       with([](CatalogModel& m) { m.Runtime = "vllm-x"; }), true},
      {"llama.cpp needs no report", d(nothing), with([](CatalogModel& m) { m.Runtime = "llama.cpp"; }), true},
      {"failed backend", d([](Descriptor& x) { x.Backends[0].Status = "fail"; }), model(), false},
      {"no bench", d([](Descriptor& x) { x.Backends[0].Bench.reset(); }), model(), false},
      {"7.5 GiB needs 7680 MiB", node({gpu("cuda", {7680}, 40)}), with([](CatalogModel& m) { m.VRAMGiB = 7.5; }), true},
      {"7679 MiB is not enough", node({gpu("cuda", {7679}, 40)}), with([](CatalogModel& m) { m.VRAMGiB = 7.5; }),
       false},
      {"three cards wanted, two there", node({gpu("cuda", {90000, 90000}, 40)}),
       with([](CatalogModel& m) { m.GPUs = 3; }), false},
      {"CPU build without cpu_ok", node({cpu("cpu", 40)}), model(4, false), false},
      {"picture model on a language build", d(nothing), with([](CatalogModel& m) { m.Kind = "sdcpp"; }), false},
      {"picture model", node({sd}), with([](CatalogModel& m) {
         m.Kind = "sdcpp";
         // Found as the second of the two reported files; the node may hold more than the model
         // requires.
         m.Requires = {"b/y.safetensors"};
       }),
       true},
      {"picture model missing a file", node({sd}), with([](CatalogModel& m) {
         m.Kind = "sdcpp";
         // Sorts after both reported files, so the search ends without a match and the backend is
         // dropped.
         m.Requires = {"c/z.safetensors"};
       }),
       false},
      {"picture model above the card", node({sd}), with([](CatalogModel& m) {
         m.Kind = "sdcpp";
         // 8 GiB is 8192 MiB, just above the 8000 MiB free on the card. VRAMGiB is not looked at
         // for a model with a kind.
         m.MinVRAMGiB = 8;
       }),
       false},
  };
  for (const tc& t : cases) {
    // The node is always keyed "n1", which is the name the node list cases match against.
    EXPECT_EQ(!candidates({{"n1", t.node}}, t.m).empty(), t.candidate) << t.name;
  }

  // The role gate refuses a node that reports other roles only when it is enforced.
  Descriptor embedder = d([](Descriptor& x) { x.Roles = {{.Role = "embedding", .State = "derived"}}; });
  // Needs the gate not to be enforcing yet, so this check has to come before the switch below.
  EXPECT_FALSE(candidates({{"n1", embedder}}, model()).empty()) << "shadow mode places anyway";
  ASSERT_TRUE(setRoleGate("enforce"));
  EXPECT_TRUE(candidates({{"n1", embedder}}, model()).empty());
  CatalogModel emb = model();
  emb.Embed = true;
  // The same node under the same enforced gate is accepted once the model matches its reported
  // role.
  EXPECT_FALSE(candidates({{"n1", embedder}}, emb).empty());
  // Back to shadow, or later tests in this process would run with the gate enforced.
  ASSERT_TRUE(setRoleGate("shadow"));
  EXPECT_FALSE(setRoleGate("on"));
  auto quoted = setRoleGate("en\"force\n");
  ASSERT_FALSE(quoted);
  // The refused value is quoted and escaped, so a line break in it can't split the message.
  EXPECT_EQ(quoted.error().message(), "-role-gate: \"en\\\"force\\n\" is not off, shadow or enforce");
}

TEST(Placement, CardsFor) {
  // CUDAx has the most free memory but no trailing number, and CUDA10 has exactly the 5120 MiB
  // asked for, so both limits are tested at their edge.
  std::vector<Device> devs = {{.ID = "CUDA0", .FreeMB = 6000}, {.ID = "CUDA1", .FreeMB = 8000},
                              {.ID = "CUDAx", .FreeMB = 9000}, {.ID = "CUDA10", .FreeMB = 5120}};
  EXPECT_EQ(cardsFor(devs, 5120, 2), (std::vector<std::string>{"1", "0"}));
  // Roomiest first: 8000, 6000 and 5120 MiB give cards 1, 0 and 10.
  EXPECT_EQ(cardsFor(devs, 5120, 3), (std::vector<std::string>{"1", "0", "10"}));
  EXPECT_TRUE(cardsFor(devs, 5120, 4).empty()) << "a device without a trailing number never counts";
  EXPECT_EQ(cardsFor({{.ID = "a1", .FreeMB = 7000}, {.ID = "a2", .FreeMB = 7000}}, 1, 2),
            (std::vector<std::string>{"1", "2"}))
      << "equals keep their order";

  // Ten GiB over two cards asks for 5120 MiB on each.
  CatalogModel m = model(10);
  m.GPUs = 2;
  auto c = candidates({{"n", node({{.Engine = "cuda", .Status = "ok", .Devices = devs, .Bench = BenchResult{}}})}}, m);
  // Asserted because the next line indexes the list. One backend gives one pair, however many
  // cards it spans.
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].cards, (std::vector<std::string>{"1", "0"}));
}

}  // namespace
}  // namespace garnock

namespace garnock {
namespace {

// placeBest picks one replica from the unranked candidates; it must pick what place picks,
// and leave to the ranking what only the ranking decides.
TEST(Placement, BestOfTheUnrankedIsWhatPlacePicks) {
  // With model(4), c wins at 90 tokens a second. At 12 GiB, 12288 MiB, its 8000 MiB card drops
  // out, and with b excluded e at 50 beats a at 30.
  const nodeMap fleet = {
      {"a", node({gpu("cuda", {24000}, 30), cpu("cpu", 5)})},
      {"b", node({gpu("cuda", {24000}, 50), gpu("vulkan", {24000}, 50)})},
      {"c", node({gpu("cuda", {8000}, 90)})},
      {"d", node({cpu("cpu", 9)})},
      {"e", node({gpu("cuda", {24000}, 50)})},
  };
  struct pick {
    std::string name;
    CatalogModel m;
    nodeIDSet excluded;
  };
  const std::vector<pick> cases = {
      {"the fastest GPU with room, ties by node then engine", model(4), {}},
      {"excluded nodes skipped", model(4), {"b", "c"}},
      {"too big for c", model(12), {"b"}},
      {"only CPUs left", model(4), {"a", "b", "c", "e"}},
      {"everyone excluded", model(4), {"a", "b", "c", "d", "e"}},
      {"not cpu_ok", model(30, false), {}},
  };
  for (const pick& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto best = placeBest(candidates(fleet, tc.m), tc.excluded, tc.m);
    // A value is required even where nobody can take the model: "everyone excluded" and "not
    // cpu_ok" must give an empty map, not nullopt.
    ASSERT_TRUE(best);
    EXPECT_EQ(*best, place(fleet, tc.excluded, tc.m));
  }
  CatalogModel embed = model();
  embed.Embed = true;
  EXPECT_FALSE(placeBest(candidates(fleet, embed), {}, embed)) << "the embedding order needs the ranking";
  // The pairs share node, engine and rate, so no comparison can order them.
  const nodeMap twice = {{"a", node({gpu("cuda", {24000}, 30), gpu("cuda", {24000}, 30)})}};
  EXPECT_FALSE(placeBest(candidates(twice, model()), {}, model())) << "two pairs that rank alike";
}

}  // namespace
}  // namespace garnock
