#include "client/autopilot/disk.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "base/fs.h"
#include "base/fs_root.h"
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
  const base::fs::Root* root = nullptr;  // the folder walked, through which the file is removed
  std::string rel;                       // the file's path below it
  int64_t size = 0;
  base::Time mtime{};
};

using eachFile = std::function<void(const fileSeen&)>;

// Every regular file below `dir`, which lies at `rel` below `top`; links are neither
// followed nor listed, and unreadable folders are passed over.
void walkBelow(const base::fs::Root& top, const base::fs::Root& dir, const std::string& shown, const std::string& rel,
               const eachFile& each) {
  auto names = dir.List("");
  if (!names) return;
  for (const std::string& name : *names) {
    auto st = dir.Lstat(name);
    if (!st) continue;
    const std::string r = rel.empty() ? name : rel + "/" + name;
    if (S_ISDIR(st->st_mode)) {
      if (auto sub = dir.OpenRoot(name)) walkBelow(top, *sub, shown, r, each);
    } else if (S_ISREG(st->st_mode)) {
      each(fileSeen{(stdfs::path(shown) / r).string(), &top, r, int64_t(st->st_size),
                    base::Time::Unix(st->st_mtim.tv_sec) + base::Duration::Nanoseconds(st->st_mtim.tv_nsec)});
    }
  }
}

void walkFiles(const base::fs::Root& root, const std::string& shown, const eachFile& each) {
  walkBelow(root, root, shown, "", each);
}

