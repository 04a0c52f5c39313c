// What the web tools' tests share: test names that resolve to this machine, and a check
// that admits it, so that real servers on 127.0.0.1 stand in for sites on the web.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace agent::webrig {

inline base::Result<std::vector<std::string>> testNames(const base::Context&, std::string_view host) {
  if (host == "127.0.0.1" || host.ends_with(".test")) return std::vector<std::string>{"127.0.0.1"};
  return base::Errorf("lookup {}: no such host", host);
}

inline base::Result<void> admitAll(std::string_view, uint16_t) { return {}; }

}  // namespace agent::webrig
