#include "client/cli/cli_autopilot.h"

#include <algorithm>
#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "client/autopilot/disk.h"
#include "client/autopilot/doctor.h"
#include "client/autopilot/plan.h"
#include "client/clibase/running_client.h"
#include "client/models/local_model.h"
#include "client/models/migrate.h"
#include "client/models/storage.h"

namespace client {
namespace {

constexpr double kAutopilotMiB = 1048576.0;

void autopilotRecord(std::ostream& out, const nlohmann::ordered_json& record) {
  out << base::json::Indented(record, "  ") << "\n";
}

std::vector<std::string> autopilotVaults(const AutopilotConfig& cfg) {
  std::vector<std::string> v;
  if (!cfg.PrimaryVault.empty()) v.push_back(cfg.PrimaryVault);
  v.insert(v.end(), cfg.ExtraVaults.begin(), cfg.ExtraVaults.end());
  return v;
}

void autopilotStatus(Store& store, const AutopilotConfig& cfg, std::ostream& out) {
  const std::vector<VolumeInfo> volumes = ProbeVolumes();
  const std::vector<std::string> vaults = autopilotVaults(cfg);
  const DiskUsageBreakdown usage = ScanDiskUsage(store.Dir(), vaults);
  auto [decision, ignored] = SelectBestModelVault(volumes, 10 * kGiB, store.Dir(), vaults, cfg);
  auto gib = [](int64_t b) { return double(b) / double(kGiB); };
  out << fmt::format("Autopilot Mode: {}\n", cfg.Mode);
  out << fmt::format("Recommended Vault: {} ({})\n", decision.BestPath, decision.Reason);
  out << fmt::format(
      "Local Footprint: {:.2f} GiB (models {:.2f}, shared {:.2f}, vm {:.2f}, spaces/tapp {:.2f}, logs/tmp {:.2f})\n",
      gib(usage.TotalBytes), gib(usage.ModelsBytes), gib(usage.SharedBytes), gib(usage.HiveVMBytes),
      gib(usage.SpacesTappBytes), gib(usage.TempLogsBytes));
  out << "Volumes:\n";
  for (const VolumeInfo& v : volumes) {
    const std::string_view medium = !v.MediaKnown ? "disk" : v.IsSSD ? "SSD" : "HDD";
    out << fmt::format("  {:<8} {:<4} free {:6.1f} / {:6.1f} GiB{}\n", v.Root, medium, gib(v.FreeBytes),
                       gib(v.TotalBytes), v.IsSystem ? " [SYSTEM]" : "");
  }
}

int autopilotMigrate(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string from, to;
  bool keep = false;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--from" && i + 1 < args.size()) {
      from = args[++i];
    } else if (args[i] == "--to" && i + 1 < args.size()) {
      to = args[++i];
    } else if (args[i] == "--keep-src") {
      keep = true;
    }
  }
  if (from.empty() || to.empty()) {
    err << "usage: tembra autopilot migrate --from <model.gguf> --to <vault_dir> [--keep-src]\n";
    return 2;
  }
  auto moved = MigrateModelFile(from, to, keep);
  if (!moved) {
    err << fmt::format("migrate failed: {}\n", moved.error().message());
    return 1;
  }
  out << fmt::format("Migrated {} -> {} ({:.1f} MiB, sha256={}, removed_src={})\n", moved->SrcPath, moved->DstPath,
                     double(moved->SizeBytes) / kAutopilotMiB, moved->SHA256.substr(0, 12), moved->RemovedSrc);
  return 0;
}

int autopilotMode(Store& store, AutopilotConfig cfg, const std::vector<std::string>& args, std::ostream& out,
                  std::ostream& err) {
  if (args.empty()) {
    err << "usage: tembra autopilot mode <auto|assisted|manual>\n";
    return 2;
  }
  const std::string mode = lowerASCII(std::string(base::TrimSpace(args[0])));
  if (mode != "auto" && mode != "assisted" && mode != "manual") {
    err << fmt::format("invalid mode {} (want auto, assisted, or manual)\n", base::Quote(mode));
    return 2;
  }
  cfg.Mode = mode;
  // A running client keeps its settings in memory and writes them back whole: a change
  // made to the file behind its back would be lost at its next save.
  if (auto running = runningClientOf(store.Dir())) {
    if (auto sent = callClient(*running, "POST", "/api/autopilot/policy", ToJSON(cfg), nullptr); !sent) {
      err << fmt::format("save failed: {}\n", sent.error().message());
      return 1;
    }
  } else if (auto saved = store.Update([&cfg](Config& c) { c.Autopilot = cfg; }); !saved) {
    err << fmt::format("save failed: {}\n", saved.error().message());
    return 1;
  }
  out << fmt::format("Autopilot mode set to {}\n", mode);
  return 0;
}

}  // namespace

int cliAutopilot(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                 const cliReach& reach) {
  if (args.empty()) {
    err << "usage: tembra autopilot <status|plan|clean|migrate|mode|doctor|netcheck>\n";
    return 2;
  }
  const std::string sub = lowerASCII(std::string(base::TrimSpace(args[0])));
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  const AutopilotConfig cfg = Effective(store.Get().Autopilot);
  if (sub == "status") {
    autopilotStatus(store, cfg, out);
    return 0;
  }
  if (sub == "plan") {
    const AutopilotPlan plan = BuildAutopilotPlan(store.Dir(), ProbeVolumes(), scanLocalModels(store.Dir(), defaultOllamaDir()),
                                                  nullptr, CollectMachine(reach.tools), cfg);
    autopilotRecord(out, plan.ToJSON());
    return 0;
  }
  if (sub == "clean") {
    const bool dryRun = std::find(rest.begin(), rest.end(), "--dry-run") != rest.end();
    const GCReport r = RunSafeGC(store.Dir(), autopilotVaults(cfg), nullptr, dryRun, cfg);
    out << fmt::format("GC (dry_run={}): reclaimed {:.2f} MiB ({} items, skipped pinned={} active={})\n", r.DryRun,
                       double(r.ReclaimedBytes) / kAutopilotMiB, r.Actions.size(), r.SkippedPinned, r.SkippedActive);
    for (const std::string& l : r.SkippedLinks) out << fmt::format("not walked: {} is reached through a link\n", l);
    return 0;
  }
  if (sub == "migrate") return autopilotMigrate(rest, out, err);
  if (sub == "mode") return autopilotMode(store, cfg, rest, out, err);
  if (sub == "doctor") {
    autopilotRecord(out, RunFullDoctor(store.Dir()).ToJSON());
    return 0;
  }
  if (sub == "netcheck") {
    autopilotRecord(out, ProbeNetworkHealth().ToJSON());
    return 0;
  }
  err << fmt::format("unknown autopilot subcommand {}\n", base::Quote(sub));
  return 2;
}

}  // namespace client
