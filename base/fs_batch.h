// Many new files made durable together, for stores that write a set of files and then a
// record naming them (a snapshot's chunks, then its log entry).
//
// WriteAtomic syncs each file and its folder on its own; on a journaling file system every
// one of those syncs waits for a journal commit, and on a busy disk a commit can take a
// second or more. A FileBatch writes each file to a temporary name beside its path at Add,
// then Commit syncs them all, renames each into place and syncs each folder once, so the
// journal commits a few times for the whole set. A path shows up only once its bytes are on
// disk, and Commit returns only once every one is in place durably: the record naming the
// files is written after Commit.
//
//   base::fs::FileBatch batch(".tmp-");
//   for (const auto& [path, bytes] : chunks) {
//     if (auto ok = batch.Add(path, bytes); !ok) return ok.error();
//   }
//   if (auto ok = batch.Commit(); !ok) return ok.error();
//   return base::fs::WriteAtomic(indexPath, index);   // names the chunks
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::fs {

// One owner at a time: a batch is not safe for concurrent use.
class FileBatch {
 public:
  // `temp_prefix` names the temporary files as in WriteAtomic (empty: "." + the file's name
  // + ".tmp-"); every file ends with `mode` as the file creation mask leaves it.
  explicit FileBatch(std::string temp_prefix = {}, mode_t mode = 0600);
  // Removes the temporary files of a batch that was not committed.
  ~FileBatch();
  FileBatch(const FileBatch&) = delete;
  FileBatch& operator=(const FileBatch&) = delete;

  // Writes `data` for `path` under a temporary name; missing folders on the way are created
  // (and made durable by Commit). A path already in the batch keeps its first bytes.
  Result<void> Add(const std::string& path, std::string_view data);
  // Whether `path` was added and not yet committed.
  bool Holds(const std::string& path) const { return targets_.contains(path); }
  size_t size() const { return files_.size(); }

  // Syncs every file, renames each into place and syncs the folders. On a failure the
  // files not yet renamed are removed; those already in place stay, each one whole. The
  // batch is empty afterwards either way.
  Result<void> Commit();

 private:
  struct pending {
    std::string temp;
    std::string path;
  };
  void discard(size_t from);

  std::string prefix_;
  mode_t mode_;
  std::vector<pending> files_;
  std::set<std::string> targets_;
  std::set<std::string> folders_;  // to sync at Commit
};

}  // namespace base::fs
