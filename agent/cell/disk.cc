/*
 * Saves a folder as sealed blobs in a store and rebuilds it from the id of one of them. Snapshot
 * walks the tree, stores file contents in chunks and then a manifest listing the entries; Restore
 * reads the manifest, empties the folder and fills it again. Both leave their records in seen_,
 * against which the next walk compares, so unchanged files are not read again. known_ holds the
 * ids of blobs the store is known to have, which spares repeated questions and uploads.
 */
#include "agent/cell/disk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent/cell/paths.h"
#include "base/fs.h"
#include "base/strconv.h"

namespace agent {
namespace {

base::Time mtimeOf(const struct stat& st) { return base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec); }

// Gives the folder `rel` and every folder below it mode 0755, so that what a task made
// read-only can be removed; failures are left to the removal to report.
void makeWritable(const base::fs::Root& root, const std::string& rel) {
  // Lstat does not follow links, so a link to a folder ends the recursion here and its target
  // keeps its mode.
  auto st = root.Lstat(rel);
  if (!st || !S_ISDIR(st->st_mode)) return;
  (void)root.Chmod(rel, 0755);
  // The mode had to change first: a folder without read permission could not be listed.
  auto names = root.List(rel);
  if (!names) return;
  for (const std::string& n : *names) makeWritable(root, rel + "/" + n);
}

}  // namespace

nlohmann::ordered_json fileRec::ToJSON() const {
  nlohmann::ordered_json o;
  o["path"] = Path;
  o["mode"] = Mode;
  if (Size != 0) o["size"] = Size;
  if (!MTime.IsZero()) o["mtime"] = MTime;
  if (!Chunks.empty()) o["chunks"] = Chunks;
  if (!Link.empty()) o["link"] = Link;
  if (Dir) o["dir"] = true;
  return o;
}

void fileRec::ReadJSON(const base::json::Reader& r) {
  r.get("path", Path);
  // Read in 64 bits so that a too large value is refused instead of cut: 4294967296 would
  // otherwise become mode 0.
  uint64_t mode = 0;
  if (r.get("mode", mode)) {
    if (mode > 0xffffffffu) r.member("mode").fail("out of range");
    Mode = uint32_t(mode);
  }
  r.get("size", Size);
  r.get("mtime", MTime);
  r.get("chunks", Chunks);
  r.get("link", Link);
  r.get("dir", Dir);
}

// Keeps the records in the order given; Snapshot sorts them beforehand so that the text does not
// depend on the order of the folder listing.
std::string manifest::Encode() const {
  nlohmann::ordered_json o;
  o["files"] = nlohmann::ordered_json::array();
  for (const fileRec& f : files) o["files"].push_back(f.ToJSON());
  return base::json::Canonical(o);
}

void manifest::ReadJSON(const base::json::Reader& r) { r.get("files", files); }

base::Result<manifest> decodeManifest(std::string_view json) {
  manifest m;
  if (auto r = base::json::Decode(json, m); !r) return r.error();
  return m;
}

// The folder is made here because Snapshot and clear open it and expect it to exist.
base::Result<std::unique_ptr<Disk>> NewDisk(std::shared_ptr<Store> store, std::shared_ptr<const Keyring> keys,
                                            std::string dir) {
  if (auto r = base::fs::MkdirAll(dir, 0755); !r) return r.error();
  return std::make_unique<Disk>(std::move(store), std::move(keys), std::move(dir));
}

// Stores a sealed blob unless the store has it, and returns its id. The id enters known_ only
// after the store has confirmed or taken the blob, so after a failure the next call asks again.
base::Result<std::string> Disk::put(const base::Context& ctx, const std::string& sealed) {
  std::string id = BlobID(sealed);
  if (!known_.contains(id)) {
    auto has = store_->HasBlob(ctx, id);
    if (!has) return has.error();
    if (!*has) {
      if (auto r = store_->PutBlob(ctx, sealed); !r) return r.error();
    }
    known_.insert(id);
  }
  return id;
}

base::Result<std::vector<std::string>> Disk::storeFile(const base::Context& ctx, const base::fs::Root& folder,
                                                       std::string_view name) {
  // O_NOFOLLOW makes the open fail if a link has taken the file's place since the walk looked at
  // it, instead of reading the link's target.
  auto f = folder.OpenFile(name, O_RDONLY | O_NOFOLLOW);
  if (!f) return f.error();
  auto st = f->Stat();
  if (!st) return st.error();
  // Swapped for something else between the walk's look and the open.
  if (!S_ISREG(st->st_mode)) return base::Error("not a regular file");
  std::vector<std::string> chunks;
  buf_.resize(kChunkSize);
  for (;;) {
    if (auto err = ctx.Err()) return *err;
    auto n = f->ReadFull(buf_.data(), kChunkSize);
    if (!n) return n.error();
    if (*n == 0) break;
    auto id = put(ctx, keys_->seal("chunk", std::string_view(buf_.data(), *n)));
    if (!id) return id.error();
    chunks.push_back(std::move(*id));
    // A read shorter than a chunk is taken as the end. A file of exactly two chunks gives two full
    // reads and then a zero read, which stops above without adding an empty chunk; an empty file
    // gets no chunks at all.
    if (*n < kChunkSize) break;
  }
  return chunks;
}

