// How client connections are opened.
//
// A DialFunc opens a connection for ("tcp", "host:port") and returns its connected socket
// descriptor, which the caller then owns. A client given one opens every connection
// through it (the TLS handshake then runs over the returned connection unchanged), so a
// path router can send the connections for one address through another front.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace base::http {

using DialFunc = std::function<Result<int>(const Context& ctx, std::string_view network, std::string_view address)>;

// A plain TCP connection to "host:port" (the host a name or an address), trying each
// address of the name in turn within `timeout` and the context; TCP keep-alive probes
// every `keepAlive` when above zero.
Result<int> DialTCP(const Context& ctx, std::string_view address, Duration timeout, Duration keepAlive);

// Splits "host:port" and "[v6]:port"; false without a port.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port);

}  // namespace base::http
