// The connection guard of the clients that reach the web for an agent (the fetch tool and
// the MCP client): every connection they open goes through a dial that resolves the host,
// hands each address and port to a check, and connects only to an address the check
// admits. Because the guard sits in the dial, it holds for every connection, redirects
// and reused names included, whatever a page or a server answers.
//
//   auto dial = agent::guardedDial({.check = agent::refusePrivateAddress});
//   base::http::Client c({.dial = dial});
//   ... a request to https://10.0.0.5/ fails; agent::isPrivateAddressRefusal(err) is true
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/dial.h"
#include "base/time.h"

namespace agent {

inline const base::Error& ErrPrivateAddress =
    base::Sentinel("that address is on a private network and cannot be reached");

// Whether `err` is the refusal, by identity through any wrapping or by its text inside a
// wrapped error's text (a library may have copied the text without the cause).
bool isPrivateAddressRefusal(const base::Error& err);

// Given the numeric address ("10.0.0.5", "::1") and port of a new connection; an error
// refuses it.
using AddressCheck = std::function<base::Result<void>(std::string_view ip, uint16_t port)>;

// The default check: refuses loopback, RFC 1918, 100.64.0.0/10, link-local, unique-local,
// unspecified and multicast addresses, and the IPv4-mapped forms of these, with
// ErrPrivateAddress.
base::Result<void> refusePrivateAddress(std::string_view ip, uint16_t port);

// The numeric addresses of a host name; a numeric host is its own address.
using Resolver = std::function<base::Result<std::vector<std::string>>(const base::Context& ctx, std::string_view host)>;
base::Result<std::vector<std::string>> systemResolve(const base::Context& ctx, std::string_view host);

struct DialGuard {
  AddressCheck check = refusePrivateAddress;
  Resolver resolve = systemResolve;  // none: the system's
  base::Duration connectTimeout = base::kSecond * 30;
};

// A dial that connects to the first address of the host the check admits. When the check
// refused every address, the error is the check's own.
base::http::DialFunc guardedDial(DialGuard guard);

}  // namespace agent
