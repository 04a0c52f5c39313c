// Who owns the page's address. Every reply of a running client carries `X-Duvra`, so a
// GET tells a running client (which then owns the page) from another program that holds
// the port (which the client then avoids).
#pragma once

#include <string>

#include "base/context.h"
#include "base/time.h"

namespace client {

// Whether a client answers a GET of `page` within `timeout`: any reply with `X-Duvra`,
// whatever its status.
bool answersAsClient(const std::string& page, base::Duration timeout);
// The same within 2 seconds.
bool heldByClient(const std::string& page);
// Whether a client serves the usual page address.
bool clientRunning();
// Asks `page` + "healthz" every 25 ms (1 s per request) for at most 5 s, or until `ctx`
// ends; true on the first 200.
bool waitLocalHealth(const base::Context& ctx, const std::string& page);

}  // namespace client
