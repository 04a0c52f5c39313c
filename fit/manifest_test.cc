/*
 * Checks class manifests in three forms: the built-in one against figures written out again by
 * hand, small ones parsed from JSON, and an empty one that leaves only the generic classes. The
 * tests follow the path of a decision: hardware facts go to Classify, and the class it gives goes
 * with the same facts to UsableBuilds and RoleSet, which tell what can run and which roles are
 * open. Class and build order carries meaning, so these lists are compared in sequence. An
 * intended change to the built-in manifest has to be repeated here.
 */
#include "fit/manifest.h"

#include <gtest/gtest.h>

namespace fit {
namespace {

constexpr int64_t kGiB = 1073741824;

// An independent transcription of the built-in manifest's builds and of some classes.
TEST(DefaultManifest, BuildsAsWritten) {
  const Manifest& m = DefaultManifest();
  // Ends the test on a wrong count, since the loop runs over the manifest's size and would
  // otherwise read past the six rows.
  ASSERT_EQ(m.Builds.size(), 6u);
  struct Row {
    const char* id;
    const char* backend;
    std::vector<std::string> os;
    int64_t minDriver, ccMin;
  };
  // A 0 or an empty list sets no limit. Capabilities are held as major times ten plus minor, so
  // the 75 of cuda13 means 7.5 and up.
  const Row rows[] = {
      {"cuda12.4", "cuda", {"windows"}, 528, 50}, {"cuda12.8", "cuda", {"linux"}, 570, 50},
      {"cuda13", "cuda", {}, 0, 75},              {"vulkan", "vulkan", {}, 0, 0},
      {"metal", "metal", {"darwin"}, 0, 0},       {"cpu", "cpu", {}, 0, 0},
  };
  for (size_t i = 0; i < m.Builds.size(); ++i) {
    const BuildSpec& b = m.Builds[i];
    EXPECT_EQ(b.ID, rows[i].id);
    EXPECT_EQ(b.Backend, rows[i].backend) << b.ID;
    EXPECT_EQ(b.OS, rows[i].os) << b.ID;
    EXPECT_EQ(b.MinDriver, rows[i].minDriver) << b.ID;
    EXPECT_EQ(b.CCMin, rows[i].ccMin) << b.ID;
    EXPECT_EQ(b.CCMax, 0) << b.ID;
  }
}

TEST(DefaultManifest, ClassesAsWritten) {
  const Manifest& m = DefaultManifest();
  // The order decides between classes whose ranges overlap. An L40S at 8.9 fits both the
  // data-centre class (80 to 99) and Ada (89), and gets the former only because that one is tried
  // first.
  const char* order[] = {"nvidia-mig",    "nvidia-blackwell",    "nvidia-datacenter",
                         "nvidia-ada",    "nvidia-ampere",       "nvidia-turing",
                         "nvidia-pascal-volta", "nvidia-legacy", "amd-unified",
                         "amd-radeon",    "intel-arc",           "apple-silicon",
                         "cpu"};
  ASSERT_EQ(m.Classes.size(), std::size(order));
  for (size_t i = 0; i < m.Classes.size(); ++i) {
    EXPECT_EQ(m.Classes[i].ID, order[i]);
    // No built-in class lists "tts", which is why the RoleSet test expects the state "no" for it.
    EXPECT_FALSE(m.Classes[i].Roles.contains("tts")) << order[i];
  }
  // Returns a reference into the manifest, so the declared return type matters: without it the
  // lambda would return a copy. An unknown id is recorded as a failure and answered with the first
  // class, which exists because the count was asserted above.
  auto byID = [&](std::string_view id) -> const Class& {
    for (const Class& c : m.Classes) {
      if (c.ID == id) return c;
    }
    ADD_FAILURE() << id;
    return m.Classes.front();
  };
  using Roles = std::map<std::string, RoleState>;

  const Class& mig = byID("nvidia-mig");
  // Fields left out of the initialiser keep their defaults and are compared too, so an extra
  // condition in the manifest fails here as well as a wrong one.
  EXPECT_EQ(mig.Match, (ClassMatch{.Vendor = "nvidia", .MIG = true}));
  EXPECT_EQ(mig.Builds, (std::vector<std::string>{"cuda12.8", "cuda12.4"}));
  EXPECT_EQ(mig.Roles, (Roles{{"chat", "derived"}, {"embedding", "derived"},
                              {"image", "derived"}, {"asr", "untested"}}));

  const Class& dc = byID("nvidia-datacenter");
  EXPECT_EQ(dc.Match,
            (ClassMatch{.Vendor = "nvidia", .CCMin = 80, .CCMax = 99, .Form = "datacenter"}));
  EXPECT_EQ(dc.Builds, (std::vector<std::string>{"cuda12.8", "cuda12.4", "vulkan"}));
  EXPECT_EQ(dc.Roles, (Roles{{"chat", "derived"}, {"embedding", "derived"},
                             {"image", "derived"}, {"video", "gated"}, {"asr", "untested"}}));

  const Class& ada = byID("nvidia-ada");
  EXPECT_EQ(ada.Match, (ClassMatch{.Vendor = "nvidia", .CCMin = 89, .CCMax = 89}));
  EXPECT_EQ(ada.Roles, (Roles{{"chat", "ok"}, {"embedding", "derived"}, {"image", "ok"},
                              {"video", "gated"}, {"asr", "untested"}}));

  const Class& pv = byID("nvidia-pascal-volta");
  EXPECT_EQ(pv.Match, (ClassMatch{.Vendor = "nvidia", .CCMin = 60, .CCMax = 74}));
  // The same CUDA builds as for the data-centre class but with cuda12.4 first. UsableBuilds keeps
  // the class's order, so swapping them changes its answer.
  EXPECT_EQ(pv.Builds, (std::vector<std::string>{"cuda12.4", "cuda12.8", "vulkan"}));
  EXPECT_EQ(pv.Roles, (Roles{{"chat", "derived"}, {"embedding", "derived"},
                             {"asr", "untested"}}));

  const Class& legacy = byID("nvidia-legacy");
  // The capability ranges join without gaps from here up: 1 to 59, 60 to 74, 75 to 79, 80 to 88,
  // then 89. Moving one bound means moving its neighbour, or cards between them drop to the
  // generic class.
  EXPECT_EQ(legacy.Match, (ClassMatch{.Vendor = "nvidia", .CCMin = 1, .CCMax = 59}));
  EXPECT_EQ(legacy.Builds, (std::vector<std::string>{"vulkan"}));
  EXPECT_EQ(legacy.Roles, (Roles{{"chat", "derived"}, {"embedding", "derived"}}));

  const Class& unified = byID("amd-unified");
  EXPECT_EQ(unified.Match, (ClassMatch{.Vendor = "amd", .Unified = true}));
  EXPECT_EQ(unified.Roles, (Roles{{"chat", "ok"}, {"embedding", "ok"}, {"image", "ok"},
                                  {"asr", "untested"}}));

  const Class& apple = byID("apple-silicon");
  EXPECT_EQ(apple.Builds, (std::vector<std::string>{"metal"}));
  EXPECT_EQ(apple.Roles, (Roles{{"chat", "derived"}, {"embedding", "derived"},
                                {"image", "untested"}, {"asr", "untested"}}));

  const Class& cpu = byID("cpu");
  EXPECT_EQ(cpu.Match, (ClassMatch{.Vendor = "cpu"}));
  EXPECT_EQ(cpu.Builds, (std::vector<std::string>{"cpu"}));
  EXPECT_EQ(cpu.Roles, (Roles{{"chat", "ok"}, {"embedding", "ok"}, {"asr", "untested"}}));

  EXPECT_EQ(byID("nvidia-blackwell").Match, (ClassMatch{.Vendor = "nvidia", .CCMin = 100}));
  EXPECT_EQ(byID("nvidia-ampere").Match, (ClassMatch{.Vendor = "nvidia", .CCMin = 80, .CCMax = 88}));
  EXPECT_EQ(byID("nvidia-turing").Match, (ClassMatch{.Vendor = "nvidia", .CCMin = 75, .CCMax = 79}));
  EXPECT_EQ(byID("intel-arc").Roles.at("image"), "untested");
}

TEST(Classify, GPUsOfTheBuiltInManifest) {
  // Facts may be incomplete, and Classify then works from the name: "Tesla T4" carries no
  // capability yet lands in the 75 to 79 class, and the Radeon 8060S counts as unified without the
  // flag. A vendor that is given wins over the name, so the Ryzen stays "cpu" although its name
  // says AMD.
  const std::pair<HWFacts, const char*> cases[] = {
      {{.Vendor = "nvidia", .Name = "NVIDIA GeForce RTX 4090", .CC = "8.9"}, "nvidia-ada"},
      // The token "l40s" makes it a data-centre card, tried before Ada.
      {{.Vendor = "nvidia", .Name = "NVIDIA L40S", .CC = "8.9"}, "nvidia-datacenter"},
      {{.Vendor = "nvidia", .Name = "NVIDIA V100", .CC = "7.0"}, "nvidia-pascal-volta"},
      {{.Vendor = "nvidia", .Name = "Tesla T4"}, "nvidia-turing"},
      {{.Name = "NVIDIA H100 80GB HBM3", .MIG = true}, "nvidia-mig"},
      {{.Vendor = "nvidia", .Name = "NVIDIA GeForce RTX 5090", .CC = "12.0"}, "nvidia-blackwell"},
      {{.Vendor = "nvidia", .Name = "NVIDIA GeForce RTX 3090"}, "nvidia-ampere"},
      {{.Vendor = "nvidia", .Name = "NVIDIA GeForce GTX 980"}, "nvidia-legacy"},
      // No compute capability to be found: no NVIDIA class, the generic one.
      {{.Vendor = "nvidia", .Name = "NVIDIA Graphics Device"}, "generic-nvidia"},
      {{.Vendor = "amd", .Name = "AMD Radeon 8060S Graphics"}, "amd-unified"},
      {{.Name = "AMD Radeon RX 7900 XTX"}, "amd-radeon"},
      {{.Name = "Intel(R) Arc(TM) A770 Graphics"}, "intel-arc"},
      {{.Name = "Apple M2 Max"}, "apple-silicon"},
      {{.Vendor = "cpu", .Name = "AMD Ryzen 9 7950X"}, "cpu"},
      {{.Name = "Moore Threads MTT S80"}, "generic-other"},
  };
  for (const auto& [f, want] : cases) {
    EXPECT_EQ(DefaultManifest().Classify(f).ID, want) << f.Name;
  }
}

TEST(Classify, GenericClassByVendor) {
  // With no classes to try, each call falls through to the generic class, whose builds and roles
  // come from the code and not from a manifest.
  Manifest empty;
  Class nvidia = empty.Classify({.Vendor = "nvidia", .Name = "x"});
  EXPECT_EQ(nvidia.ID, "generic-nvidia");
  EXPECT_EQ(nvidia.Builds, (std::vector<std::string>{"vulkan"}));
  EXPECT_EQ(nvidia.Roles,
            (std::map<std::string, RoleState>{{"chat", "derived"}, {"embedding", "derived"}}));
  EXPECT_EQ(nvidia.Match, ClassMatch{});
  EXPECT_EQ(empty.Classify({.Name = "Apple M1"}).Builds, (std::vector<std::string>{"metal"}));
  EXPECT_EQ(empty.Classify({.Vendor = "cpu"}).Builds, (std::vector<std::string>{"cpu"}));
}

TEST(Classify, NameHasAndFlags) {
  // One fitting entry of name_has is enough, and letter case does not count: "rx 7" is found in
  // "RX 7600". A flag written as false is a condition of its own, unlike a flag left out, which
  // accepts both values.
  auto m = ParseManifest(R"({"builds":[{"id":"v","backend":"vulkan"}],"gpu_classes":[
      {"id":"discrete","match":{"unified":false,"name_has":["rx 7","rx 6"]}},
      {"id":"whole","match":{"vendor":"nvidia","mig":false}}]})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Classify({.Name = "AMD Radeon RX 7600"}).ID, "discrete");
  EXPECT_EQ(m->Classify({.Name = "AMD Radeon RX 580"}).ID, "generic-amd");
  // The name still fits "rx 7", so only the unified flag can turn this device away.
  EXPECT_EQ(m->Classify({.Name = "AMD Radeon RX 7600", .Unified = true}).ID, "generic-amd");
  EXPECT_EQ(m->Classify({.Name = "NVIDIA A100"}).ID, "whole");
  EXPECT_EQ(m->Classify({.Name = "NVIDIA A100", .MIG = true}).ID, "generic-nvidia");
}

