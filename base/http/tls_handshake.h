// A TLS client handshake on its own, for probes that measure how quickly a server
// completes one (site ranking) without sending a request.
//
//   auto fd = base::http::DialTCP(ctx, "site.example:443", timeout, {});
//   auto ok = base::http::HandshakeTLS(ctx, *fd, "site.example", "");
//   ::close(*fd);
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace base::http {

// Runs a TLS 1.2+ client handshake over the connected socket `fd` with `serverName` as
// the name sent and checked (an IP literal is checked as an address), verifying the chain
// against `rootsPEM` or, when empty, the system's trusted roots. Bounded by the context.
// The socket stays open; the caller closes it.
Result<void> HandshakeTLS(const Context& ctx, int fd, std::string_view serverName, std::string_view rootsPEM);

}  // namespace base::http
