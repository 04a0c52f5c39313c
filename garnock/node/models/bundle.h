// Folder models: a model that is a folder of files, described by a bundle index (JSON:
// {"name", "files":[{"path","size","sha256","urls"}]}) whose own digest the signed
// manifest states, so one signature covers the whole folder. The folder job fetches the
// index, then each listed file, and writes ".bundle-index.json" and, last,
// ".bundle-complete" with the index's digest.
//
//   auto idx = garnock::ParseBundleIndex(bytes, false);   // every path checked first
//   if (garnock::bundleComplete(folder, sha)) ...         // Ensure's test
//   if (auto ok = garnock::checkBundleFolder(folder, sha); !ok) refuse(ok.error());
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace garnock {

struct BundleFile {
  std::string Path;  // "path": plain relative, "/" between elements
  int64_t Size = 0;  // "size"
  std::string SHA256;             // "sha256"
  std::vector<std::string> URLs;  // "urls"
};

struct BundleIndex {
  std::string Name;  // "name": carried, not checked
  std::vector<BundleFile> Files;
};

// Decodes and checks an index; the first failing check decides, and nothing is returned
// before every listed path has passed. `allowHTTP` also admits "http://" addresses.
base::Result<BundleIndex> ParseBundleIndex(std::string_view bytes, bool allowHTTP);

// The folder was completed against the index with this sha256.
bool bundleComplete(const std::string& folder, const std::string& sha256);

// The folder still holds, by size, what its kept index lists, and that index is the one
// with this sha256.
base::Result<void> checkBundleFolder(const std::string& folder, const std::string& sha256);

}  // namespace garnock
