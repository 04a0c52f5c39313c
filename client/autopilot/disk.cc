#include "client/autopilot/disk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/fs.h"
#include "base/json_write.h"
#include "base/strings.h"
#include "client/models/local_model.h"
#include "client/models/storage.h"

namespace client {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kStaleReason = "stale partial/temp file (>24h old)";
constexpr const char* kLogReason = "rotated log (>7 days old)";
constexpr const char* kColdReason = "cold unpinned model evicted to stay within disk budget";

struct fileSeen {
  std::string path;
  int64_t size = 0;
  base::Time mtime{};
};

// Every regular file below `root`, links neither followed nor listed; unreadable folders
// are passed over.
void walkFiles(const std::string& root, const std::function<void(const fileSeen&)>& each) {
  std::error_code ec;
  stdfs::recursive_directory_iterator it(root, stdfs::directory_options::skip_permission_denied, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    struct stat st {};
    const std::string p = it->path().string();
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    each(fileSeen{p, int64_t(st.st_size),
                  base::Time::Unix(st.st_mtim.tv_sec) + base::Duration::Nanoseconds(st.st_mtim.tv_nsec)});
  }
}

bool unlinkFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

// Names the client leaves behind in vaults of the user's own.
bool clientLeftover(const std::string& lowerName) {
  return lowerName.ends_with(".gguf.part") || lowerName.ends_with(".gguf.tmp") ||
         lowerName.ends_with(".gguf.migrating");
}

bool staleName(const std::string& lowerName) {
  return lowerName.ends_with(".part") || lowerName.ends_with(".tmp") || lowerName.ends_with(".migrating");
}

}  // namespace

std::string cleanPath(const std::string& path) {
  const std::string trimmed(base::TrimSpace(path));
  if (trimmed.empty()) return {};
  std::error_code ec;
  stdfs::path p = stdfs::absolute(trimmed, ec);
  if (ec) p = trimmed;
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool pathWithin(const std::string& dir, const std::string& path) {
  const std::string d = cleanPath(dir), p = cleanPath(path);
  if (d.empty() || p.empty()) return false;
  if (d == "/") return p.starts_with("/");
  return p == d || (p.starts_with(d) && p[d.size()] == '/');
}

nlohmann::ordered_json DiskUsageBreakdown::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  base::json::Put(o, "models_bytes", ModelsBytes);
  base::json::Put(o, "shared_bytes", SharedBytes);
  base::json::Put(o, "benchmark_bytes", BenchmarkBytes);
  base::json::Put(o, "hive_vm_bytes", HiveVMBytes);
  base::json::Put(o, "spaces_tapp_bytes", SpacesTappBytes);
  base::json::Put(o, "temp_logs_bytes", TempLogsBytes);
  base::json::Put(o, "total_bytes", TotalBytes);
  return o;
}

nlohmann::ordered_json GCAction::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  base::json::Put(o, "path", Path);
  base::json::Put(o, "category", Category);
  base::json::Put(o, "size_bytes", SizeBytes);
  base::json::Put(o, "reason", Reason);
  base::json::Put(o, "deleted", Deleted);
  return o;
}

nlohmann::ordered_json GCReport::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  base::json::Put(o, "dry_run", DryRun);
  base::json::Put(o, "reclaimed_bytes", ReclaimedBytes);
  o["actions"] = Actions.empty() ? nlohmann::ordered_json(nullptr) : base::json::ToValue(Actions);
  base::json::Put(o, "skipped_pinned", SkippedPinned);
  base::json::Put(o, "skipped_active", SkippedActive);
  return o;
}

int64_t dirSizeBytes(const std::string& dir) {
  int64_t total = 0;
  if (dir.empty()) return 0;
  walkFiles(dir, [&](const fileSeen& f) { total += f.size; });
  return total;
}

DiskUsageBreakdown ScanDiskUsage(const std::string& dataDir, const std::vector<std::string>& vaults) {
  DiskUsageBreakdown u;
  if (!dataDir.empty()) {
    auto in = [&](const char* name) { return dirSizeBytes(base::fs::Join(dataDir, name)); };
    u.ModelsBytes += in("pulled");
    u.SharedBytes += in("models");
    u.BenchmarkBytes += in("ref");
    u.HiveVMBytes += in("hive-vm") + in("vm");
    u.SpacesTappBytes += in("spaces") + in("tapps");
    u.TempLogsBytes += in("logs") + in("tmp");
  }
  std::set<std::string> seen;
  for (const std::string& v : vaults) {
    const std::string key = cleanPath(v);
    if (key.empty() || !seen.insert(key).second) continue;
    u.ModelsBytes += dirSizeBytes(v);
  }
  u.TotalBytes = u.ModelsBytes + u.SharedBytes + u.BenchmarkBytes + u.HiveVMBytes + u.SpacesTappBytes + u.TempLogsBytes;
  return u;
}

