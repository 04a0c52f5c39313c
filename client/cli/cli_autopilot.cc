/*
 * Runs one autopilot subcommand per call and returns an exit code: 0 when done, 1 when the
 * operation failed, 2 when the words given can't be used. The dispatcher trims and lowercases the
 * first word, hands the rest on, and takes the effective autopilot settings once for the branches
 * that need them. Some subcommands print Chinese text for people, while plan, doctor and netcheck
 * print an indented JSON record for programs. Results go to `out` and complaints to `err`, so a
 * command that fails prints nothing on `out`.
 */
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

// A double, so that dividing by it keeps the fraction: 1572864 bytes print as 1.5 MiB.
constexpr double kAutopilotMiB = 1048576.0;

void autopilotRecord(std::ostream& out, const nlohmann::ordered_json& record) {
  out << base::json::Indented(record, "  ") << "\n";
}

// The primary vault, when set, comes first and the extra ones follow in their configured order.
// Without a primary the list is just the extras, never an empty path at the front.
std::vector<std::string> autopilotVaults(const AutopilotConfig& cfg) {
  std::vector<std::string> v;
  if (!cfg.PrimaryVault.empty()) v.push_back(cfg.PrimaryVault);
  v.insert(v.end(), cfg.ExtraVaults.begin(), cfg.ExtraVaults.end());
  return v;
}

// The same names the autopilot page gives the three modes.
std::string_view modeMeaning(std::string_view mode) {
  if (mode == "auto") return "全自动托管";
  if (mode == "manual") return "手动模式";
  // "assisted" has no test of its own and lands here, as does every word other than the two above.
  return "智能建议";
}

void autopilotStatus(Store& store, const AutopilotConfig& cfg, std::ostream& out) {
  // Probed once, so the recommendation and the disk table below come from the same reading.
  const std::vector<VolumeInfo> volumes = ProbeVolumes();
  const std::vector<std::string> vaults = autopilotVaults(cfg);
  const DiskUsageBreakdown usage = ScanDiskUsage(store.Dir(), vaults);
  // Asks for a place with 10 GiB of usable room. The message for the case where none is found
  // spells out that number, so the two must change together.
  auto [decision, ignored] = SelectBestModelVault(volumes, 10 * kGiB, store.Dir(), vaults, cfg);
  // Converts before dividing; integer division would cut 1.5 GiB down to 1.
  auto gib = [](int64_t b) { return double(b) / double(kGiB); };
  // The mode stays the word the person types to "autopilot mode"; the gloss says what it does.
  out << fmt::format("自动管理模式：{}（{}）\n", cfg.Mode, modeMeaning(cfg.Mode));
  // The decision's own reason is an English record field for programs; the person gets the
  // folder and its room in words.
  if (decision.BestPath.empty()) {
    out << "推荐的模型位置：没有（留出安全余量后，没有哪块磁盘还有 10 GiB 可用）\n";
  } else {
    out << fmt::format("推荐的模型位置：{}（可用 {:.1f} GiB）\n", decision.BestPath, gib(decision.UsableB));
  }
  out << fmt::format(
      "本机占用：{:.2f} GiB（模型 {:.2f}，共享 {:.2f}，虚拟机 {:.2f}，空间和应用 {:.2f}，日志和临时文件 {:.2f}）\n",
      gib(usage.TotalBytes), gib(usage.ModelsBytes), gib(usage.SharedBytes), gib(usage.HiveVMBytes),
      gib(usage.SpacesTappBytes), gib(usage.TempLogsBytes));
  out << "磁盘：\n";
  for (const VolumeInfo& v : volumes) {
    // MediaKnown is tested first, because otherwise a disk of unknown medium with IsSSD false
    // would be listed as 机械.
    const std::string_view medium = !v.MediaKnown ? "未知" : v.IsSSD ? "固态" : "机械";
    // The root is padded to eight columns and the numbers to six: "/" gets seven spaces plus the
    // separator, and 93.4 gets two spaces in front.
    out << fmt::format("  {:<8} {}  可用 {:6.1f} / {:6.1f} GiB{}\n", v.Root, medium, gib(v.FreeBytes),
                       gib(v.TotalBytes), v.IsSystem ? " [系统盘]" : "");
  }
}

