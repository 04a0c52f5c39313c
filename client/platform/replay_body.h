// Holding a request body in memory so that a transport layer can send the request to
// more than one host (failover between gateway hosts, the Tor switch between onion hosts).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/http/client.h"

namespace client {

// The largest request body kept in memory to send again.
inline constexpr int64_t kReplayLimit = int64_t(8) << 20;

struct HeldBody {
  // False for a body that is unsized or above kReplayLimit: it stays in the request and
  // can be sent once.
  bool replayable = true;
  std::shared_ptr<const std::string> bytes;  // null when the request has no body
};

// Moves the body of `req` into memory when it is replayable; a read error is returned.
base::Result<HeldBody> holdBody(base::http::ClientRequest& req);

// Gives `attempt` a fresh reader over the held bytes (nothing for a request without body).
void replayBody(base::http::ClientRequest& attempt, const std::shared_ptr<const std::string>& bytes);

}  // namespace client
