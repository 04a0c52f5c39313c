// The owner's own models on the node: GGUF files the owner installed here, listed in the
// -own-models file, read once at start-up, reported in the node's descriptor and, when
// the controller assigns one, served from the local file instead of a download.
//
//   auto own = loadOwnModels(cfg.ownModels);      // at start-up; an error stops the node
//   d.OwnModels = own->list;
//   ...
//   if (auto ok = localizeOwn(a, own->files); !ok) warn("assignment ignored", ok.error());
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "garnock/records/records.h"

namespace garnock {

struct ownModelSet {
  std::vector<OwnModel> list;                // in the file's order
  std::map<std::string, std::string> files;  // bare file name -> absolute path
};

// The checked entries of the -own-models file at `path`; nothing for an empty path.
base::Result<ownModelSet> loadOwnModels(const std::string& path);

// Points an own assignment at the local file and drops its download addresses; any other
// assignment passes unchanged. Fails for an own model this node did not report.
base::Result<void> localizeOwn(Assignment& a, const std::map<std::string, std::string>& files);

}  // namespace garnock
