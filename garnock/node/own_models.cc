/*
 * Loads the owner's list of local model files, checking the entries against the file system, and
 * later rewrites an assignment to use one of those files. Loading stops at the first bad entry, so
 * the caller gets the whole set or an error, not a part. The map from bare file name to absolute
 * path built here is what localizeOwn searches, so two entries may not end in the same file name.
 */
#include "garnock/node/own_models.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <set>

#include "base/errno_text.h"
#include "base/fs.h"
#include "base/json.h"

namespace garnock {
namespace {

constexpr size_t kMaxOwnModels = 32;

// One entry of the owner's file.
struct ownModelsFile {
  std::string Name;
  std::string Path;
  std::string SHA256;
  int64_t Ctx = 0;
  bool Shared = false;
  double Discount = 0;

  void ReadJSON(const base::json::Reader& r) {
    r.get("name", Name);
    r.get("path", Path);
    r.get("sha256", SHA256);
    r.get("ctx", Ctx);
    r.get("shared", Shared);
    r.get("discount", Discount);
  }
};

std::string lastElement(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

base::Result<ownModelSet> loadOwnModels(const std::string& path) {
  if (path.empty()) return ownModelSet{};
  auto text = base::fs::ReadFile(path);
  if (!text) return text.error();
  std::vector<ownModelsFile> entries;
  if (auto ok = base::json::Decode(*text, entries); !ok) return ok.error().wrap(path);
  // Counted before any stat, so an overlong list fails without touching the model files.
  if (entries.size() > kMaxOwnModels) return base::Errorf("{}: at most {} models", path, kMaxOwnModels);

  ownModelSet out;
  std::set<std::string> names;
  for (const ownModelsFile& e : entries) {
    if (e.Path.empty() || e.Path[0] != '/') return base::Errorf("model {}: path must be absolute", e.Name);
    struct stat st {};
    // Follows a symbolic link: what counts is the file the engine will open.
    if (::stat(e.Path.c_str(), &st) != 0) {
      // Saved at once, since building the message could change errno.
      const int errnum = errno;
      return base::Errorf("model {}: stat {}: {}", e.Name, e.Path, base::ErrnoText(errnum));
    }
    if (!S_ISREG(st.st_mode)) return base::Errorf("model {}: not a regular file", e.Name);
    // Lowered first because check() wants lowercase digits; unsigned char keeps tolower within its
    // defined range.
    std::string hash = e.SHA256;
    std::transform(hash.begin(), hash.end(), hash.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    OwnModel m{.Name = e.Name,
               .File = lastElement(e.Path),
               .SHA256 = hash,
               .Size = int64_t(st.st_size),
               .Ctx = e.Ctx,
               .Shared = e.Shared,
               .Discount = e.Discount};
    if (auto ok = m.check(); !ok) return ok.error();
    if (!names.insert(m.Name).second) return base::Errorf("model {} listed twice", m.Name);
    if (out.files.contains(m.File)) return base::Errorf("two models share the file name {}", m.File);
    // Must come before the move below, which may leave m.File empty.
    out.files[m.File] = e.Path;
    out.list.push_back(std::move(m));
  }
  return out;
}

base::Result<void> localizeOwn(Assignment& a, const std::map<std::string, std::string>& files) {
  if (!a.Own) return base::Ok();
  // Folders in the assigned name are dropped: "a\b/m.gguf" becomes "a/b/m.gguf" and is looked up
  // as "m.gguf". Working on a copy leaves the assignment untouched if the lookup fails.
  std::string file = a.File;
  std::replace(file.begin(), file.end(), '\\', '/');
  auto found = files.find(lastElement(file));
  if (found == files.end()) return base::Error("assigned an own model this node did not report: " + a.Model);
  a.File = found->second;
  a.URL.clear();
  a.Mirrors.clear();
  return base::Ok();
}

}  // namespace garnock
