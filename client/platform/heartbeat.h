// The anonymous heartbeat: every five minutes the client tells the gateway host that one
// installation is alive, on which system, and whether it lends resources to the network.
// The installation is named only by a hash of a random value kept in the data folder,
// never by its account, key or device ID. `TEMBRA_NO_HEARTBEAT=1` switches it off; while
// Tor is on nothing is sent.
//
//   task([=] { client::runClientHeartbeat(ctx, data, store, platform->Transport(), sharing); });
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http/client.h"
#include "base/time.h"
#include "client/settings/store.h"

namespace client {

// The ID a beat carries: the SHA-256 in hex of "anon-heartbeat-id" in `data`, which is
// made (32 random hex digits, 0600) when missing or shorter than 32 characters.
std::string loadOrCreateAnonHeartbeatID(const std::string& data);

// Sends one beat to "/api/client/heartbeat" on the gateway's scheme, host and port;
// whether a 2xx answer came.
bool sendClientHeartbeat(const base::Context& ctx, const base::http::RoundTripFunc& client, std::string_view gateway,
                         const std::string& id, bool sharing);

// Beats 15 seconds after the start and then every 300 seconds from the end of the first,
// until `ctx` ends; returns at once when the heartbeat is off. `sharing` null: false.
void runClientHeartbeat(const base::Context& ctx, const std::string& data, Store& store,
                        base::http::RoundTripFunc client, std::function<bool()> sharing,
                        const base::Clock& clock = base::SystemClock());

}  // namespace client