// Reduces builds to their ids in the order given, so that one comparison covers both the selection
// and its order.
std::vector<std::string> ids(const std::vector<BuildSpec>& builds) {
  std::vector<std::string> out;
  for (const BuildSpec& b : builds) out.push_back(b.ID);
  return out;
}

TEST(UsableBuilds, OperatingSystemDriverAndCapability) {
  const Manifest& m = DefaultManifest();
  // Driver 551 lies between the two CUDA minimums, 528 on Windows and 570 on Linux. The same card
  // therefore gets cuda12.4 on Windows but only vulkan on Linux.
  HWFacts ada{.Vendor = "nvidia", .Name = "NVIDIA GeForce RTX 4090", .CC = "8.9", .Driver = 551};
  Class c = m.Classify(ada);
  EXPECT_EQ(ids(m.UsableBuilds(c, ada, "windows")),
            (std::vector<std::string>{"cuda12.4", "vulkan"}));
  EXPECT_EQ(ids(m.UsableBuilds(c, ada, "linux")), (std::vector<std::string>{"vulkan"}));
  // Exactly the minimum is enough: the driver bound is inclusive.
  ada.Driver = 570;
  EXPECT_EQ(ids(m.UsableBuilds(c, ada, "linux")),
            (std::vector<std::string>{"cuda12.8", "vulkan"}));
  ada.Driver = 500;
  EXPECT_EQ(ids(m.UsableBuilds(c, ada, "windows")), (std::vector<std::string>{"vulkan"}));

  // A build's capability range needs a known capability inside it.
  Manifest custom = *ParseManifest(R"({"builds":[
      {"id":"new","backend":"cuda","cc_min":75},
      {"id":"old","backend":"cuda","cc_max":61},
      {"id":"any","backend":"vulkan"}]})");
  // "gone" is in no build list. ParseManifest would refuse such a class, but one made by hand can
  // hold it, and UsableBuilds passes over the unknown id.
  Class all{.ID = "x", .Builds = {"new", "old", "gone", "any"}};
  EXPECT_EQ(ids(custom.UsableBuilds(all, {.Vendor = "nvidia", .CC = "8.6"}, "linux")),
            (std::vector<std::string>{"new", "any"}));
  // 6.1 becomes 61, equal to the upper bound of "old", so that bound is inclusive too.
  EXPECT_EQ(ids(custom.UsableBuilds(all, {.Vendor = "nvidia", .CC = "6.1"}, "linux")),
            (std::vector<std::string>{"old", "any"}));
  // Neither a capability nor a name that yields one: "old" is dropped although it sets only an
  // upper bound, so unknown is not treated as a low value.
  EXPECT_EQ(ids(custom.UsableBuilds(all, {.Vendor = "nvidia", .Name = "?"}, "linux")),
            (std::vector<std::string>{"any"}));
  // The metal build is for darwin only.
  HWFacts apple{.Name = "Apple M2 Max"};
  Class ac = m.Classify(apple);
  EXPECT_EQ(ids(m.UsableBuilds(ac, apple, "darwin")), (std::vector<std::string>{"metal"}));
  // Metal is the only build of this class, so the answer is an empty list and no other build is
  // put in its place.
  EXPECT_TRUE(m.UsableBuilds(ac, apple, "linux").empty());
}

