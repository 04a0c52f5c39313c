// A folder handle that no path given to it can leave: every operation resolves its path
// relative to the folder, and a path that would lead outside it, through ".." or through a
// symbolic link (absolute, relative or a /proc "magic" link), is refused. Workspaces that
// an agent's commands wrote are read and rebuilt through it, so a link the agent planted
// cannot make the host read or write anything else.
//
//   auto root = base::fs::Root::Open(workspace);
//   if (!root) return root.error();
//   auto f = root->OpenFile("notes/a.txt", O_RDONLY | O_NOFOLLOW);
//   if (!f && f.error().is(base::fs::ErrEscapes)) ... the path led outside ...
//
// Paths are relative slash paths; "" and "." name the folder itself. Links inside the
// folder that stay inside may be passed through on the way (kernels with openat2); the last
// element is never followed by the operations that say so. Where the kernel lacks openat2,
// paths are walked one element at a time and every link met is refused.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace base::fs {

// A path that would lead outside the folder of a Root.
inline const base::Error& ErrEscapes = base::Sentinel("path escapes the folder");
// A symbolic link where the operation follows none (ELOOP): the last element of a path
// that is not to be followed, or any link on the walk where openat2 is missing.
inline const base::Error& ErrLink = base::Sentinel("a symbolic link is in the way");

// An open file descriptor, closed when dropped.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& o) noexcept : fd_(o.release()) {}
  File& operator=(File&& o) noexcept;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int fd() const { return fd_; }
  int release();
  // Reads until `n` bytes are in `buf` or the file ends; the count read.
  Result<size_t> ReadFull(char* buf, size_t n);
  Result<void> WriteAll(std::string_view data);
  Result<struct stat> Stat() const;
  // Sets the permission bits exactly, whatever the umask left at creation.
  Result<void> Chmod(mode_t mode);

 private:
  int fd_ = -1;
};

class Root {
 public:
  // Opens the folder `dir` (its own path may pass through links).
  static Result<Root> Open(const std::string& dir);

  Root(Root&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)) { o.fd_ = -1; }
  Root& operator=(Root&& o) noexcept;
  ~Root();
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  // The folder's path as it was opened, for messages.
  const std::string& name() const { return name_; }

  // Opens `rel` with open(2) flags (O_CLOEXEC is added); O_NOFOLLOW refuses a link as the
  // last element, and is implied where openat2 is missing.
  Result<File> OpenFile(std::string_view rel, int flags, mode_t mode = 0) const;
  // Creates a file for writing, not following a link in its place: with `exclusive` an
  // existing entry fails with ErrExist, otherwise an existing file is truncated. The mode
  // is what the umask leaves of `mode`.
  Result<File> Create(std::string_view rel, mode_t mode, bool exclusive) const;
  // A handle on the folder `rel` inside this one, the last element not followed.
  Result<Root> OpenRoot(std::string_view rel) const;

  // Creates one folder; ErrExist when something is there.
  Result<void> Mkdir(std::string_view rel, mode_t mode) const;
  // The entry's own status (a link is not followed).
  Result<struct stat> Lstat(std::string_view rel) const;
  Result<std::string> Readlink(std::string_view rel) const;
  // Creates the link `rel` pointing at `target`, which is stored as given and not checked:
  // following it later goes through this handle's rules again.
  Result<void> Symlink(std::string_view target, std::string_view rel) const;
  // Removes a file, a link or an empty folder; ErrNotExist when there is nothing.
  Result<void> Remove(std::string_view rel) const;
  // Removes the entry and everything below it without following links; nothing there is
  // no error.
  Result<void> RemoveAll(std::string_view rel) const;
  // The names in the folder `rel` sorted by their bytes, without "." and "..".
  Result<std::vector<std::string>> List(std::string_view rel) const;
  // Sets the permission bits of the entry itself; a link is refused, not followed.
  Result<void> Chmod(std::string_view rel, mode_t mode) const;
  // Sets the access and modification times of the entry itself, not following a link; a
  // zero Time leaves that time as it is.
  Result<void> SetTimes(std::string_view rel, Time atime, Time mtime) const;

 private:
  Root(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  // Errors name `shown` when given (the whole path of which `rel` is the folder part).
  Result<File> resolve(std::string_view op, std::string_view rel, int flags, mode_t mode, bool followLast,
                       std::optional<std::string_view> shown = std::nullopt) const;
  // The folder holding the last element of `rel` (this one's own descriptor for a single
  // element, no new open), and that element's name.
  struct parent {
    File owned;
    int fd;
    std::string name;
  };
  Result<parent> parentOf(std::string_view op, std::string_view rel) const;

  int fd_ = -1;  // an O_PATH descriptor of the folder
  std::string name_;
};

// Makes every Root walk paths one element at a time, as on kernels without openat2, so
// tests can run both roads; off again with false.
void ForceRootWalk(bool on);

}  // namespace base::fs
