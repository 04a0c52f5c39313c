// The plan for given machines and volume lists.
#include "client/autopilot/plan.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"

namespace client {
namespace {

// The cards are given by their total GiB alone and everything else keeps the MachineProfile
// default, so a test row differs from another just in graphics memory and RAM.
MachineProfile machine(std::vector<double> gpus, double ram) {
  MachineProfile m{.RAMGiB = ram};
  for (double g : gpus) m.GPUs.push_back(MachineGPU{.TotalGiB = g});
  return m;
}

// Root, free space and the system flag are what the tests vary. The rest is fixed at a writable
// SSD of 2000 GiB with a known medium, so a volume cannot lose its place in a plan for another
// reason.
VolumeInfo volume(const std::string& root, int64_t freeGiB, bool system) {
  return VolumeInfo{.Root = root, .TotalBytes = 2000 * kGiB, .FreeBytes = freeGiB * kGiB, .IsSystem = system,
                    .IsSSD = true, .MediaKnown = true, .Writable = true};
}

TEST(AutopilotPlan, HardwareTiers) {
  struct row {
    MachineProfile m;
    const char* tier;
    bool cloud;
  };
  // Either kind of memory can lift a machine: 46 GiB of RAM without a card reaches tier 3, and so
  // do two 12 GiB cards with 8 GiB of RAM. A 6 GiB card with 13.9 GiB of RAM still counts as tier
  // 1, while a 4 GiB card with 8 GiB falls to cloud first.
  const std::vector<row> rows = {
      {machine({12, 12}, 8), "tier3-workstation", false}, {machine({}, 46), "tier3-workstation", false},
      {machine({11}, 4), "tier2-pro", false},            {machine({}, 16), "tier1-standard", false},
      {machine({6}, 13.9), "tier1-standard", false},      {machine({4}, 8), "tier0-cloud-first", true},
  };
  for (const row& r : rows) {
    // With no data folder, volumes or installed models, the tier has to come from the machine
    // alone, and the call must still return a plan.
    AutopilotPlan p = BuildAutopilotPlan("", {}, {}, nullptr, r.m, AutopilotConfig{});
    EXPECT_EQ(p.HardwareTier, r.tier);
    EXPECT_EQ(p.CloudFirst, r.cloud) << r.tier;
    EXPECT_EQ(p.Mode, "assisted");
  }
}

TEST(AutopilotPlan, ModelsWithinTheBudget) {
  base::fs::TempDir t;
  // The roomy volume is not the system one, so the vault is expected there and the 10 GiB left on
  // "/" do not limit the models.
  const std::vector<VolumeInfo> vols = {volume("/", 10, true), volume("/mnt/big", 900, false)};
  // Joining use and name lets one comparison check the choice, its order and that no further
  // model, such as one for code, was added.
  auto names = [](const AutopilotPlan& p) {
    std::vector<std::string> v;
    for (const AutopilotModelRec& m : p.Models) v.push_back(m.Use + "=" + m.Name);
    return v;
  };
  const MachineProfile standard = machine({}, 16);

  AutopilotPlan roomy = BuildAutopilotPlan(t.path(), vols, {}, nullptr, standard, AutopilotConfig{});
  EXPECT_EQ(names(roomy), (std::vector<std::string>{"chat=qwen3:8b", "embedding=qwen3-embedding:0.6b"}));
  EXPECT_EQ(roomy.BestVault, "/mnt/big/TembraModels");
  EXPECT_EQ(roomy.Models[0].TargetDir, "/mnt/big/TembraModels");
  EXPECT_EQ(roomy.TotalModelBytes, roomy.Models[0].SizeBytes + roomy.Models[1].SizeBytes);

  // Under a 3 GiB cap the chat model shrinks from 8b to 1.7b, which leaves room for the embedding
  // model beside it.
  AutopilotPlan three = BuildAutopilotPlan(t.path(), vols, {}, nullptr, standard, AutopilotConfig{.MaxTotalDiskGiB = 3});
  EXPECT_EQ(names(three), (std::vector<std::string>{"chat=qwen3:1.7b", "embedding=qwen3-embedding:0.6b"}));
  EXPECT_EQ(three.Models[0].Reason, "downgraded to fit disk safety budget");

  // At 1.5 GiB the chat entry disappears altogether, while the smaller embedding model still fits.
  AutopilotPlan small = BuildAutopilotPlan(t.path(), vols, {}, nullptr, standard, AutopilotConfig{.MaxTotalDiskGiB = 1.5});
  EXPECT_EQ(names(small), (std::vector<std::string>{"embedding=qwen3-embedding:0.6b"}));

  // Installed models are listed whatever the budget and cost nothing to download.
  const std::vector<LocalModel> have = {{.Name = "Qwen3:8B", .File = "/mnt/big/x.gguf", .Size = 5, .Source = "vault"}};
  // "Qwen3:8B" has to match the recommended "qwen3:8b" without regard to case. The cap that
  // removed the chat model above no longer does, and the total counts just the embedding download.
  AutopilotPlan owned = BuildAutopilotPlan(t.path(), vols, have, nullptr, standard, AutopilotConfig{.MaxTotalDiskGiB = 1.5});
  EXPECT_EQ(names(owned), (std::vector<std::string>{"chat=qwen3:8b", "embedding=qwen3-embedding:0.6b"}));
  EXPECT_TRUE(owned.Models[0].Installed);
  EXPECT_EQ(owned.TotalModelBytes, owned.Models[1].SizeBytes);
}

TEST(AutopilotPlan, MigrationsLeaveTheSystemVolume) {
  base::fs::TempDir t;
  const std::vector<VolumeInfo> vols = {volume("/", 10, true), volume("/mnt/big", 900, false)};
  // Two of the four are expected to move. File b already lies on the chosen volume, though outside
  // the vault folder, and c sits in Ollama's own blob store.
  const std::vector<LocalModel> have = {
      {.Name = "a", .File = "/home/me/models/a.gguf", .Size = 7, .Source = "duvra"},
      {.Name = "b", .File = "/mnt/big/other/b.gguf", .Size = 8, .Source = "vault"},
      {.Name = "c", .File = "/home/me/.ollama/models/blobs/sha256-c", .Size = 9, .Source = "ollama"},
      {.Name = "d", .File = "/mnt/bigger/d.gguf", .Size = 10, .Source = "pulled"},
  };
  AutopilotPlan p = BuildAutopilotPlan(t.path(), vols, have, nullptr, machine({}, 16), AutopilotConfig{});
  // This is fatal on a wrong count, because the lines below index both entries.
  ASSERT_EQ(p.Migrations.size(), 2u);
  EXPECT_EQ(p.Migrations[0].SrcPath, "/home/me/models/a.gguf");
  EXPECT_EQ(p.Migrations[0].DstDir, "/mnt/big/TembraModels");
  EXPECT_EQ(p.Migrations[0].SizeBytes, 7);
  EXPECT_EQ(p.Migrations[0].Reason, "free system drive (/) by moving to /mnt/big/TembraModels");
  // "/mnt/bigger" is no part of "/mnt/big".
  EXPECT_EQ(p.Migrations[1].SrcPath, "/mnt/bigger/d.gguf");
  EXPECT_EQ(p.Summary, "tier1-standard | vault: /mnt/big/TembraModels | 2 recommended models | 2 migrations | 0.0 MiB reclaimable");
  const nlohmann::ordered_json j = p.ToJSON();
  // An ordered_json keeps its insertion order, so the first key is the one written first.
  EXPECT_EQ(j.begin().key(), "mode");
  EXPECT_EQ(j["gc_preview"]["dry_run"], true);

  // With the choice on the system volume nothing moves, and without a vault "migrations"
  // is left out.
  AutopilotPlan home = BuildAutopilotPlan(t.path(), {volume("/", 900, true)}, have, nullptr, machine({}, 16),
                                          AutopilotConfig{});
  // The single volume is the system one and has 900 GiB free, so it holds the vault itself and the
  // files in `have` gain nothing by moving.
  EXPECT_TRUE(home.Migrations.empty());
  EXPECT_FALSE(home.ToJSON().contains("migrations"));

  // No eligible volume and no primary vault: the data folder's "models".
  AutopilotPlan none = BuildAutopilotPlan(t.path(), {volume("/", 1, true)}, {}, nullptr, machine({}, 16),
                                          AutopilotConfig{});
  EXPECT_EQ(none.BestVault, t.Path("models"));
  EXPECT_TRUE(none.Migrations.empty());
}

}  // namespace
}  // namespace client
