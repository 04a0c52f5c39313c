// Opening a web address in the user's browser: the desktop's handler for web addresses
// ("xdg-open"), given the address as its one argument (never through a shell) and started
// without waiting for it. A computer without one opens nothing and gets the error.
#pragma once

#include <string>

#include "base/error.h"

namespace client {

base::Result<void> openBrowser(const std::string& url);

}  // namespace client
