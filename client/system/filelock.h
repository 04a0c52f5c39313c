// Lock files that keep two installs or downloads of the same thing from running at once,
// between tasks of this process and between processes.
//
//   auto lock = client::lockFile(ctx, dir + ".lock", [&] { status("另一个安装正在进行…"); });
//   if (!lock) return lock.error();
//   ... install ...
//   (*lock)->Unlock();
//
// The file holds the holder's process id and line end (0600). While it is held a refresh
// task touches it every 10 seconds, so it never looks stale to others; a file untouched for
// more than 60 seconds was left by a process that died and is taken over.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace client {

inline constexpr base::Duration kLockStaleAfter = base::kSecond * 60;
inline constexpr base::Duration kLockRefreshEvery = base::kSecond * 10;
inline constexpr base::Duration kLockRetryEvery = base::kMillisecond * 300;

class FileLock {
 public:
  explicit FileLock(std::string path);
  ~FileLock();  // unlocks when Unlock was not called
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  const std::string& path() const { return path_; }
  // Stops the refresh task, then removes the lock file (errors ignored). Later calls do
  // nothing.
  void Unlock();

 private:
  void refresh();

  const std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread refresher_;
};

// Takes the lock at `path`, waiting while another live holder has it. `waiting` (may be
// empty) is called once, the first time the lock is found held. Ends with the context's
// error when `ctx` ends first; any error creating the file other than its existing is
// returned at once.
base::Result<std::unique_ptr<FileLock>> lockFile(const base::Context& ctx, const std::string& path,
                                                 const std::function<void()>& waiting);

}  // namespace client
