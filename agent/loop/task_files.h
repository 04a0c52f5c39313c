// Files handed into and out of a task's working directory: a helper's input files, a
// helper's result files copied back, and a hive task's result files. Every read and write
// goes through a handle confined to the working directory, so a link the agent planted
// reaches nothing outside it.
//
//   auto got = collectFrom(*root, "output", kTaskFilesBudget);  // a task's result files
//   if (got.error) ... some files were left out; got.files holds the rest ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/task/child_task.h"
#include "base/error.h"
#include "base/fs_root.h"

namespace agent {

inline constexpr int64_t kTaskFilesBudget = 20 << 20;  // 20 MiB

struct Collected {
  std::vector<TaskFile> files;
  std::optional<base::Error> error;  // set when files had to be left out
};

// The regular files below `start` ("." for the whole folder, whose top-level "input" is
// passed over) in lexical order, named by their path from the root, within `budget` bytes.
// Unreadable entries, links and special files are passed over; a file that does not fit is
// left out and the walk goes on: "some result files were left out: more than %d MB".
Collected collectFrom(const base::fs::Root& root, std::string_view start, int64_t budget);

// A file, or the files of a folder, of `folder` at the clean relative path `rel`, within
// `limit` bytes.
base::Result<std::vector<TaskFile>> collectPath(const std::string& folder, std::string_view rel, int64_t limit);

// Writes `data` at `rel` below `folder`, its folders made (0755), whatever stood there
// replaced by a new file (0644).
base::Result<void> writeNested(const std::string& folder, std::string_view rel, std::string_view data);

// `path` cleaned lexically: duplicate slashes, "." and ".." elements resolved; "." for
// nothing left.
std::string cleanPath(std::string_view path);

}  // namespace agent
