// Unpacking engine and kit archives (".zip", ".tar.bz2", gzip-compressed tar) into a
// folder, testing every entry name before anything is written: no absolute names, no
// "..", no drive letters, and links only to a plain name in their own folder.
//
//   if (auto r = client::Unpack(downloads + "/llama.tar.gz", staging); !r) return r.error();
//
// The top folder of the llama.cpp archives ("llama-b11439/") is dropped, so their
// programs land where the client looks for them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace client {

// Reads the next piece of an entry's content into buf; 0 at its end.
using entryReader = std::function<base::Result<size_t>(char* buf, size_t n)>;

base::Result<void> Unpack(const std::string& archive, const std::string& dest);

// Writes one regular file entry under `dest` with the entry's mode plus owner read/write.
base::Result<void> writeUnpacked(const std::string& dest, std::string_view name, const entryReader& content,
                                 mode_t mode);

}  // namespace client
