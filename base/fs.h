// Files written so that a crash or a failure never leaves half a file behind.
//
// Every settings and state file is written with WriteAtomic: the bytes go to a temporary
// file in the same folder, created with the final mode from its first byte (0600 unless the
// caller asks otherwise, and as the process's file creation mask leaves it, like every
// file the process makes), synced, then renamed over the old file, and the folder is synced.
// A reader sees the old file or the new one, never a mix. CreateExclusive does the same for a
// file that must not be replaced (a new key): it fails with ErrExist when the path exists.
//
//   if (auto r = base::fs::WriteAtomic(path, bytes); !r) return r.error().wrap("state");
//   auto key = base::fs::ReadFile("node.key");
//   if (!key && key.error().is(base::fs::ErrNotExist)) { ... create it ... }
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::fs {

inline const base::Error& ErrNotExist = base::Sentinel("file does not exist");
inline const base::Error& ErrExist = base::Sentinel("file already exists");

// The whole file; "open PATH: no such file or directory" (ErrNotExist) when it is missing.
Result<std::string> ReadFile(const std::string& path);

// Replaces (or creates) `path` with `data`; the file ends with `mode` as the file creation
// mask leaves it, never wider (a mask of 0 does not widen a secret). On failure the old
// file is untouched and no temporary file is left. The temporary file's name is
// `temp_prefix` followed by random hexadecimal digits, in the folder of `path`; an empty
// prefix means "." + the file's name + ".tmp-".
Result<void> WriteAtomic(const std::string& path, std::string_view data, mode_t mode = 0600,
                         std::string_view temp_prefix = {});

// Creates `path` with `data` and `mode` as the mask leaves it, or fails with ErrExist when
// the path exists (of many racing callers exactly one wins). The path never holds a
// partial file.
Result<void> CreateExclusive(const std::string& path, std::string_view data, mode_t mode = 0600);

// The file creation mask (umask) of this process, read without changing it.
mode_t FileMask();
// `mode` as the file creation mask leaves it: what open(2) gives a new file. For a mode
// set on a file that exists already, so that it gets no more than a new one would.
mode_t Masked(mode_t mode);

// Narrows this process's file creation mask to `mask`: every file and folder it makes from
// now on, whichever way, and those of the children it starts with base::proc::Start, which
// work for it. The programs it lets go with base::proc::StartReleased (a browser, a
// terminal, a program the user runs) get the mask the process had before, which stays
// the user's. Called once, at the start, before any thread makes files.
void NarrowFileMask(mode_t mask);
// The mask the process had before NarrowFileMask; none when it was never narrowed.
std::optional<mode_t> UserFileMask();

// Renames `from` to `to` (replacing it) and syncs the folder of `to`, so the new name
// outlives a crash. Both must be in the same file system.
Result<void> Rename(const std::string& from, const std::string& to);

// Whether something exists at `path` (following symbolic links).
bool Exists(const std::string& path);

// Creates the folder and any missing parents; succeeds when it already is a folder.
Result<void> MkdirAll(const std::string& path, mode_t mode = 0700);

// Removes a file or an empty folder; ErrNotExist when there is nothing.
Result<void> Remove(const std::string& path);

// Calls `line` for each line of an append-only journal file that ends in a line feed, without
// the line feed; the last piece without one is a line still being written (or cut by a
// crash) and is left out. A missing file has no lines. `line` returns false to stop.
Result<void> ForEachCompleteLine(const std::string& path, const std::function<bool(std::string_view)>& line);

// Removes the path and everything below it; succeeds when there is nothing.
Result<void> RemoveAll(const std::string& path);

// "dir/name", with one slash between the two.
std::string Join(std::string_view dir, std::string_view name);

// What follows the last slash of a path ("b.gguf" for "a/b.gguf"); the path itself when
// it has none.
std::string BaseName(std::string_view path);

// A new empty folder under $TMPDIR (or /tmp), removed with its contents at the end of the
// scope. For tests: it aborts when the folder cannot be made.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // A path inside the folder.
  std::string Path(std::string_view name) const { return Join(path_, name); }

 private:
  std::string path_;
};

}  // namespace base::fs
