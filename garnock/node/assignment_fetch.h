// What the assignment loop asks the controller, and how an assignment's file names
// become paths in the node's model folder.
//
//   auto a = fetchAssignment(ctx, *links.controller, cfg.controller, nodeID);
//   if (!a && a.error().is(errIdentityRevoked)) stop();
//   if (a && *a) localizeAssignment(**a, cfg.modelDir);
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "garnock/records/records.h"

namespace garnock {

inline const base::Error& errIdentityRevoked = base::Sentinel("this node's identity has been revoked");

// GET /v1/nodes/{id}/assignment: none on 204, the assignment on 200, errIdentityRevoked
// on 403 "identity revoked", "assignment: <status line>" on any other answer; a transport
// error as it comes.
base::Result<std::optional<Assignment>> fetchAssignment(const base::Context& ctx, base::http::Client& client,
                                                        const std::string& controller, const std::string& nodeID);

// `file` in `dir` by its base name (after the last "/" or "\"); unchanged when either is
// empty.
std::string localModelPath(const std::string& dir, const std::string& file);
void localizeAssignment(Assignment& a, const std::string& dir);

}  // namespace garnock