struct Decision {
  const char* state;
  bool allowed;
  const char* reason;
};

// Compares by position, in the fixed role order of names. Only the size of got is checked, so want
// must hold six entries. The assertion leaves this helper alone, and the calling test goes on.
void expectRoles(const std::vector<RoleDecision>& got, const std::vector<Decision>& want,
                 const std::string& what) {
  const char* names[] = {"chat", "embedding", "image", "video", "asr", "tts"};
  ASSERT_EQ(got.size(), 6u) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Role, names[i]) << what;
    EXPECT_EQ(got[i].State, want[i].state) << what << " " << names[i];
    EXPECT_EQ(got[i].Allowed, want[i].allowed) << what << " " << names[i];
    EXPECT_EQ(got[i].Reason, want[i].reason) << what << " " << names[i];
  }
}

TEST(RoleSet, AudiencesAndMemory) {
  const Manifest& m = DefaultManifest();
  // 24 GiB is above the memory floors of all roles checked, so in the first three calls only the
  // state and the audience decide.
  HWFacts ada{.Vendor = "nvidia", .Name = "NVIDIA GeForce RTX 4090", .CC = "8.9",
              .TotalB = 24 * kGiB};
  Class c = m.Classify(ada);
  const char* notRun = "this kind of device does not run it";
  expectRoles(m.RoleSet(c, ada, "public"),
              {{"ok", true, ""},
               {"derived", true, ""},
               {"ok", true, ""},
               {"gated", false, "not opened to this kind of node yet (gated)"},
               {"untested", false, "not opened to this kind of node yet (untested)"},
               {"no", false, notRun}},
              "public");
  // The owner may use gated and untested roles, an invited user only the untested ones, and the
  // public neither. The state "no" is closed to all three.
  expectRoles(m.RoleSet(c, ada, "own"),
              {{"ok", true, ""},
               {"derived", true, ""},
               {"ok", true, ""},
               {"gated", true, ""},
               {"untested", true, ""},
               {"no", false, notRun}},
              "own");
  expectRoles(m.RoleSet(c, ada, "invited"),
              {{"ok", true, ""},
               {"derived", true, ""},
               {"ok", true, ""},
               {"gated", false, "not opened to this kind of node yet (gated)"},
               {"untested", true, ""},
               {"no", false, notRun}},
              "invited");

  // Enough for the embedding model but not for chat or image. Memory can close a role whose state
  // is open, and the reported state stays "ok" while the reason changes.
  ada.TotalB = 2 * kGiB;
  expectRoles(m.RoleSet(c, ada, "own"),
              {{"ok", false, "memory below the smallest chat model"},
               {"derived", true, ""},
               {"ok", false, "memory below the smallest image size"},
               {"gated", true, ""},
               {"untested", true, ""},
               {"no", false, notRun}},
              "2 GiB");
  // One byte under the embedding floor of about 0.8 GiB. The next value meets it exactly and is
  // allowed.
  ada.TotalB = 858993458;
  EXPECT_EQ(m.RoleSet(c, ada, "own")[1].Reason, "memory below the embedding model");
  ada.TotalB = 858993459;
  EXPECT_TRUE(m.RoleSet(c, ada, "own")[1].Allowed);
}

