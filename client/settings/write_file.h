// The one way the client writes its small files (settings, keys, endpoint lists, pointers
// for the desktop program): the whole file or nothing.
//
//   if (auto r = client::writeFileAtomic(path, bytes, 0600); !r) return r.error();
//
// The bytes go to a temporary file beside the target, which is created with `mode` and
// flushed to disk, then renamed over the target. A reader never sees half a file, and a
// crash or power loss leaves the old file or the new one, never a damaged one that would
// keep the client from starting.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace client {

base::Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace client
