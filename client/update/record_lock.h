// The advisory lock that every read-modify-write of an update state record holds: flock
// on "<record>.lock" beside it. The core and the desktop program both take it, so two
// writers never lose each other's changes.
//
//   auto lock = client::RecordLock::Take(path);
//   if (!lock) return lock.error();
//   ... read, change and replace the record ...
#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace client {

class RecordLock {
 public:
  // Creates the record's folder (0700) and waits for the lock.
  static base::Result<RecordLock> Take(const std::string& path);
  RecordLock(RecordLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  RecordLock& operator=(RecordLock&&) = delete;
  ~RecordLock();

 private:
  explicit RecordLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace client
