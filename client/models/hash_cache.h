// SHA-256 digests of local model files, computed in the background and kept in
// "local-hashes.json" across restarts, so no request ever waits for a hash.
//
//   hashCache hashes(dataDir, lifeCtx);
//   hashes.fill(models);   // known digests filled in at once; the rest hashed later
//
// A digest is kept under the file's path, size and modification time, so a replaced or
// touched file is hashed again; old keys stay in the file. At most one background task
// runs at a time; a `fill` while it runs starts nothing, and the next `fill` after it
// queues what is still missing. The task takes only the cache's own mutex, never the
// runner's; ending `ctx` stops it between reads, and the destructor waits for it.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/models/local_model.h"

namespace client {

class hashCache {
 public:
  hashCache(std::string dir, base::Context ctx);
  ~hashCache();
  hashCache(const hashCache&) = delete;
  hashCache& operator=(const hashCache&) = delete;

  // Sets the known digests of `models` and starts hashing the others.
  void fill(std::vector<LocalModel>& models);

  // Tasks started so far.
  int tasks();
  // For tests: called on the task before each file is hashed.
  std::function<void(const std::string&)> beforeHash;

 private:
  void load();
  void work(std::vector<std::string> paths);

  const std::string dir_;
  const base::Context ctx_;
  std::mutex mu_;
  std::optional<std::map<std::string, std::string>> m_;  // guarded by mu_
  bool busy_ = false;                                     // guarded by mu_
  int tasks_ = 0;                                         // guarded by mu_
  std::thread task_;                                      // started and joined under mu_ or in the destructor
};

// "<path>|<size>|<modification time in ns>".
std::string hashKey(const std::string& path, const struct stat& st);

// The lower-case hex SHA-256 of the file's whole content.
base::Result<std::string> fileSHA256(const std::string& path);
// As above, ending with the context's error when it ends first.
base::Result<std::string> fileSHA256(const base::Context& ctx, const std::string& path);

}  // namespace client
