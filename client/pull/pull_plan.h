// What name resolution hands to the pull: the local name, where the model comes from and
// the files to download, each with its digest, size and addresses.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/fetch/fetch.h"

namespace client {

struct pullPlan {
  std::string Name;  // recorded in "pulled.json" and served under it
  std::string From;  // the entry's "from"
  asset Main;        // the first or only GGUF file
  std::vector<asset> Parts{};  // the further files of a split set, in part order
  std::optional<asset> MMProj{};
};

}  // namespace client
