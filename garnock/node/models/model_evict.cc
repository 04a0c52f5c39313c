// The model folder's budget: usage markers in ".tembra-used" record when each model was
// last used, and models idle for the window make room for a download, oldest first.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/fs.h"
#include "base/log.h"
#include "garnock/node/models/model_fetcher.h"

namespace garnock {
namespace {

constexpr base::Duration kIdle = base::kMinute * 30;
constexpr base::Duration kRefresh = base::kSecond * 60;
// The leading dot keeps this folder out of eviction: topName returns "" for any name that starts
// with one.
constexpr const char* kMarkers = ".tembra-used";
constexpr double kGiB = double(int64_t(1) << 30);

void logEvicted(const std::string& name, int64_t freed, const std::string& model) {
  base::log::Info("removed an idle model to make room",
                  {{"removed", name}, {"gib", fmt::format("{:.1f}", double(freed) / kGiB)}, {"for", model}});
}

// Removes a file or a folder with its contents; a symbolic link is removed, never followed.
// The bytes freed, or nothing when the removal failed.
std::optional<int64_t> removeMeasured(const std::string& path) {
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // present and can be removed.
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return std::nullopt;
  // Measured before the removal, since afterwards nothing is left to measure. A link counts as 0
  // bytes.
  const int64_t size = sizeOf(path);
  std::filesystem::remove_all(path, ec);
  if (ec) return std::nullopt;
  return size;
}

}  // namespace

// Maps a path to the entry directly under `dir` that holds it, without a trailing ".part", so a
// partial file, its final file and its marker share one name: dir/folder/a/b.bin gives "folder",
// dir/m.gguf.part gives "m.gguf". The result is "" for `dir` itself, for paths outside it and for
// hidden names. It works on the text alone, so the file need not exist.
std::string modelFetcher::topName(const std::string& path) const {
  namespace fs = std::filesystem;
  if (dir.empty() || path.empty()) return "";
  fs::path p(path), d(dir);
  if (p.is_absolute() != d.is_absolute()) return "";
  fs::path rel = p.lexically_normal().lexically_relative(d.lexically_normal());
  std::string r = rel.generic_string();
  if (r.empty() || r == "." || r.starts_with("..") || rel.is_absolute()) return "";
  std::replace(r.begin(), r.end(), '\\', '/');
  r = r.substr(0, r.find('/'));
  if (r.size() >= 5 && r.ends_with(".part")) r.resize(r.size() - 5);
  if (r.empty() || r[0] == '.') return "";
  return r;
}

// Records a use by setting the marker's modification time. Takes `mu` itself, so the caller must
// not hold it.
void modelFetcher::mark(const std::string& path, bool force) {
  const std::string name = topName(path);
  if (name.empty()) return;
  const base::Time t = clock();
  {
    std::lock_guard lock(mu);
    auto it = touched.find(name);
    // Ensure and touchAssignment may call this on every pass; the check limits unforced writes to
    // one a minute per name.
    if (!force && it != touched.end() && t - it->second < kRefresh) return;
    touched[name] = t;
  }
  const std::string folder = base::fs::Join(dir, kMarkers);
  const std::string marker = base::fs::Join(folder, name);
  if (!base::fs::Exists(marker)) {
    // A file that never had a forced mark stays without a marker, and makeRoom, which finds its
    // candidates through the markers, leaves it alone.
    if (!force) return;
    if (!base::fs::MkdirAll(folder, 0755)) return;
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    ::close(fd);
  }
  // The time comes from the fetcher's own clock and not from the file system, because makeRoom
  // compares it with a cutoff from that same clock.
  const int64_t ns = (t - base::Time::Unix(0)).nanoseconds();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  (void)::utimensat(AT_FDCWD, marker.c_str(), times, 0);
}

void modelFetcher::touchAssignment(const Assignment& a) {
  mark(a.File, false);
  for (const auto& aux : a.Aux) mark(aux.File, false);
}

std::vector<std::string> modelFetcher::runningNames() {
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  for (const auto& [path, job] : jobs) {
    // A finished job stays in `jobs` until Ensure collects it, so presence in the map does not
    // mean that it runs.
    if (!job->done) out.push_back(topName(path));
  }
  return out;
}

base::Error modelFetcher::noRoom(const std::string& model, int64_t need) const {
  return base::Errorf(
      "model {} ({:.1f} GiB) does not fit in this node's {:.1f} GiB model budget, even after removing the models not "
      "used in the last {}",
      model, double(need) / kGiB, double(budget) / kGiB, kIdle.String());
}

// Works in two passes: it first adds up what all idle models could free and gives up with nothing
// removed if that is too little, then removes the oldest until `need` fits. Must be called without
// `mu`, which runningNames takes.
base::Result<void> modelFetcher::makeRoom(const std::string& model, const std::string& path, int64_t need) {
  namespace fs = std::filesystem;
  if (budget <= 0 || need <= 0) return base::Ok();
  int64_t used = usedBytes();
  if (used + need <= budget) return base::Ok();

  const std::string current = topName(path);
  // A model whose download still runs is never a candidate, however old its marker: its
  // open file would survive the removal and free nothing, and the job would fail.
  const std::vector<std::string> running = runningNames();
  const base::Time cutoff = clock() - kIdle;
  struct candidate {
    std::string name;
    base::Time at;
  };
  std::vector<candidate> candidates;
  std::error_code ec;
  // Without a marker folder `ec` is set at once, and the list stays empty.
  for (fs::directory_iterator it(base::fs::Join(dir, kMarkers), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    if (it->is_directory(e)) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0) continue;
    const std::string name = it->path().filename().string();
    // Skips the model being fetched, whose partial file may be resumed, and markers that topName
    // would not give back unchanged, such as "x.part" or a hidden name.
    if (name == current || topName(base::fs::Join(dir, name)) != name) continue;
    if (std::find(running.begin(), running.end(), name) != running.end()) continue;
    const base::Time at = base::Time::Unix(st.st_mtim.tv_sec) + base::Duration::Nanoseconds(st.st_mtim.tv_nsec);
    if (at > cutoff) continue;
    candidates.push_back({name, at});
  }
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.at < b.at; });

  int64_t reclaimable = 0;
  for (const auto& c : candidates) {
    // Both forms count, since a model may have a finished file, a partial one or both; a missing
    // one adds 0.
    reclaimable += sizeOf(base::fs::Join(dir, c.name)) + sizeOf(base::fs::Join(dir, c.name + ".part"));
  }
  if (used + need - reclaimable > budget) return noRoom(model, need);

  for (const auto& c : candidates) {
    if (used + need <= budget) break;
    int64_t freed = 0;
    for (const std::string& p : {base::fs::Join(dir, c.name), base::fs::Join(dir, c.name + ".part")}) {
      if (auto n = removeMeasured(p)) freed += *n;
    }
    (void)base::fs::Remove(base::fs::Join(base::fs::Join(dir, kMarkers), c.name));
    logEvicted(c.name, freed, model);
    used -= freed;
  }
  // Checked again because a removal that failed added nothing to `freed`.
  if (used + need <= budget) return base::Ok();
  return noRoom(model, need);
}

}  // namespace garnock
