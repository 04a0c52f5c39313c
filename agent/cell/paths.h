// The path tests of the agent runtime. safeRel is the one test for a plain relative slash
// path that snapshots, task inputs, helper files and bundles all apply to paths they did not
// make; cleanRelPath is the stricter form that bot sync applies to paths from another
// machine; mkdirAllRoot makes nested folders through a confined folder handle.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs_root.h"

namespace agent {

// True for "." and for non-empty valid UTF-8 made of elements joined by single slashes,
// none of them empty, "." or "..", with no backslash and no NUL byte: a path that cleans to
// itself and stays below its folder.
bool safeRel(std::string_view path);

// The path itself when it is clean and relative; "" for "" and ".". Errors: "invalid path
// separator" (a backslash or NUL), "path must be relative", "invalid path segment" (an
// empty, "." or ".." element), "path escapes workspace".
base::Result<std::string> cleanRelPath(std::string_view path);

// Creates each leading folder of the clean relative `path` in turn, mode 0700, through
// `root`; folders already there are fine, any other error is returned as the handle gave it.
base::Result<void> mkdirAllRoot(const base::fs::Root& root, std::string_view path);
// The same with another mode (the umask applies).
base::Result<void> mkdirAllRoot(const base::fs::Root& root, std::string_view path, mode_t mode);

}  // namespace agent
