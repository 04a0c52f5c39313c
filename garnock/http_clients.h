// The program's shared HTTP client for calls to engines on this machine: the health checks
// and the conformance requests. It has no time-out of its own; every caller bounds its
// request with its context or the request's own time-out.
#pragma once

#include "base/http/client.h"

namespace garnock {

base::http::Client& defaultHTTPClient();

}  // namespace garnock
