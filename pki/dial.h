// The process-wide dial hook of the identity layer.
//
// Every connection that an identity's HTTP client opens to the controller or the ledger
// is dialled through `dial`. The node's path router installs its own function with
// `SetDial` before any such link exists, so connections to the controller's address go
// through the currently chosen front; the TLS check (role and ID, never a host name)
// stays end to end.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/dial.h"

namespace pki {

using DialFunc = base::http::DialFunc;

// Installs `f`, or clears the hook when it is empty.
void SetDial(DialFunc f);

// Through the hook when one is set; otherwise a plain TCP dial with a 30-second connect
// time-out and 30-second keep-alive. Returns the connected socket, which the caller owns.
base::Result<int> dial(const base::Context& ctx, std::string_view network, std::string_view address);

}  // namespace pki
