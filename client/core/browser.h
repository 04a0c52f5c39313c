// Opening the page in the user's browser: the desktop's handler for web addresses
// ("xdg-open"), started without waiting for it. A computer without one opens nothing.
#pragma once

#include <string>

namespace client {

void openBrowser(const std::string& url);

}  // namespace client