// The data folder's own handle, when there is one to open.
std::optional<base::fs::Root> openDataFolder(const std::string& dataDir) {
  if (base::TrimSpace(dataDir).empty()) return std::nullopt;
  auto r = base::fs::Root::Open(dataDir);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The folder `path` opened for a walk, or nothing to walk; `linked` tells that a link stood
// in the way. A folder inside the data folder is reached through the data folder's handle,
// so no link on its way can lead the walk out of the data folder; a folder elsewhere (a
// vault of the user's own) is taken at its path, but never when the folder is itself a link.
std::optional<base::fs::Root> openWalk(const std::optional<base::fs::Root>& data, const std::string& dataDir,
                                       const std::string& path, bool& linked) {
  linked = false;
  if (base::TrimSpace(path).empty()) return std::nullopt;
  if (data && pathWithin(dataDir, path)) {
    const std::string d = cleanPath(dataDir), p = cleanPath(path);
    const std::string rel = p.size() == d.size() ? "" : p.substr(d == "/" ? 1 : d.size() + 1);
    // Each step from the data folder down must be a folder of its own, not a link.
    for (size_t end = rel.find('/'); !rel.empty(); end = rel.find('/', end + 1)) {
      auto st = data->Lstat(rel.substr(0, end));
      if (!st) {
        linked = st.error().is(base::fs::ErrEscapes);
        return std::nullopt;
      }
      linked = S_ISLNK(st->st_mode);
      if (!S_ISDIR(st->st_mode)) return std::nullopt;
      if (end == std::string::npos) break;
    }
    auto r = data->OpenRoot(rel);
    if (!r) {
      linked = r.error().is(base::fs::ErrEscapes);
      return std::nullopt;
    }
    return std::move(*r);
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  linked = S_ISLNK(st.st_mode);
  if (!S_ISDIR(st.st_mode)) return std::nullopt;
  auto r = base::fs::Root::Open(path);
  if (!r) return std::nullopt;
  return std::move(*r);
}

int64_t sizeBelow(const std::optional<base::fs::Root>& data, const std::string& dataDir, const std::string& dir) {
  bool linked = false;
  auto root = openWalk(data, dataDir, dir, linked);
  if (!root) return 0;
  int64_t total = 0;
  walkFiles(*root, dir, [&](const fileSeen& f) { total += f.size; });
  return total;
}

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
  if (!SkippedLinks.empty()) o["skipped_links"] = SkippedLinks;
  return o;
}

int64_t dirSizeBytes(const std::string& dir) { return sizeBelow(std::nullopt, "", dir); }

DiskUsageBreakdown ScanDiskUsage(const std::string& dataDir, const std::vector<std::string>& vaults) {
  DiskUsageBreakdown u;
  const std::optional<base::fs::Root> data = openDataFolder(dataDir);
  auto size = [&](const std::string& dir) { return sizeBelow(data, dataDir, dir); };
  if (!dataDir.empty()) {
    auto in = [&](const char* name) { return size(base::fs::Join(dataDir, name)); };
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
    u.ModelsBytes += size(v);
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
  GCReport rep{.DryRun = dryRun};

  // Every folder is opened before any walk, and a file is removed through the handle of
  // the folder it was found in, so neither the walk nor the removal leaves that folder.
  struct folder {
    std::string path;
    bool ours = false;  // the data folder holds it
    std::optional<base::fs::Root> dir{};
  };
  const std::optional<base::fs::Root> data = openDataFolder(dataDir);
  std::set<std::string> linksNoted;
  auto open = [&](const std::string& path, bool ours) {
    folder f{.path = path, .ours = ours};
    bool linked = false;
    f.dir = openWalk(data, dataDir, path, linked);
    if (linked && linksNoted.insert(cleanPath(path)).second) rep.SkippedLinks.push_back(path);
    return f;
  };
  std::vector<folder> own;  // the data folder's "models", "pulled", "tmp" and "logs"
  if (!dataDir.empty()) {
    for (const char* n : {"models", "pulled", "tmp", "logs"}) own.push_back(open(base::fs::Join(dataDir, n), true));
  }
  std::vector<folder> vaultFolders;
  for (const std::string& v : vaults) vaultFolders.push_back(open(v, !dataDir.empty() && pathWithin(dataDir, v)));
  std::vector<const folder*> stale, cold;
  if (!own.empty()) {
    stale = {&own[0], &own[1], &own[2]};
    cold = {&own[0], &own[1]};
  }
  for (const folder& v : vaultFolders) {
    stale.push_back(&v);
    cold.push_back(&v);
  }
  const folder* logs = own.empty() ? nullptr : &own[3];

  // A dry run counts what it would free; a real run only what it did free, so a file that
  // would not go never makes the disk look emptier than it is.
  auto act = [&](const fileSeen& f, const char* category, const char* reason) {
    GCAction a{.Path = f.path, .Category = category, .SizeBytes = f.size, .Reason = reason};
    if (!dryRun) a.Deleted = remover ? remover(f.path) : f.root->Remove(f.rel).has_value();
    if (dryRun || a.Deleted) rep.ReclaimedBytes += f.size;
    rep.Actions.push_back(std::move(a));
    return dryRun || rep.Actions.back().Deleted;
  };

  // Stale partial and temporary files.
  const base::Time staleBefore = now - base::Duration::Hours(24);
  std::set<std::string> handled;
  for (const folder* root : stale) {
    if (!root->dir) continue;
    walkFiles(*root->dir, root->path, [&](const fileSeen& f) {
      const std::string key = cleanPath(f.path);
      if (handled.count(key)) return;
      const std::string name = lowerASCII(stdfs::path(f.path).filename().string());
      if (!(root->ours ? staleName(name) : clientLeftover(name))) return;
      if (f.mtime > staleBefore) return;
      handled.insert(key);
      act(f, "stale_part", kStaleReason);
    });
  }

  // Old logs.
  if (logs && logs->dir) {
    const base::Time logBefore = now - base::Duration::Hours(24 * 7);
    walkFiles(*logs->dir, logs->path, [&](const fileSeen& f) {
      if (f.mtime <= logBefore) act(f, "old_log", kLogReason);
    });
  }

  // Cold models, under a cap only.
  if (cfg.MaxTotalDiskGiB > 0) {
    const int64_t cap = int64_t(cfg.MaxTotalDiskGiB * double(kGiB));
    const base::Time coldBefore = now - base::Duration::Hours(24 * int64_t(cfg.ColdModelDays));
    std::set<std::string> seen;
    std::vector<fileSeen> cands;
    int64_t total = 0;
    for (const folder* root : cold) {
      if (!root->dir) continue;
      walkFiles(*root->dir, root->path, [&](const fileSeen& f) {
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
