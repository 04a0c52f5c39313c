// Where the launcher finds the client core: two folder steps up from its own program file,
// so that <install>/bin/tembra starts <install>/tembramesh-core.
//
//   auto own = client::launcher::OwnPath();
//   if (!own) ...;
//   std::string core = client::launcher::CorePath(*own);
//
// The own path is the file the kernel ran, not the name the launcher was called by, so a
// symbolic link to the launcher elsewhere still finds the core of the install it points into.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace client::launcher {

// The full path of the running program file.
base::Result<std::string> OwnPath();

// The core beside the folder that holds the launcher at `own`.
std::string CorePath(std::string_view own);

}  // namespace client::launcher
