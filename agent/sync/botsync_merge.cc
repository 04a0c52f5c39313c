#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "agent/cell/paths.h"
#include "agent/sync/botsync.h"
#include "agent/sync/botsync_internal.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/errno_text.h"
#include "base/fs.h"
#include "base/strconv.h"

namespace agent {
namespace {

using botsync_internal::hashWorkspace;

base::Error errnoError(std::string_view op, std::string_view rel, int errnum) {
  return base::Errorf("{} {}: {}", op, rel, base::ErrnoText(errnum));
}

// Writes the clean path `rel` inside `root` through a temporary file in its folder that is
// renamed over it once `fill` succeeded: a failure leaves the old file whole, and a link at
// the path is replaced rather than written through. A new file gets 0600, an existing
// regular file keeps its mode.
base::Result<void> replaceFile(const base::fs::Root& root, std::string_view rel,
                               const std::function<base::Result<void>(base::fs::File&)>& fill) {
  const size_t slash = rel.rfind('/');
  const std::string parent(slash == std::string_view::npos ? "." : rel.substr(0, slash));
  const std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  auto dir = root.OpenFile(parent, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir) return dir.error();

  mode_t mode = 0600;
  struct stat st;
  if (::fstatat(dir->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
  }
  const std::string tmp = ".tmp-" + base::HexEncode(base::crypto::RandomBytes(8));
  int fd = ::openat(dir->fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError("create", rel, errno);
  base::fs::File f(fd);
  auto written = [&]() -> base::Result<void> {
    BASE_RETURN_IF_ERROR(fill(f));
    if (mode != 0600) BASE_RETURN_IF_ERROR(f.Chmod(mode));
    if (::fsync(f.fd()) != 0) return errnoError("sync", rel, errno);
    if (::close(f.release()) != 0) return errnoError("close", rel, errno);
    if (::renameat(dir->fd(), tmp.c_str(), dir->fd(), name.c_str()) != 0) return errnoError("rename", rel, errno);
    return base::Ok();
  }();
  if (!written) (void)::unlinkat(dir->fd(), tmp.c_str(), 0);
  return written;
}

// The whole content of a regular file in the workspace, never through a link or a FIFO.
base::Result<std::string> readLocal(const base::fs::Root& root, std::string_view rel) {
  auto f = root.OpenFile(rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!f) return f.error();
  auto st = f->Stat();
  if (!st) return st.error();
  if (!S_ISREG(st->st_mode)) return base::Errorf("read {}: not a regular file", rel);
  std::string out(size_t(st->st_size), '\0');
  auto n = f->ReadFull(out.data(), out.size());
  if (!n) return n.error();
  out.resize(*n);
  return out;
}

// One side of a path differs from the other: present on one only, or with other content.
bool differ(const SyncFileRef* x, const SyncFileRef* y) {
  return (x == nullptr) != (y == nullptr) || (x && y && x->Hash != y->Hash);
}

base::Result<void> ensureParent(const base::fs::Root& root, std::string_view rel) {
  const size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return base::Ok();
  return mkdirAllRoot(root, rel.substr(0, slash));
}

// When this machine's newest snapshot and another machine's newest were both written from
// one parent before either machine saw the other's, replay carries only the one that sorts
// later: the maps the caller passed would revert this machine's edits, or bring nothing of
// the other's. The merge then runs from their common ancestor to the other's snapshot.
// `own` is this machine's newest snapshot: a file it already holds in the other's version
// was taken in by an earlier merge (whose snapshot names the replay head as its parent, not
// necessarily the other's), so a local edit made since then is not undone.
struct ForkMaps {
  SyncFileMap base, theirs, own;
};

base::Result<std::optional<ForkMaps>> forkMaps(const BotSyncStore& store, std::string_view machine) {
  auto sealed = store.ListSealedLog(0);
  if (!sealed) return sealed.error();
  std::unordered_map<std::string, SyncLogEntry> byHash;
  const SyncLogEntry* own = nullptr;
  const SyncLogEntry* other = nullptr;
  std::string ownHash, otherHash;
  for (const SealedLogEntry& s : *sealed) {
    auto e = store.Key->OpenEntry(s);
    if (!e) return base::Wrapf(e.error(), "log seq {}: {}", s.Seq, e.error().message());
    const SyncLogEntry& kept = byHash[s.CipherHash] = std::move(*e);
    if (kept.Kind != kSyncKindSnapshot) continue;
    if (kept.Machine == machine) {
      own = &kept;
      ownHash = s.CipherHash;
    } else {
      other = &kept;
      otherHash = s.CipherHash;
    }
  }
  if (!own || !other) return std::optional<ForkMaps>();

  // The entries reached from `hash` through ParentHash, itself included; a cycle or a
  // missing parent ends the chain.
  auto chain = [&](const std::string& hash) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (std::string h = hash; !h.empty() && seen.insert(h).second;) {
      auto it = byHash.find(h);
      if (it == byHash.end()) break;
      out.push_back(h);
      h = it->second.ParentHash;
    }
    return out;
  };
  const std::vector<std::string> ownChain = chain(ownHash);
  const std::vector<std::string> otherChain = chain(otherHash);
  const std::set<std::string> ownAncestors(ownChain.begin(), ownChain.end());
  const std::set<std::string> otherAncestors(otherChain.begin(), otherChain.end());
  if (ownAncestors.contains(otherHash) || otherAncestors.contains(ownHash)) return std::optional<ForkMaps>();

  ForkMaps maps;
  maps.theirs = other->Files;
  maps.own = own->Files;
  bool found = false;
  for (const std::string& h : otherChain) {
    if (!found && !ownAncestors.contains(h)) continue;
    found = true;
    // The files as of the ancestor are those of the nearest snapshot at or above it.
    const SyncLogEntry& e = byHash.at(h);
    if (e.Kind == kSyncKindSnapshot) {
      maps.base = e.Files;
      break;
    }
  }
  return std::optional<ForkMaps>(std::move(maps));
}

}  // namespace

std::string conflictCopyName(std::string_view path, std::string_view machine, std::string_view hash) {
  const size_t slash = path.rfind('/');
  const size_t lastStart = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  const size_t extAt = dot != std::string_view::npos && dot >= lastStart ? dot : path.size();
  std::string cleaned;
  while (!machine.empty()) {
    base::DecodedRune r = base::DecodeRune(machine);
    const char32_t c = r.rune;
    const bool keep = r.size == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                      c == '-' || c == '_');
    cleaned += keep ? char(c) : '-';
    machine.remove_prefix(size_t(r.size));
  }
  if (cleaned.empty()) cleaned = "local";
  return fmt::format("{}.conflict-{}-{}{}", path.substr(0, extAt), cleaned, shortHash(hash, 6), path.substr(extAt));
}

base::Result<void> BotSyncStore::MaterializeFile(const base::fs::Root& root, std::string_view rel,
                                                 const SyncFileRef& ref) const {
  auto clean = cleanRelPath(rel);
  if (!clean || clean->empty()) return base::Errorf("unsafe sync path {}", base::Quote(rel));
  const std::string& path = *clean;
  BASE_RETURN_IF_ERROR(ensureParent(root, path));
  return replaceFile(root, path, [&](base::fs::File& f) -> base::Result<void> {
    base::crypto::SHA256Stream sum;
    for (const SyncChunkRef& c : ref.Chunks) {
      auto plain = [&]() -> base::Result<std::string> {
        auto blob = GetChunk(c.CipherHash);
        if (!blob) return blob.error();
        return Key->OpenChunk(c, *blob);
      }();
      if (!plain) {
        return base::Wrapf(plain.error(), "{} chunk {}: {}", path, shortHash(c.CipherHash), plain.error().message());
      }
      BASE_RETURN_IF_ERROR(f.WriteAll(*plain));
      sum.Write(*plain);
    }
    if (!ref.Hash.empty() && base::HexEncode(sum.Sum()) != ref.Hash) {
      return base::Errorf("{} reconstructed file hash mismatch", path);
    }
    return base::Ok();
  });
}

base::Result<void> BotSyncStore::ApplyMergedSnapshot(const std::string& workspace, std::string_view machine,
                                                     const SyncFileMap& baseMap, const SyncFileMap& theirsMap,
                                                     std::vector<SyncConflict>& conflicts) const {
  BASE_RETURN_IF_ERROR(base::fs::MkdirAll(workspace, 0700));
  auto root = base::fs::Root::Open(workspace);
  if (!root) return root.error();

  auto fork = forkMaps(*this, machine);
  if (!fork) return fork.error();
  const SyncFileMap& baseFiles = *fork ? (*fork)->base : baseMap;
  const SyncFileMap& theirFiles = *fork ? (*fork)->theirs : theirsMap;
  const SyncFileMap* ownFiles = *fork ? &(*fork)->own : nullptr;

  const std::map<std::string, std::string> local = hashWorkspace(*root);
  std::set<std::string> paths;
  for (const auto& [p, _] : baseFiles) paths.insert(p);
  for (const auto& [p, _] : theirFiles) paths.insert(p);
  for (const auto& [p, _] : local) paths.insert(p);

  for (const std::string& path : paths) {
    auto bi = baseFiles.find(path);
    auto ti = theirFiles.find(path);
    auto li = local.find(path);
    const SyncFileRef* B = bi == baseFiles.end() ? nullptr : &bi->second;
    const SyncFileRef* T = ti == theirFiles.end() ? nullptr : &ti->second;
    const std::string* L = li == local.end() ? nullptr : &li->second;
    bool theirsChanged = differ(B, T);
    if (theirsChanged && ownFiles) {
      auto oi = ownFiles->find(path);
      theirsChanged = differ(oi == ownFiles->end() ? nullptr : &oi->second, T);
    }
    const bool oursChanged = (B == nullptr) != (L == nullptr) || (B && L && B->Hash != *L);
    if (!theirsChanged) continue;
    if (!oursChanged) {
      if (!T) {
        if (auto clean = cleanRelPath(path); clean && !clean->empty()) (void)root->Remove(*clean);
        continue;
      }
      BASE_RETURN_IF_ERROR(MaterializeFile(*root, path, *T));
      continue;
    }
    if (!T) continue;  // the local change outlives the other machine's deletion
    if (!L) {
      BASE_RETURN_IF_ERROR(MaterializeFile(*root, path, *T));
      continue;
    }
    if (*L == T->Hash) continue;

    const std::string copy = conflictCopyName(path, machine, *L);
    auto mine = readLocal(*root, path);
    if (!mine) return mine.error();
    BASE_RETURN_IF_ERROR(ensureParent(*root, copy));
    BASE_RETURN_IF_ERROR(replaceFile(*root, copy, [&](base::fs::File& f) { return f.WriteAll(*mine); }));
    BASE_RETURN_IF_ERROR(MaterializeFile(*root, path, *T));
    conflicts.push_back({.Path = path, .ConflictPath = copy, .Machine = std::string(machine)});
  }
  return base::Ok();
}

}  // namespace agent
