// For install tests: packs release-like archives (zip, tar.gz, tar.bz2) with files and
// symbolic links, the way the download hosts serve them. Link libarchive to use it.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fs.h"

namespace standin {

struct archiveEntry {
  std::string name;
  std::string data;
  std::string link = "";  // a symbolic link to this target when set
};

// An archive of the entries at `path`, in the format its name tells (".zip", ".tar.bz2",
// else tar.gz); returns its bytes. A name beginning "link:" is a link even with no target.
inline std::string pack(const std::string& path, const std::vector<archiveEntry>& entries) {
  archive* a = archive_write_new();
  if (path.ends_with(".zip")) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    if (path.ends_with(".tar.bz2")) {
      archive_write_add_filter_bzip2(a);
    } else {
      archive_write_add_filter_gzip(a);
    }
  }
  EXPECT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const archiveEntry& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    if (!e.link.empty() || e.name.starts_with("link:")) {
      archive_entry_set_filetype(ae, AE_IFLNK);
      archive_entry_set_symlink(ae, e.link.c_str());
      archive_entry_set_perm(ae, 0777);
    } else {
      archive_entry_set_filetype(ae, AE_IFREG);
      archive_entry_set_perm(ae, 0755);
      archive_entry_set_size(ae, la_int64_t(e.data.size()));
    }
    archive_write_header(a, ae);
    if (e.link.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
  return base::fs::ReadFile(path).value_or("");
}

}  // namespace standin
