// Workspace snapshots: the whole working folder of a task stored in the task's blob store,
// sealed with its keyring, as a manifest of every folder, link and regular file whose files
// are sealed chunks of 4 MiB. The snapshot ID is the blob ID of the sealed manifest.
// Sealing is deterministic for one keyring, so an unchanged chunk is always the same blob
// and is stored once; a Disk also remembers the files of its last snapshot or restore and
// does not read again a file whose size and modification time are unchanged, and when the
// whole walk finds what its last snapshot recorded it answers that snapshot's ID without
// encoding the manifest again.
//
//   auto disk = agent::NewDisk(store, keys, workspace);
//   auto id = (*disk)->Snapshot(ctx);          // after each tool call
//   ... on another machine, later ...
//   if (auto r = (*disk)->Restore(ctx, *id); !r) return r.error().wrap("restoring the disk");
//
// Every file access goes through a handle confined to the workspace (base/fs_root.h): a
// link the agent planted, or a path in a forged manifest, cannot reach outside it. A Disk
// serves one task at a time and has no lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/store/keyring.h"
#include "agent/store/store.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fs_root.h"
#include "base/json.h"
#include "base/time.h"

namespace agent {

inline constexpr size_t kChunkSize = 4 << 20;

// One entry of a manifest: a folder (Dir), a link (Link set) or a regular file.
struct fileRec {
  std::string Path{};  // slash path below the workspace, never empty
  uint32_t Mode = 0;  // permission bits (0777)
  int64_t Size = 0;  // "size", left out when 0
  base::Time MTime{};  // "mtime", a regular file's, left out when zero
  std::vector<std::string> Chunks{};  // "chunks", left out when empty
  std::string Link{};  // "link", the target as read, left out when empty
  bool Dir = false;  // "dir", left out when false

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const fileRec&, const fileRec&) = default;
};

// {"files":[fileRec...]}, the entries sorted by the bytes of their paths.
struct manifest {
  std::vector<fileRec> files;

  std::string Encode() const;
  void ReadJSON(const base::json::Reader& r);
};

// Reads a manifest's JSON; paths are not checked here (Restore checks them).
base::Result<manifest> decodeManifest(std::string_view json);

class Disk {
 public:
  Disk(std::shared_ptr<Store> store, std::shared_ptr<const Keyring> keys, std::string dir)
      : store_(std::move(store)), keys_(std::move(keys)), dir_(std::move(dir)) {}

  // Stores the workspace and returns its snapshot ID.
  base::Result<std::string> Snapshot(const base::Context& ctx);
  // Empties the workspace and rebuilds it from the snapshot. A failure part way leaves it
  // emptied and partly rebuilt.
  base::Result<void> Restore(const base::Context& ctx, std::string_view id);
  // The bytes the snapshot's regular files hold together, by its manifest; 0 for the empty
  // ID of a task that has none, without asking the store. Writes nothing.
  base::Result<int64_t> SnapshotSize(const base::Context& ctx, std::string_view id);

  const std::string& dir() const { return dir_; }

 private:
  base::Result<std::string> put(const base::Context& ctx, const std::string& sealed);
  base::Result<std::vector<std::string>> storeFile(const base::Context& ctx, const base::fs::Root& folder,
                                                   std::string_view name);
  base::Result<void> restoreFile(const base::Context& ctx, const base::fs::Root& root, const fileRec& rec);
  base::Result<void> clear();
  base::Result<void> walk(const base::Context& ctx, const base::fs::Root& folder, const std::string& prefix,
                          std::vector<fileRec>& out);
  base::Result<manifest> readManifest(const base::Context& ctx, std::string_view id);

  std::shared_ptr<Store> store_;
  std::shared_ptr<const Keyring> keys_;
  std::string dir_;
  // Notes in same_ whether `rec` is what seen_ holds for its path.
  void noteSame(const fileRec& rec);

  std::unordered_map<std::string, fileRec> seen_;  // as of the last snapshot or restore
  std::string lastID_;  // the snapshot seen_ came from; empty after a restore
  bool same_ = false;   // every entry walked so far is as seen_ holds it
  std::unordered_set<std::string> known_;          // blob IDs known to be in the store
  std::string buf_;                                // one chunk being read
};

// Creates the folder with its parents (mode 0755) and a Disk with empty caches.
base::Result<std::unique_ptr<Disk>> NewDisk(std::shared_ptr<Store> store, std::shared_ptr<const Keyring> keys,
                                            std::string dir);

}  // namespace agent
