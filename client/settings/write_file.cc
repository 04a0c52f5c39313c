/*
 * Hands the write to base::fs::WriteAtomic and passes its result back unchanged.
 */
#include "client/settings/write_file.h"

#include "base/fs.h"

namespace client {

base::Result<void> writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return base::fs::WriteAtomic(path, data, mode);
}

}  // namespace client
