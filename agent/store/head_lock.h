// The lock file that serialises the writers of one head across processes sharing a store
// folder: "heads/<name>.lock", which exists only while a compare-and-swap runs.
//
// The writer that creates the file also holds an flock on it for as long as it exists, so a
// lock file whose writer is alive is never taken from it, however long the writer pauses.
// A lock file more than 10 seconds old that nobody holds an flock on was left by a writer
// that died: it is deleted and taken anew at once. Otherwise the taker waits in 5 ms steps
// until the file goes or its context ends.
//
//   auto lock = HeadLock::Take(ctx, dir + "/heads/agent.journal.lock");
//   if (!lock) return lock.error();   // the context's error
//   ... read, compare, write ...
//   // the lock file goes when `lock` does
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace agent {

class HeadLock {
 public:
  // Blocks until the lock is this caller's, or fails with the context's error.
  static base::Result<HeadLock> Take(const base::Context& ctx, const std::string& path);

  HeadLock(HeadLock&& o) noexcept;
  HeadLock& operator=(HeadLock&& o) noexcept;
  HeadLock(const HeadLock&) = delete;
  HeadLock& operator=(const HeadLock&) = delete;
  ~HeadLock();  // deletes the lock file, then lets go of its flock

 private:
  HeadLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  void release();
  std::string path_;
  int fd_ = -1;
};

}  // namespace agent