// Appends a folder's record before those of its contents. Names are used relative to the opened
// folder, while the records carry the path from the top, built up in `prefix`.
base::Result<void> Disk::walk(const base::Context& ctx, const base::fs::Root& folder, const std::string& prefix,
                              std::vector<fileRec>& out) {
  auto names = folder.List("");
  if (!names) return names.error();
  for (const std::string& name : *names) {
    if (auto err = ctx.Err()) return *err;
    std::string path = prefix.empty() ? name : prefix + "/" + name;
    auto st = folder.Lstat(name);
    if (!st) return st.error();
    uint32_t mode = st->st_mode & 0777;
    if (S_ISDIR(st->st_mode)) {
      out.push_back(fileRec{.Path = path, .Mode = mode, .Dir = true});
      noteSame(out.back());
      auto sub = folder.OpenRoot(name);
      if (!sub) return sub.error();
      BASE_RETURN_IF_ERROR(walk(ctx, *sub, path, out));
    } else if (S_ISLNK(st->st_mode)) {
      auto target = folder.Readlink(name);
      if (!target) return target.error();
      out.push_back(fileRec{.Path = path, .Mode = mode, .Link = std::move(*target)});
      noteSame(out.back());
    } else if (S_ISREG(st->st_mode)) {
      base::Time mtime = mtimeOf(*st);
      // Size and modification time decide whether the contents are read again; on a match the old
      // chunk ids are reused.
      auto old = seen_.find(path);
      if (old != seen_.end() && !old->second.Dir && old->second.Link.empty() && old->second.Size == st->st_size &&
          old->second.MTime == mtime) {
        fileRec rec = old->second;
        // A chmod leaves the modification time alone, so the mode is taken from the fresh look; a
        // changed mode needs a new manifest but no new chunks.
        rec.Mode = mode;
        if (mode != old->second.Mode) same_ = false;
        out.push_back(std::move(rec));
        continue;
      }
      same_ = false;
      auto chunks = storeFile(ctx, folder, name);
      if (!chunks) return chunks.error().wrap(path);
      out.push_back(fileRec{.Path = path, .Mode = mode, .Size = st->st_size, .MTime = mtime, .Chunks = std::move(*chunks)});
    }
    // Pipes, sockets and devices are not part of a workspace.
  }
  return base::Ok();
}

// Once an entry differs, same_ stays false for the rest of the walk. Folders and links are
// compared as whole records, mode and target included.
void Disk::noteSame(const fileRec& rec) {
  if (!same_) return;
  auto old = seen_.find(rec.Path);
  same_ = old != seen_.end() && old->second == rec;
}

base::Result<std::string> Disk::Snapshot(const base::Context& ctx) {
  auto root = base::fs::Root::Open(dir_);
  if (!root) return root.error();
  manifest m;
  // The walk can clear this only for entries it meets, and a deleted file is not met. The count is
  // therefore compared too: with three entries recorded and one deleted, the other two match, but
  // 2 is not 3.
  same_ = true;
  BASE_RETURN_IF_ERROR(walk(ctx, *root, "", m.files));
  // Every entry as the last snapshot recorded it, and no entry more or less: its manifest
  // would come out byte for byte the same, so it is neither encoded nor sealed again.
  if (same_ && !lastID_.empty() && m.files.size() == seen_.size()) return lastID_;
  // Byte order puts a folder before its contents, as "a" is a prefix of "a/b"; the reversed mode
  // pass in Restore relies on this.
  std::sort(m.files.begin(), m.files.end(), [](const fileRec& a, const fileRec& b) { return a.Path < b.Path; });
  auto id = put(ctx, keys_->seal("manifest", m.Encode()));
  if (!id) return id.error();
  // The records change only after the manifest is stored, so a failed snapshot leaves seen_ and
  // lastID_ describing the last good one.
  seen_.clear();
  for (fileRec& f : m.files) {
    std::string path = f.Path;
    seen_.emplace(std::move(path), std::move(f));
  }
  lastID_ = *id;
  return id;
}

