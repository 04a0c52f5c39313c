// Registering the node's capability report with the controller: once at start-up, and
// when the controller could not be reached then, again every 30 seconds until it answers.
//
//   auto ok = registerNode(ctx, *links.controller, key, url, d);
//   if (!ok && transportError(ok.error())) retry = startRegistrationRetry(ctx, ...);
#pragma once

#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/time.h"
#include "garnock/records/records.h"

namespace garnock {

// POST /v1/nodes with the sealed descriptor; logs "registered" on success.
base::Result<void> registerNode(const base::Context& ctx, base::http::Client& client, const std::string& key,
                                const std::string& controller, const std::string& nodeID, const Descriptor& d,
                                const base::Clock& clock = base::SystemClock());

// Waits 30 seconds on `clock`, registers, and repeats until success or the end of `ctx`.
std::thread startRegistrationRetry(const base::Context& ctx, std::shared_ptr<base::http::Client> client,
                                   std::string key, std::string controller, std::string nodeID, Descriptor d,
                                   const base::Clock& clock = base::SystemClock());

}  // namespace garnock
