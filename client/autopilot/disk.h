// How much of the disk the client occupies, and the clean-up that may run without asking:
// partial and temporary files older than a day, logs older than a week and, only under a
// disk cap the user set, the coldest unpinned models until the models fit under it.
//
//   auto cfg = client::Effective(store.Get().Autopilot);
//   client::GCReport r = client::RunSafeGC(dataDir, vaults, nullptr, /*dryRun=*/true, cfg);
//   for (const auto& a : r.Actions) show(a.Path, a.Reason);
//
// Only regular files are ever counted or removed; links are neither followed nor deleted,
// and a folder of the walk that is itself a link (or, inside the data folder, is reached
// through one) is not walked at all: the report names it instead.
// In a vault outside the data folder, a user's own folder, only the client's own
// leftovers (".gguf.part", ".gguf.tmp", ".gguf.migrating") count as stale.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/time.h"
#include "client/settings/config.h"

namespace client {

struct DiskUsageBreakdown {
  int64_t ModelsBytes = 0;
  int64_t SharedBytes = 0;
  int64_t BenchmarkBytes = 0;
  int64_t HiveVMBytes = 0;
  int64_t SpacesTappBytes = 0;
  int64_t TempLogsBytes = 0;
  int64_t TotalBytes = 0;

  nlohmann::ordered_json ToJSON() const;
};

struct GCAction {
  std::string Path{};
  std::string Category{};  // "stale_part", "old_log" or "cold_model"
  int64_t SizeBytes = 0;
  std::string Reason{};
  bool Deleted = false;

  nlohmann::ordered_json ToJSON() const;
};

struct GCReport {
  bool DryRun = false;
  int64_t ReclaimedBytes = 0;
  std::vector<GCAction> Actions{};
  int64_t SkippedPinned = 0;
  int64_t SkippedActive = 0;
  std::vector<std::string> SkippedLinks{};  // folders not walked because a link stood in the way

  nlohmann::ordered_json ToJSON() const;
};

// The models in use, by name; null when the caller knows of none.
using ActiveModels = const std::set<std::string>*;

// Removes one file; false when it could not be removed.
using FileRemover = std::function<bool(const std::string& path)>;

DiskUsageBreakdown ScanDiskUsage(const std::string& dataDir, const std::vector<std::string>& vaults);

// Bytes of the regular files below `dir`; unreadable entries, a missing folder and a
// folder that is a link count 0.
int64_t dirSizeBytes(const std::string& dir);

GCReport RunSafeGC(const std::string& dataDir, const std::vector<std::string>& vaults, ActiveModels active,
                   bool dryRun, const AutopilotConfig& settings);
// The same at `now`, removing through `remove` (when unset, through the handle of the
// folder where the file was found).
GCReport runSafeGCAt(const std::string& dataDir, const std::vector<std::string>& vaults, ActiveModels active,
                     bool dryRun, const AutopilotConfig& settings, base::Time now, const FileRemover& remove = {});

// A path as the clean-up compares it: absolute, "." and ".." resolved by the text, no
// trailing "/"; empty stays empty.
std::string cleanPath(const std::string& path);
// `path` is `dir` or lies below it, both cleaned, at a whole-component boundary.
bool pathWithin(const std::string& dir, const std::string& path);

}  // namespace client