GCReport RunSafeGC(const std::string& dataDir, const std::vector<std::string>& vaults, ActiveModels active,
                   bool dryRun, const AutopilotConfig& settings) {
  return runSafeGCAt(dataDir, vaults, active, dryRun, settings, base::SystemClock().Now());
}

GCReport runSafeGCAt(const std::string& dataDir, const std::vector<std::string>& vaults, ActiveModels active,
                     bool dryRun, const AutopilotConfig& settings, base::Time now, const FileRemover& remover) {
  const AutopilotConfig cfg = Effective(settings);
  const FileRemover remove = remover ? remover : FileRemover(unlinkFile);
  GCReport rep{.DryRun = dryRun};

  // A dry run counts what it would free; a real run only what it did free, so a file that
  // would not go never makes the disk look emptier than it is.
  auto act = [&](const fileSeen& f, const char* category, const char* reason) {
    GCAction a{.Path = f.path, .Category = category, .SizeBytes = f.size, .Reason = reason};
    if (!dryRun) a.Deleted = remove(f.path);
    if (dryRun || a.Deleted) rep.ReclaimedBytes += f.size;
    rep.Actions.push_back(std::move(a));
    return dryRun || rep.Actions.back().Deleted;
  };

  std::vector<std::string> dataRoots;
  if (!dataDir.empty()) {
    for (const char* n : {"models", "pulled", "tmp"}) dataRoots.push_back(base::fs::Join(dataDir, n));
  }

  // Stale partial and temporary files.
  const base::Time staleBefore = now - base::Duration::Hours(24);
  std::set<std::string> handled;
  std::vector<std::pair<std::string, bool>> staleRoots;  // root, whether the data folder holds it
  for (const std::string& r : dataRoots) staleRoots.emplace_back(r, true);
  for (const std::string& v : vaults) staleRoots.emplace_back(v, !dataDir.empty() && pathWithin(dataDir, v));
  for (const auto& [root, ours] : staleRoots) {
    if (base::TrimSpace(root).empty()) continue;
    walkFiles(root, [&](const fileSeen& f) {
      const std::string key = cleanPath(f.path);
      if (handled.count(key)) return;
      const std::string name = lowerASCII(stdfs::path(f.path).filename().string());
      if (!(ours ? staleName(name) : clientLeftover(name))) return;
      if (f.mtime > staleBefore) return;
      handled.insert(key);
      act(f, "stale_part", kStaleReason);
    });
  }

  // Old logs.
  if (!dataDir.empty()) {
    const base::Time logBefore = now - base::Duration::Hours(24 * 7);
    walkFiles(base::fs::Join(dataDir, "logs"), [&](const fileSeen& f) {
      if (f.mtime <= logBefore) act(f, "old_log", kLogReason);
    });
  }

  // Cold models, under a cap only.
  if (cfg.MaxTotalDiskGiB > 0) {
    const int64_t cap = int64_t(cfg.MaxTotalDiskGiB * double(kGiB));
    const base::Time coldBefore = now - base::Duration::Hours(24 * int64_t(cfg.ColdModelDays));
    std::vector<std::string> roots;
    if (!dataDir.empty()) {
      for (const char* n : {"models", "pulled"}) roots.push_back(base::fs::Join(dataDir, n));
    }
    roots.insert(roots.end(), vaults.begin(), vaults.end());
    std::set<std::string> seen;
    std::vector<fileSeen> cands;
    int64_t total = 0;
    for (const std::string& root : roots) {
      if (base::TrimSpace(root).empty()) continue;
      walkFiles(root, [&](const fileSeen& f) {
        const std::string name = lowerASCII(stdfs::path(f.path).filename().string());
        if (name.size() <= 4 || !name.ends_with(".gguf")) return;
        if (!seen.insert(cleanPath(f.path)).second) return;
        total += f.size;
        const std::string model = localModelName(f.path);
        if (cfg.IsPinned(model)) {
          rep.SkippedPinned++;
        } else if (active != nullptr && (active->count(lowerASCII(model)) || active->count(model))) {
          rep.SkippedActive++;
        } else if (f.mtime < coldBefore) {
          cands.push_back(f);
        }
      });
    }
    std::stable_sort(cands.begin(), cands.end(), [](const fileSeen& a, const fileSeen& b) { return a.mtime < b.mtime; });
    for (const fileSeen& f : cands) {
      if (total <= cap) break;
      if (act(f, "cold_model", kColdReason)) total -= f.size;
    }
  }
  return rep;
}

}  // namespace client