base::Result<manifest> Disk::readManifest(const base::Context& ctx, std::string_view id) {
  auto sealed = store_->GetBlob(ctx, id);
  if (!sealed) return base::Wrapf(sealed.error(), "snapshot {}: {}", id, sealed.error().message());
  auto plain = keys_->open("manifest", *sealed);
  if (!plain) return plain.error();
  return decodeManifest(*plain);
}

base::Result<void> Disk::clear() {
  auto root = base::fs::Root::Open(dir_);
  if (!root) return root.error();
  auto names = root->List("");
  if (!names) return names.error();
  for (const std::string& n : *names) {
    // Removing an entry needs write permission on the folder that holds it, so read-only folders
    // are opened up first.
    makeWritable(*root, n);
    BASE_RETURN_IF_ERROR(root->RemoveAll(n));
  }
  return base::Ok();
}

base::Result<void> Disk::restoreFile(const base::Context& ctx, const base::fs::Root& root, const fileRec& rec) {
  auto f = root.Create(rec.Path, rec.Mode & 0777, false);
  if (!f) return f.error();
  BASE_RETURN_IF_ERROR(f->Chmod(rec.Mode & 0777));  // exactly, whatever the umask took
  for (const std::string& id : rec.Chunks) {
    auto sealed = store_->GetBlob(ctx, id);
    if (!sealed) return sealed.error();
    auto plain = keys_->open("chunk", *sealed);
    if (!plain) return plain.error();
    BASE_RETURN_IF_ERROR(f->WriteAll(*plain));
    // The blob was just read from the store, so a later snapshot with the same chunk need not ask
    // for it.
    known_.insert(id);
  }
  return base::Ok();
}

base::Result<void> Disk::Restore(const base::Context& ctx, std::string_view id) {
  // Read and decoded before anything is removed: an unknown id or an unreadable manifest leaves
  // the folder as it was. Chunks are fetched only after the clearing, so a failure there leaves it
  // partly filled.
  auto m = readManifest(ctx, id);
  if (!m) return m.error();
  BASE_RETURN_IF_ERROR(clear());
  auto root = base::fs::Root::Open(dir_);
  if (!root) return root.error();
  auto badPath = [](const fileRec& f) { return base::Error("snapshot holds a bad path " + base::Quote(f.Path)); };
  // Folders come first, with mode 0755, so that files can be created in them; a folder recorded as
  // 0555 would refuse its own files. The recorded modes follow in the last pass.
  for (const fileRec& f : m->files) {
    if (!f.Dir) continue;
    if (!safeRel(f.Path)) return badPath(f);
    BASE_RETURN_IF_ERROR(mkdirAllRoot(*root, f.Path, 0755));
  }
  for (const fileRec& f : m->files) {
    if (f.Dir) continue;
    if (auto err = ctx.Err()) return *err;
    if (!safeRel(f.Path)) return badPath(f);
    if (!f.Link.empty()) {
      BASE_RETURN_IF_ERROR(root->Symlink(f.Link, f.Path));
      continue;
    }
    if (auto r = restoreFile(ctx, *root, f); !r) return r.error().wrap(f.Path);
    // Set after the contents, since writing moves the modification time. With the recorded time
    // back in place, the next walk finds the file unchanged and reuses its chunks.
    if (auto r = root->SetTimes(f.Path, f.MTime, f.MTime); !r) return r.error().wrap(f.Path);
  }
  // Children before their parents, so a folder made unreadable does not hide its own
  // folders from the pass.
  for (auto it = m->files.rbegin(); it != m->files.rend(); ++it) {
    if (it->Dir && it->Path != ".") BASE_RETURN_IF_ERROR(root->Chmod(it->Path, it->Mode & 0777));
  }
  seen_.clear();
  for (fileRec& f : m->files) {
    std::string path = f.Path;
    seen_.emplace(std::move(path), std::move(f));
  }
  // The restored manifest may be encoded otherwise than this Disk would encode it, so the
  // next snapshot encodes its own.
  lastID_.clear();
  return base::Ok();
}

// Adds up the sizes recorded in the manifest without fetching a chunk. It measures the restored
// files, not the space in the store: two equal files of 10 bytes count as 20 even where they share
// a blob.
base::Result<int64_t> Disk::SnapshotSize(const base::Context& ctx, std::string_view id) {
  if (id.empty()) return int64_t(0);  // a task that never took a snapshot; the store is not asked
  auto m = readManifest(ctx, id);
  if (!m) return m.error();
  int64_t total = 0;
  for (const fileRec& f : m->files) {
    if (!f.Dir && f.Link.empty()) total += f.Size;
  }
  return total;
}

}  // namespace agent
