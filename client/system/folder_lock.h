// One client per data folder. A client holds its data folder for its whole life with an
// exclusive lock on "client.lock" there, which also records its process id and, once it
// listens, its page address. A second start on the folder finds the holder there and hands
// over to it; a command of the folder finds the client it must call there.
//
//   auto taken = client::HoldFolder(data);   // first, before anything is written in `data`
//   if (taken && *taken) (*taken)->Record("http://127.0.0.1:18650/");   // once listening
//   if (taken && !*taken) auto holder = client::FolderHolderOf(data);  // another client's
//
// The kernel drops the lock when the holder ends, however it ends, so a record left by a
// client that died names no one: only a held lock makes the record count. Whoever only
// looks takes the lock shared for a moment, which never blocks the holder; a start that
// meets such a look tries again instead of taking it for a holder.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace client {

inline constexpr std::string_view kFolderLockFile = "client.lock";

// The client that holds a data folder, as its record says.
struct FolderHolder {
  pid_t pid = 0;
  std::string page;  // "http://127.0.0.1:18650/"; empty until it listens
};

class FolderLock {
 public:
  explicit FolderLock(int fd) : fd_(fd) {}
  ~FolderLock();  // releases the folder
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Records this process's id and, when not empty, the page address.
  base::Result<void> Record(const std::string& page);

 private:
  const int fd_;
};

// Makes the folder (0700) when it is missing and takes it for this process, recording the
// process id; null when a client already holds it, and then nothing in it is changed.
base::Result<std::unique_ptr<FolderLock>> HoldFolder(const std::string& data);

// The client that holds `data` now; none when no client does. Changes nothing there.
std::optional<FolderHolder> FolderHolderOf(const std::string& data);

}  // namespace client
