// Moving one model file of many gigabytes to another folder without ever leaving a damaged
// model behind: the copy goes to "<destination>.migrating", is forced to disk, its size and
// SHA-256 are checked against the bytes read from the source, and only then does it take
// its final name; the source is deleted afterwards unless it is kept.
//
//   auto r = client::MigrateModelFile("/home/me/models/qwen3.gguf", "/mnt/data/TembraModels", false);
//   if (!r) show(r.error().message());   // the route answers 400 with the text
//
// A file already at the destination is never replaced: the migration fails before writing.
// Two migrations of the same file take turns through the lock file
// "<destination>.migrating.lock".
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace client {

struct MigrationResult {
  std::string SrcPath{};
  std::string DstPath{};
  int64_t SizeBytes = 0;
  std::string SHA256{};
  bool RemovedSrc = false;

  nlohmann::ordered_json ToJSON() const;
};

base::Result<MigrationResult> MigrateModelFile(const std::string& srcPath, const std::string& dstDir, bool keepSrc);

// The lower-case hexadecimal SHA-256 of the file's content.
base::Result<std::string> hashFileSHA256(const std::string& path);

// The free-space query of the destination check; diskFreeOS unless a test replaces it.
std::function<int64_t(const std::string&)>& migrationDiskFree();

}  // namespace client
