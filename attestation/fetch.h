// The one HTTPS fetch of the appraisers' caches (key sets, revocation lists): a GET under
// its own time limit and the request's context, a bounded body, and telling a fetch that
// failed by itself from one that the request's end cut short.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace base::http {
class Client;
class Header;
}

namespace attestation {

// A client with an overall time-out, for a cache that was given none.
std::shared_ptr<base::http::Client> clientWithTimeout(base::Duration timeout);

// GETs `url` under the shorter of `timeout` and the context. A status other than 200 is an
// error whose text is the status line ("404 Not Found"); at most `limit` bytes of the body
// are read. With `header`, the answer's header fields are copied there.
base::Result<std::string> fetchBody(const base::Context& ctx, base::http::Client& client, const std::string& url,
                                    base::Duration timeout, size_t limit, base::http::Header* header = nullptr);

// The request's own end when it is what cut a fetch short: its error once it has ended,
// or the deadline error when the fetch ran out of time at a request deadline that came
// before the fetch's own (`fetchDeadline`); the client's timer may fire a moment before
// the context's. Nothing when the fetch failed for a reason of its own.
std::optional<base::Error> requestEnded(const base::Context& ctx, const base::Error& fetchError,
                                        base::Time fetchDeadline);

}  // namespace attestation
