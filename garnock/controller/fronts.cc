// The controller's front addresses: hosts that pass node connections through to it, given
// as "-fronts" and published signed for nodes to pick a path.
#include "base/strconv.h"
#include "base/strings.h"
#include "garnock/controller/start_checks.h"

namespace garnock {

// Splits "host:port" text and turns a comma-separated list of fronts into records. A leading '['
// selects the bracketed form, so "[::1]:443" yields "::1" and "443", while without brackets a
// second colon is refused. parseFronts runs each non-blank item through the split but keeps the
// address as written, and the first bad item ends the parse with an error instead of a partial
// list.
bool splitHostPort(std::string_view addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    host = std::string(addr.substr(1, close - 1));
    port = std::string(addr.substr(close + 2));
  } else {
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return false;
    if (addr.substr(0, colon).find(':') != std::string_view::npos) return false;  // v6 without brackets
    host = std::string(addr.substr(0, colon));
    port = std::string(addr.substr(colon + 1));
  }
  return port.find_first_of("[]:") == std::string::npos;
}

base::Result<std::vector<Front>> parseFronts(std::string_view list) {
  std::vector<Front> out;
  for (std::string_view part : base::Split(list, ",")) {
    std::string_view item = base::TrimSpace(part);
    if (item.empty()) continue;
    Front f;
    auto eq = item.find('=');
    // Without '=' eq is npos, so substr takes the whole item and Site keeps its default.
    f.Addr = std::string(item.substr(0, eq));
    if (eq != std::string_view::npos) f.Site = std::string(item.substr(eq + 1));
    std::string host, port;
    if (!splitHostPort(f.Addr, host, port)) {
      return base::Errorf("front {}: address {}: missing port in address", base::Quote(f.Addr), f.Addr);
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace garnock
