// A Store in a local folder, for the client's own hive ("hive/store" in the data folder)
// and for tests. Layout under the root:
//
//   blobs/<first two digits of the ID>/<ID>   the blob's bytes
//   heads/<name>                               the head as JSON: "version", "data" when not empty
//   heads/<name>.lock                          exists only while a compare-and-swap runs
//   .tmp-*                                     an atomic write in progress
//
// Readers take no lock: every file is replaced by an atomic rename, and two writers of one
// blob write the same bytes. Compare-and-swaps through one FileStore are serialised by its
// mutex; across processes by the head's lock file (head_lock.h).
//
//   auto store = agent::NewFileStore(dataDir + "/hive/store");
//   if (!store) return store.error();
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "agent/store/store.h"

namespace agent {

class FileStore : public Store, public BlobDeleter {
 public:
  explicit FileStore(std::string dir) : dir_(std::move(dir)) {}

  base::Result<uint64_t> CASHead(const base::Context& ctx, std::string_view name, uint64_t prev,
                                 std::string_view data) override;
  base::Result<std::string> GetBlob(const base::Context& ctx, std::string_view id) override;
  base::Result<Head> GetHead(const base::Context& ctx, std::string_view name) override;
  base::Result<bool> HasBlob(const base::Context& ctx, std::string_view id) override;
  base::Result<std::string> PutBlob(const base::Context& ctx, std::string_view data) override;
  base::Result<void> DeleteBlob(const base::Context& ctx, std::string_view id) override;

  const std::string& dir() const { return dir_; }

 private:
  std::string blobPath(std::string_view id) const;
  std::string headPath(std::string_view name) const;
  base::Result<Head> readHead(std::string_view name) const;

  const std::string dir_;
  std::mutex mu_;  // one compare-and-swap at a time, whatever the head
};

// Creates "blobs" and "heads" under `dir` (with any missing parents, mode 0700).
base::Result<std::shared_ptr<FileStore>> NewFileStore(const std::string& dir);

// Replaces `path` so that readers see the old or the whole new content; the temporary file
// is ".tmp-" and random characters, in the same folder, owner-only.
base::Result<void> writeAtomic(const std::string& path, std::string_view data);

}  // namespace agent
