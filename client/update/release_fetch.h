// Reading a signed release manifest from its address, as both of the core's updaters do:
// a body of at most 1 MiB that must decode and verify against the release keys.
//
//   auto rel = client::fetchRelease(*client, ctx, url, pubs, "update manifest");
//   // "update manifest: 404 Not Found", "update manifest: unreadable", or a key's error
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "client/update/release.h"

namespace client {

// `what` names the document in the messages of an answer other than 200 ("<what>: 404
// Not Found") and of a body that does not decode, a longer one included ("<what>:
// unreadable"). Transport and verification errors come back as they are.
base::Result<Release> fetchRelease(base::http::Client& client, const base::Context& ctx, const std::string& url,
                                   const std::vector<std::string>& pubs, std::string_view what);

}  // namespace client
