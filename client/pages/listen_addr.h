// The page's listen address: "host:port", loopback only.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace client {

// "127.0.0.1:18650" gives {"127.0.0.1", "18650"}, "[::1]:18650" gives {"::1", "18650"};
// an address without a port, with a colon too many or with a stray bracket is refused.
base::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address);

// "host:port", with an IPv6 host in brackets.
std::string joinHostPort(std::string_view host, std::string_view port);

// Whether the page may listen there: the address splits and its host is "127.0.0.1",
// "localhost" or "::1".
bool loopbackAddress(std::string_view address);

}  // namespace client
