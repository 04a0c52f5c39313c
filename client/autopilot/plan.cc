/*
 * Turns the machine's memory, its volumes, the installed models and the settings into one plan:
 * which models to have, where to put them, which files to move off the system drive and what a
 * clean-up would reclaim. BuildAutopilotPlan first picks a hardware tier, whose disk need goes
 * into the choice of vault. The vault decision then supplies the space budget for the model list
 * and settles whether moves are suggested. The clean-up preview and the summary come last, since
 * the summary quotes the earlier results. The ToJSON methods write the parts in a fixed key order.
 */
#include "client/autopilot/plan.h"

#include <set>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json_write.h"
#include "base/strings.h"
#include "client/pull/library.h"

namespace client {
namespace {

constexpr int64_t kMiB = 1 << 20;

struct tierModel {
  const char* use;
  const char* name;
  // In bytes; used only when the model library has no size for the name.
  int64_t estimate;
  const char* reason;
};

struct tier {
  const char* name;
  double gpuGiB, ramGiB;  // either reaches the tier
  bool cloudFirst;
  // The space asked of the vault choice, not the sum of the models: the workstation tier asks for
  // 10 GiB while its estimates add up to over 40 GiB. The budget check later decides what fits.
  int64_t need;
  std::vector<tierModel> models;
};

const std::vector<tier>& tiers() {
  // Must stay ordered from strongest to weakest, because tierOf takes the first match, with the
  // cloud-first tier last to catch everything else.
  static const std::vector<tier> t = {
      {"tier3-workstation", 22, 46, false, 10 * kGiB,
       {{"chat", "qwen3.6:35b-a3b", 21 * kGiB, "high-speed MoE flagship for 24+ GiB VRAM/unified memory"},
        {"code", "qwen3-coder:30b", 19 * kGiB, "dedicated coding MoE"},
        {"embedding", "qwen3-embedding:0.6b", 640 * kMiB, "bilingual semantic retrieval"}}},
      {"tier2-pro", 11, 22, false, 10 * kGiB,
       {{"chat", "qwen3:14b", 9 * kGiB, "strong general reasoning for 12-16 GiB VRAM"},
        {"code", "qwen2.5-coder:7b", 5 * kGiB, "fast local coding assistant"},
        {"embedding", "qwen3-embedding:0.6b", 640 * kMiB, "bilingual semantic retrieval"}}},
      {"tier1-standard", 5.5, 14, false, 10 * kGiB,
       {{"chat", "qwen3:8b", 5 * kGiB, "balanced daily model for 6-8 GiB VRAM / 16 GiB RAM"},
        {"embedding", "qwen3-embedding:0.6b", 640 * kMiB, "bilingual semantic retrieval"}}},
      {"tier0-cloud-first", 0, 0, true, 4 * kGiB,
       {{"chat", "qwen3:1.7b", 1800 * kMiB, "ultra-light offline fallback; heavy tasks route to Tembra Mesh"},
        {"embedding", "qwen3-embedding:0.6b", 640 * kMiB, "lightweight local semantic retrieval"}}},
  };
  return t;
}

const tier& tierOf(const MachineProfile& m) {
  double gpu = 0;
  // Memory is added up over all cards, so two of 6 GiB make 12 and reach tier2-pro. RAM alone also
  // suffices: 32 GiB without a GPU gives the same tier.
  for (const MachineGPU& g : m.GPUs) gpu += g.TotalGiB;
  for (const tier& t : tiers()) {
    if (t.cloudFirst || gpu >= t.gpuGiB || m.RAMGiB >= t.ramGiB) return t;
  }
  return tiers().back();
}

int64_t librarySize(const std::string& name, int64_t estimate) {
  auto& lib = libraryModels();
  auto it = lib.find(name);
  // The name must match the library's key exactly; an unknown name or a size of 0 falls back to
  // the estimate.
  return it != lib.end() && it->second.Size > 0 ? it->second.Size : estimate;
}

// The volume a path lies on: the one whose root is the longest whole-component prefix.
const VolumeInfo* volumeOf(const std::vector<VolumeInfo>& volumes, const std::string& path) {
  const VolumeInfo* best = nullptr;
  size_t bestLen = 0;
  for (const VolumeInfo& v : volumes) {
    const std::string root = cleanPath(v.Root);
    if (root.empty() || !pathWithin(root, path)) continue;
    // For /data/m.gguf both "/" and "/data" match, and the longer "/data" wins. Between equal
    // roots the first volume stays.
    if (best == nullptr || root.size() > bestLen) {
      best = &v;
      bestLen = root.size();
    }
  }
  return best;
}

}  // namespace

nlohmann::ordered_json AutopilotModelRec::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  base::json::Put(o, "use", Use);
  base::json::Put(o, "name", Name);
  base::json::Put(o, "size_bytes", SizeBytes);
  base::json::Put(o, "installed", Installed);
  base::json::Put(o, "target_dir", TargetDir);
  base::json::Put(o, "reason", Reason);
  return o;
}

nlohmann::ordered_json MigrationRecommendation::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  base::json::Put(o, "model_name", ModelName);
  base::json::Put(o, "src_path", SrcPath);
  base::json::Put(o, "dst_dir", DstDir);
  base::json::Put(o, "size_bytes", SizeBytes);
  base::json::Put(o, "reason", Reason);
  return o;
}

