/*
 * Derives the page's loopback address and last fallback port from one environment variable, read
 * afresh on each call.
 */
#include "client/settings/usual_port.h"

#include <algorithm>
#include <cstdlib>

#include "base/strconv.h"

namespace client {

int UsualPort() {
  const char* env = std::getenv("TEMBRA_PAGE_PORT");
  if (env == nullptr || *env == '\0') return kDefaultPort;
  auto port = base::ParseInt(env);
  if (!port || *port < 1 || *port > 65535) return kDefaultPort;
  return int(*port);
}

// With 65530 as the usual port the sum is 65579, so this returns 65535.
int LastFallbackPort() { return std::min(UsualPort() + kFallbackPorts, 65535); }

std::string UsualListen() { return "127.0.0.1:" + std::to_string(UsualPort()); }

}  // namespace client
