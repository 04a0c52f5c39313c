// What name resolution hands to the pull: the local name, where the model comes from and
// the files to download, each with its digest, size and addresses.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "client/fetch/fetch.h"

namespace client {

// The name names nothing that can be pulled: no form the client knows, a repository, tag
// or file the hosts do not have, or files whose digest is not given, which are never
// downloaded. The one who asked can mend it; other failures are the hosts' or this
// computer's.
inline const base::Error& ErrUnknownModel = base::Sentinel("unknown model");

struct pullPlan {
  std::string Name;  // recorded in "pulled.json" and served under it
  std::string From;  // the entry's "from"
  asset Main;        // the first or only GGUF file
  std::vector<asset> Parts{};  // the further files of a split set, in part order
  std::optional<asset> MMProj{};
};

}  // namespace client