int autopilotMigrate(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string from, to;
  bool keep = false;
  for (size_t i = 0; i < args.size(); ++i) {
    // A switch that takes a value counts only when a word follows it. A trailing "--from" is
    // passed over like an unknown word, which leaves `from` empty and ends in the usage text. When
    // a switch is repeated, the last value wins.
    if (args[i] == "--from" && i + 1 < args.size()) {
      from = args[++i];
    } else if (args[i] == "--to" && i + 1 < args.size()) {
      to = args[++i];
    } else if (args[i] == "--keep-src") {
      keep = true;
    }
  }
  if (from.empty() || to.empty()) {
    err << "用法：tembra autopilot migrate --from <模型.gguf> --to <目标文件夹> [--keep-src]\n";
    return 2;
  }
  auto moved = MigrateModelFile(from, to, keep);
  if (!moved) {
    err << fmt::format("没能移动模型文件：{}\n", moved.error().message());
    return 1;
  }
  // RemovedSrc comes from the result of the move, not from the `keep` switch, so the line tells
  // what became of the source. The hash is cut to its first 12 characters.
  out << fmt::format("已移动：{} -> {}（{:.1f} MiB，sha256={}，{}）\n", moved->SrcPath, moved->DstPath,
                     double(moved->SizeBytes) / kAutopilotMiB, moved->SHA256.substr(0, 12),
                     moved->RemovedSrc ? "原文件已删除" : "原文件保留");
  return 0;
}

// `cfg` is a copy of the whole effective section. Only its mode changes here, and the whole
// section is then saved, so defaults are written out along with the mode.
int autopilotMode(Store& store, AutopilotConfig cfg, const std::vector<std::string>& args, std::ostream& out,
                  std::ostream& err) {
  if (args.empty()) {
    err << "用法：tembra autopilot mode <auto|assisted|manual>\n";
    return 2;
  }
  // " Manual " becomes "manual" before the check. The stored word must have this exact form,
  // because modeMeaning compares it letter by letter.
  const std::string mode = lowerASCII(std::string(base::TrimSpace(args[0])));
  if (mode != "auto" && mode != "assisted" && mode != "manual") {
    err << fmt::format("没有 {} 这个模式（可选 auto、assisted、manual）\n", base::Quote(mode));
    return 2;
  }
  cfg.Mode = mode;
  // A running client keeps its settings in memory and writes them back whole: a change
  // made to the file behind its back would be lost at its next save.
  if (auto running = runningClientOf(store.Dir())) {
    // When the client refuses the section, the command ends with 1 and doesn't fall back to
    // writing the file itself.
    if (auto sent = callClient(*running, "POST", "/api/autopilot/policy", ToJSON(cfg), nullptr); !sent) {
      err << fmt::format("没能保存设置：{}\n", sent.error().message());
      return 1;
    }
  } else if (auto saved = store.Update([&cfg](Config& c) { c.Autopilot = cfg; }); !saved) {
    err << fmt::format("没能保存设置：{}\n", saved.error().message());
    return 1;
  }
  out << fmt::format("自动管理模式已设为 {}（{}）\n", mode, modeMeaning(mode));
  return 0;
}

}  // namespace

int cliAutopilot(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                 const cliReach& reach) {
  // This test has to come first: args[0] and begin() + 1 below need at least one word.
  if (args.empty()) {
    err << "用法：tembra autopilot <status|plan|clean|migrate|mode|doctor|netcheck>\n";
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
    // Only the exact word, at any position, makes a dry run. "--dry-run=true" doesn't match, so
    // that command deletes.
    const bool dryRun = std::find(rest.begin(), rest.end(), "--dry-run") != rest.end();
    const GCReport r = RunSafeGC(store.Dir(), autopilotVaults(cfg), nullptr, dryRun, cfg);
    // The wording follows the report's own DryRun field, and the count is the number of actions in
    // the report.
    out << fmt::format("{} {:.2f} MiB（{} 项；跳过固定的 {} 个、正在用的 {} 个）\n",
                       r.DryRun ? "试算，没有删除：可以腾出" : "已腾出", double(r.ReclaimedBytes) / kAutopilotMiB,
                       r.Actions.size(), r.SkippedPinned, r.SkippedActive);
    for (const std::string& l : r.SkippedLinks) out << fmt::format("没有进去清理：{} 是通过链接到达的\n", l);
    return 0;
  }
  if (sub == "migrate") return autopilotMigrate(rest, out, err);
  if (sub == "mode") return autopilotMode(store, cfg, rest, out, err);
  if (sub == "doctor") {
    // The exit code is 0 whatever the checks found; the findings are in the record.
    autopilotRecord(out, RunFullDoctor(store.Dir()).ToJSON());
    return 0;
  }
  if (sub == "netcheck") {
    autopilotRecord(out, ProbeNetworkHealth().ToJSON());
    return 0;
  }
  // Prints the lowercased word, so "Bogus" is reported as bogus.
  err << fmt::format("未知子命令：{}（可用 status、plan、clean、migrate、mode、doctor、netcheck）\n", sub);
  return 2;
}

}  // namespace client
