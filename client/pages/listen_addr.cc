/*
 * Splits and joins "host:port" text without resolving any name, and decides by exact comparison
 * whether the host is this computer. The loopback check relies on the split, so an address that
 * does not split is never loopback.
 */
#include "client/pages/listen_addr.h"


namespace client {

base::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) { return base::Errorf("address {}: {}", address, why); };
  // The last colon is taken as the port's; any other colon is an error unless it stands inside
  // brackets. "::1:18650" is therefore refused, and "[::1]:18650" is not.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    // Has to come before the next check, which reads the character after the bracket.
    if (close + 1 == address.size()) return fail("missing port in address");
    // "[::1]:80:90" has a colon after the bracket but a later one too, so it has too many;
    // "[::1]x:80" lacks the port where it belongs.
    if (close + 1 != colon) return fail(address[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = address.substr(1, close - 1);
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) {
      return fail("unexpected '[' in address");
    }
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  }
  std::string_view port = address.substr(colon + 1);
  if (port.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (port.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair{std::string(host), std::string(port)};
}

// The host is expected without brackets, as splitHostPort returns it: "::1" and "18650" give
// "[::1]:18650".
std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

bool loopbackAddress(std::string_view address) {
  auto hp = splitHostPort(address);
  if (!hp) return false;
  const std::string& host = hp->first;
  return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

}  // namespace client