TEST(RoleSet, ImageMemoryByBackendOfTheVendor) {
  // The smallest picture needs 10415295692 bytes on CUDA and 9341553868 elsewhere.
  Class c{.ID = "x", .Roles = {{"image", "ok"}}};
  // An empty manifest will do, because the class is passed in and the backend follows from the
  // vendor in the facts.
  Manifest m;
  auto image = [&](HWFacts f) { return m.RoleSet(c, f, "public")[2].Allowed; };
  // The pairs sit one byte apart on each side of the limit. The CUDA figure is exactly 1 GiB above
  // the other one.
  EXPECT_FALSE(image({.Vendor = "nvidia", .TotalB = 10415295691}));
  EXPECT_TRUE(image({.Vendor = "nvidia", .TotalB = 10415295692}));
  EXPECT_TRUE(image({.Vendor = "amd", .TotalB = 9341553868}));
  EXPECT_FALSE(image({.Vendor = "amd", .TotalB = 9341553867}));
  EXPECT_TRUE(image({.Vendor = "cpu", .TotalB = 9341553868}));
  EXPECT_TRUE(image({.Name = "Apple M4 Max", .TotalB = 9341553868}));

  // A state a manifest could not carry is refused like any closed role.
  Class odd{.ID = "y", .Roles = {{"chat", "maybe"}}};
  EXPECT_EQ(m.RoleSet(odd, {.TotalB = 100 * kGiB}, "own")[0].Reason,
            "not opened to this kind of node yet (maybe)");
}

