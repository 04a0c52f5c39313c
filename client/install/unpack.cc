/*
 * Reads a zip or a compressed tar with libarchive and writes its files and links under one
 * destination folder. Unpack walks the entries in stored order, handing files to writeUnpacked
 * with a reader over the open archive, and tar links to writeLink. Both get their path from
 * placeOf, so the name rules live in one place. The first refusal or error ends the walk, and
 * entries written before it stay in dest for the caller to deal with.
 */
#include "client/install/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "base/errno_text.h"
#include "base/fs.h"
#include "base/strconv.h"

namespace client {
namespace {

base::Error refused(std::string_view name) { return base::Errorf("archive entry {} is not allowed", base::Quote(name)); }

// The entry's place under dest, after the name rules; the name is the stored one with
// "\" turned into "/".
base::Result<std::string> placeOf(const std::string& dest, std::string name) {
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  // ".." is refused anywhere in the name, even in "notes..txt", which spares splitting it into
  // parts.
  if (name.starts_with("/") || name.find("..") != std::string::npos || name.find(':') != std::string::npos) {
    return refused(name);
  }
  // "llama-b11439/bin/x" becomes "bin/x"; a name without a slash is kept whole even if it starts
  // this way.
  if (size_t slash = name.find('/'); slash != std::string::npos && name.compare(0, 7, "llama-b") == 0) {
    name.erase(0, slash + 1);
  }
  if (name.empty()) return refused(name);
  return base::fs::Join(dest, name);
}

// Needs a path with a slash, as joined paths have; without one, rfind gives npos and the whole
// path comes back.
std::string parentOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

base::Error archiveError(archive* a) {
  const char* text = archive_error_string(a);
  return base::Error(text != nullptr ? text : "archive: unknown error");
}

struct closer {
  void operator()(archive* a) const { archive_read_free(a); }
};

base::Result<void> writeLink(const std::string& dest, const std::string& name, const std::string& target) {
  // Only a bare name passes, so a link points into its own folder: "libfoo.so.1" is fine, "sub/x"
  // is not.
  if (target.empty() || target == "." || target == ".." || target.find_first_of("/\\:") != std::string::npos) {
    return base::Errorf("archive link {} -> {} is not allowed", base::Quote(name), base::Quote(target));
  }
  auto place = placeOf(dest, name);
  if (!place) return refused(name);
  if (auto r = base::fs::MkdirAll(parentOf(*place), 0755); !r) return r.error();
  ::unlink(place->c_str());
  // symlink fails if the name exists, hence the unlink before it.
  if (::symlink(target.c_str(), place->c_str()) != 0) {
    return base::Errorf("symlink {}: {}", *place, base::ErrnoText(errno));
  }
  return base::Ok();
}

}  // namespace

base::Result<void> writeUnpacked(const std::string& dest, std::string_view name, const entryReader& content,
                                 mode_t mode) {
  auto place = placeOf(dest, std::string(name));
  if (!place) return place.error();
  if (auto r = base::fs::MkdirAll(parentOf(*place), 0755); !r) return r.error();
  // Owner read and write are added to the stored mode: 0444 becomes 0644 and 0555 becomes 0755,
  // before the umask.
  int fd = ::open(place->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, (mode & 07777) | 0600);
  if (fd < 0) return base::Errorf("open {}: {}", *place, base::ErrnoText(errno));
  // The mode of a file that existed already is not changed by open; it gets what a new
  // one would.
  (void)::fchmod(fd, base::fs::Masked((mode & 07777) | 0600));
  std::optional<base::Error> failed;
  char buf[65536];
  for (;;) {
    auto n = content(buf, sizeof buf);
    if (!n) {
      failed = n.error();
      break;
    }
    if (*n == 0) break;
    // write may take fewer bytes than offered, so off moves by what was taken; an interrupted call
    // is repeated from the same place.
    for (size_t off = 0; off < *n;) {
      ssize_t w = ::write(fd, buf + off, *n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failed = base::Errorf("write {}: {}", *place, base::ErrnoText(errno));
        break;
      }
      off += size_t(w);
    }
    if (failed) break;
  }
  // A copy error wins over a close error.
  if (::close(fd) != 0 && !failed) failed = base::Errorf("close {}: {}", *place, base::ErrnoText(errno));
  if (failed) return *failed;
  return base::Ok();
}

base::Result<void> Unpack(const std::string& path, const std::string& dest) {
  if (auto r = base::fs::MkdirAll(dest, 0755); !r) return r.error();
  // The ending of the path picks the reader, not the content.
  const bool zip = path.ends_with(".zip");
  std::unique_ptr<archive, closer> a(archive_read_new());
  if (zip) {
    archive_read_support_format_zip(a.get());
  } else {
    archive_read_support_format_tar(a.get());
    if (path.ends_with(".tar.bz2")) {
      archive_read_support_filter_bzip2(a.get());
    } else {
      archive_read_support_filter_gzip(a.get());
    }
  }
  if (archive_read_open_filename(a.get(), path.c_str(), 1 << 20) != ARCHIVE_OK) return archiveError(a.get());
  archive* ar = a.get();
  // Reads the entry whose header came last, so its content must be used up before the next header
  // is read.
  entryReader content = [ar](char* buf, size_t n) -> base::Result<size_t> {
    la_ssize_t got = archive_read_data(ar, buf, n);
    if (got < 0) return archiveError(ar);
    return size_t(got);
  };
  for (;;) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(ar, &e);
    if (r == ARCHIVE_EOF) return base::Ok();
    // A warning still leaves a usable entry.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return archiveError(ar);
    const char* stored = archive_entry_pathname(e);
    const std::string name = stored != nullptr ? stored : "";
    const mode_t type = archive_entry_filetype(e);
    // In a zip, whatever is not a folder is written as a file. In a tar, a hard link can also
    // report a regular type, so it is excluded explicitly.
    if (zip ? type != AE_IFDIR : (type == AE_IFREG && archive_entry_hardlink(e) == nullptr)) {
      if (auto w = writeUnpacked(dest, name, content, archive_entry_perm(e)); !w) return w.error();
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(e);
      if (auto w = writeLink(dest, name, target != nullptr ? target : ""); !w) return w.error();
    }
    // Folders come into being as parents of files; hard links and devices are skipped.
  }
}

}  // namespace client