nlohmann::ordered_json AutopilotPlan::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  base::json::Put(o, "mode", Mode);
  base::json::Put(o, "hardware_tier", HardwareTier);
  base::json::Put(o, "cloud_first", CloudFirst);
  base::json::Put(o, "best_vault", BestVault);
  base::json::Put(o, "vault_decision", Decision);
  // An empty model list is written as null, whereas empty migrations leave their key out.
  o["models"] = Models.empty() ? nlohmann::ordered_json(nullptr) : base::json::ToValue(Models);
  base::json::Put(o, "total_model_bytes", TotalModelBytes);
  base::json::PutUnlessEmpty(o, "migrations", Migrations);
  base::json::Put(o, "gc_preview", GCPreview);
  base::json::Put(o, "summary", Summary);
  return o;
}

AutopilotPlan BuildAutopilotPlan(const std::string& dataDir, const std::vector<VolumeInfo>& volumes,
                                 const std::vector<LocalModel>& installed, ActiveModels active,
                                 const MachineProfile& machine, const AutopilotConfig& settings) {
  const AutopilotConfig cfg = Effective(settings);
  const tier& t = tierOf(machine);
  AutopilotPlan p{.Mode = cfg.Mode, .HardwareTier = t.name, .CloudFirst = t.cloudFirst};

  std::vector<std::string> vaults = cfg.ExtraVaults;
  if (!cfg.PrimaryVault.empty()) vaults.push_back(cfg.PrimaryVault);

  auto [decision, err] = SelectBestModelVault(volumes, t.need, dataDir, vaults, cfg);
  p.Decision = decision;
  const bool chosen = !err.has_value();
  // A configured primary vault wins over whatever was selected, even if the selection failed. Next
  // comes the selected path, then the models folder under the data folder, or nothing when that is
  // unset too.
  if (!cfg.PrimaryVault.empty()) {
    p.BestVault = cfg.PrimaryVault;
  } else if (!chosen || decision.BestPath.empty()) {
    p.BestVault = dataDir.empty() ? "" : base::fs::Join(dataDir, "models");
  } else {
    p.BestVault = decision.BestPath;
  }

  int64_t budget = decision.UsableB;
  if (cfg.MaxTotalDiskGiB > 0) {
    // The configured maximum can only lower a known budget: 50 GiB usable with a maximum of 30
    // gives 30. A maximum of 0 or less sets no cap.
    const int64_t cap = int64_t(cfg.MaxTotalDiskGiB * double(kGiB));
    budget = budget == 0 ? cap : std::min(budget, cap);
  }

  std::set<std::string> installedNames;
  // Lower-cased here and at the lookup, so "Qwen3:8B" counts as installed for "qwen3:8b".
  for (const LocalModel& m : installed) installedNames.insert(lowerASCII(m.Name));

  int64_t running = 0;
  auto add = [&](const char* use, const std::string& name, int64_t size, bool isInstalled, const std::string& reason) {
    p.Models.push_back(AutopilotModelRec{.Use = use, .Name = name, .SizeBytes = size, .Installed = isInstalled,
                                         .TargetDir = p.BestVault, .Reason = reason});
    // Only models still to be downloaded use up the budget and count in the total.
    if (!isInstalled) running += size;
  };
  for (const tierModel& m : t.models) {
    const int64_t size = librarySize(m.name, m.estimate);
    const bool isInstalled = installedNames.count(lowerASCII(m.name)) > 0;
    // An installed model is listed whatever the budget, as it needs no new space.
    if (isInstalled || budget < 1) {
      add(m.use, m.name, size, isInstalled, m.reason);
    } else if (budget < running + size) {
      if (std::string_view(m.use) == "chat" && size > 2 * kGiB && budget >= 2 * kGiB) {
        const std::string fb = "qwen3:1.7b";
        add(m.use, fb, librarySize(fb, 1800 * kMiB), installedNames.count(fb) > 0,
            "downgraded to fit disk safety budget");
      }
    } else {
      add(m.use, m.name, size, isInstalled, m.reason);
    }
  }
  p.TotalModelBytes = running;

  // Moving files makes sense only if a vault was found on a volume other than the system one.
  if (chosen && !decision.BestVolume.IsSystem && !p.BestVault.empty()) {
    const VolumeInfo* sys = nullptr;
    for (const VolumeInfo& v : volumes) {
      if (v.IsSystem) {
        sys = &v;
        break;
      }
    }
    if (sys != nullptr) {
      const std::string sysRoot = cleanPath(sys->Root);
      for (const LocalModel& m : installed) {
        // Models without a file path, and those whose source is ollama, are not proposed for
        // moving.
        if (m.File.empty() || m.Source == "ollama") continue;
        const VolumeInfo* on = volumeOf(volumes, m.File);
        // The file must lie on the system volume itself, so one on a volume mounted below its root
        // is not counted, and files already inside the vault stay.
        if (on == nullptr || cleanPath(on->Root) != sysRoot || pathWithin(p.BestVault, m.File)) continue;
        p.Migrations.push_back(MigrationRecommendation{
            .ModelName = m.Name, .SrcPath = m.File, .DstDir = p.BestVault, .SizeBytes = m.Size,
            .Reason = fmt::format("free system drive ({}) by moving to {}", sysRoot, p.BestVault)});
      }
    }
  }

  p.GCPreview = RunSafeGC(dataDir, vaults, active, true, cfg);
  p.Summary = fmt::format("{} | vault: {} | {} recommended models | {} migrations | {:.1f} MiB reclaimable", t.name,
                          p.BestVault, p.Models.size(), p.Migrations.size(),
                          double(p.GCPreview.ReclaimedBytes) / double(kMiB));
  return p;
}

}  // namespace client