TEST(ParseManifest, Refusals) {
  // Messages are compared in full, including the path with its index, such as builds[0].cc_min.
  // Capabilities must be whole numbers, so 8.5 is refused where 85 would do, and
  // 18446744073709551615 is JSON but exceeds a signed 64-bit integer. An empty state is an error,
  // while a null one is skipped, as the next test shows.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"builds":[{"id":"a"}]})", "gpu classes: a build needs an id and a backend"},
      {R"({"builds":[{"backend":"cuda"}]})", "gpu classes: a build needs an id and a backend"},
      {R"({"builds":[{"id":"a","backend":"x"},{"id":"a","backend":"y"}]})",
       R"(gpu classes: duplicate build "a")"},
      {R"({"gpu_classes":[{"match":{}}]})", R"(gpu classes: missing or duplicate class id "")"},
      {R"({"gpu_classes":[{"id":"c"},{"id":"c"}]})",
       R"(gpu classes: missing or duplicate class id "c")"},
      {R"({"builds":[{"id":"a","backend":"x"}],"gpu_classes":[{"id":"c","builds":["a","b"]}]})",
       R"(gpu classes: c lists unknown build "b")"},
      {R"({"gpu_classes":[{"id":"c","roles":{"speech":"ok"}}]})",
       R"(gpu classes: c has unknown role "speech")"},
      {R"({"gpu_classes":[{"id":"c","roles":{"chat":"yes"}}]})",
       R"(gpu classes: c role chat has unknown state "yes")"},
      {R"({"gpu_classes":[{"id":"c","roles":{"chat":""}}]})",
       R"(gpu classes: c role chat has unknown state "")"},
      // Quoting shows what is otherwise invisible.
      {R"({"builds":[{"id":"a\n\"","backend":"x"},{"id":"a\n\"","backend":"y"}]})",
       R"(gpu classes: duplicate build "a\n\"")"},
      // Builds are checked before classes.
      {R"({"gpu_classes":[{"id":"c","builds":["b"]}],"builds":[{"id":""}]})",
       "gpu classes: a build needs an id and a backend"},
      // Decoding.
      {R"({"builds":{}})", "gpu classes: builds: want a list"},
      {R"({"builds":[{"id":"a","backend":"x","cc_min":8.5}]})",
       "gpu classes: builds[0].cc_min: want an integer"},
      {R"({"builds":[{"id":"a","backend":"x","min_driver":18446744073709551615}]})",
       "gpu classes: builds[0].min_driver: want a 64-bit integer"},
      {R"({"builds":[{"id":"a","backend":"x","os":"linux"}]})",
       "gpu classes: builds[0].os: want a list of texts"},
      {R"({"gpu_classes":[{"id":"c","match":{"mig":"yes"}}]})",
       "gpu classes: gpu_classes[0].match.mig: want true or false"},
      {R"({"gpu_classes":[{"id":"c","match":[]}]})",
       "gpu classes: gpu_classes[0].match: want an object"},
      {R"({"gpu_classes":[{"id":"c","roles":{"chat":1}}]})",
       "gpu classes: gpu_classes[0].roles.chat: want a text"},
      {R"({"gpu_classes":[{"id":"c","builds":[1]}]})",
       "gpu classes: gpu_classes[0].builds[0]: want a text"},
      {"[]", "gpu classes: document: want an object"},
  };
  for (auto [text, want] : cases) {
    auto m = ParseManifest(text);
    ASSERT_FALSE(m) << text;
    EXPECT_EQ(m.error().message(), want) << text;
  }
  // Empty text, an unclosed object, mismatched brackets and a byte that is not UTF-8. Only the
  // start of the message is fixed.
  for (const char* bad : {"", "{", "{\"builds\":[}", "\xff"}) {
    auto m = ParseManifest(bad);
    ASSERT_FALSE(m) << bad;
    EXPECT_TRUE(m.error().message().starts_with("gpu classes: parse error")) << m.error().message();
  }
}

TEST(ParseManifest, NullsAndUnknownKeys) {
  // Unknown keys are ignored at each level, nested values included. A null counts as a key left
  // out: the list stays empty, and the chat role is missing from the map and not stored with an
  // empty state.
  auto m = ParseManifest(R"({"version":2,"builds":[{"id":"a","backend":"x","os":null,
      "extra":{"deep":[1,2]}}],"gpu_classes":[{"id":"c","match":null,"builds":null,
      "roles":{"chat":null,"tts":"gated"},"notes":null}]})");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(m->Builds[0].OS.empty());
  EXPECT_EQ(m->Classes[0].Roles, (std::map<std::string, RoleState>{{"tts", "gated"}}));
  EXPECT_TRUE(ParseManifest("null").has_value());
  EXPECT_TRUE(ParseManifest("{}")->Classes.empty());
}

}  // namespace
}  // namespace fit
