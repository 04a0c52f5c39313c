// Delete and Copy of LocalRunner: the two changes of "pulled.json" that only touch
// records (and, for an owned model, its files).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fs.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "client/engines/local_runner.h"
#include "client/models/pulled.h"

namespace client {
namespace {

// An entry without a projector has an empty MMProj, so without the empty check two such entries
// would seem to share a file.
bool uses(const pulledEntry& e, const std::string& path) {
  if (path.empty()) return false;
  return e.File == path || e.MMProj == path || std::find(e.Parts.begin(), e.Parts.end(), path) != e.Parts.end();
}

// A file already gone counts as removed, so a delete that stopped halfway can be run again.
base::Result<void> removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return base::Errorf("remove {}: {}", path, std::strerror(errno));
}

std::string parentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

}  // namespace

// The mutex and the file lock are held from load to save, so no change made under them in between
// is lost.
base::Result<void> LocalRunner::Delete(std::string_view rawName) {
  const std::string name = pulledName(rawName);
  std::lock_guard pulled(pulledMu);
  auto held = lockPulledFile(life_.first, Dir);
  if (!held) return held.error();
  auto entries = loadPulled(Dir);
  // Searched from the back: of two entries with one name, the later goes.
  auto it = std::find_if(entries.rbegin(), entries.rend(), [&](const pulledEntry& e) { return e.Name == name; });
  if (it == entries.rend()) return errNotPulled;
  const pulledEntry gone = *it;
  // base() points one past the reverse iterator's element: for index 2, it.base() is 3 and
  // next(it).base() is 2. The entry was copied first because erasing invalidates it.
  entries.erase(std::next(it).base());
  unload(gone.Name);  // no engine may hold the files open

  if (gone.Owned) {
    auto heir = std::find_if(entries.begin(), entries.end(), [&](const pulledEntry& e) { return uses(e, gone.File); });
    if (heir != entries.end()) {
      // The weights stay for the first remaining entry that uses them, and deleting that one later
      // removes them.
      heir->Owned = true;
    } else {
      if (auto r = removeFile(gone.File); !r) return r.error();
      for (const auto& part : gone.Parts) {
        if (auto r = removeFile(part); !r) return r.error();
      }
    }
  }
  // The projector goes with its last user, whether or not that entry owned the weights, and only
  // when it lies directly in local-models. A failed removal does not stop the delete.
  if (!gone.MMProj.empty() && parentOf(gone.MMProj) == base::fs::Join(Dir, "local-models") &&
      std::none_of(entries.begin(), entries.end(), [&](const pulledEntry& e) { return uses(e, gone.MMProj); })) {
    (void)removeFile(gone.MMProj);
  }
  if (auto r = savePulled(Dir, entries); !r) return r.error();
  rescan();
  return {};
}

base::Result<void> LocalRunner::Copy(std::string_view rawSource, std::string_view rawNew) {
  auto source = Lookup(base::TrimSpace(rawSource));
  if (!source) return base::Errorf("本机没有模型 {}", base::Quote(rawSource));
  const std::string name = pulledName(rawNew);
  if (!recordableName(name)) {
    return base::Errorf("新名字 {} 不行：用字母、数字和 . _ : / -，不超过 128 个字符", base::Quote(rawNew));
  }
  const base::Error taken = base::Errorf("本机已经有叫 {} 的模型", name);
  if (Lookup(name)) return taken;

  pulledEntry e{.Name = name,
                .File = source->File,
                .MMProj = source->MMProj,
                .SHA256 = source->SHA256,
                .Size = source->Size,
                .From = "copy of " + source->Name,
                .Owned = false,
                .At = Clock->Now()};
  {
    std::lock_guard pulled(pulledMu);
    auto held = lockPulledFile(life_.first, Dir);
    if (!held) return held.error();
    auto entries = loadPulled(Dir);
    // Checked again here: another copy or import of this name may have been saved since.
    if (std::any_of(entries.begin(), entries.end(), [&](const pulledEntry& x) { return x.Name == name; })) return taken;
    // Parts come from recorded entries of the same file; a source without such an entry leaves
    // them empty.
    for (const auto& x : entries) {
      if (x.File == source->File) e.Parts = x.Parts;
    }
    entries.push_back(std::move(e));
    if (auto r = savePulled(Dir, entries); !r) return r.error();
  }
  rescan();
  return {};
}

}  // namespace client
