// What the platform gateway sends to this system and relies on, in one place.
//
// The gateway is an outside service. It calls the controller with a certificate of the
// role "gateway" (the routes that admit that role, and the routing table), and it calls a
// node's API directly, through a relay or over a punched path, with a few header fields
// that the node's metering proxy turns into the request's receipt. The controller's route
// table, the node's request chain and the gateway stand-in in testing/ all read these
// names from here, so the three can never drift apart.
//
//   req.header.Set(garnock::gateway::kRequestID, id);
//   req.header.Set(garnock::gateway::kDataClass, "internal");
#pragma once

#include <string_view>

namespace garnock::gateway {

// The certificate role the gateway calls with.
inline constexpr std::string_view kRole = "gateway";

// The routing table: one row per live serving instance.
inline constexpr std::string_view kClustersPath = "/v1/clusters";

// Header fields of every request the gateway sends to a node.
inline constexpr std::string_view kRequestID = "X-Request-ID";
inline constexpr std::string_view kRequestTime = "X-Request-Time";  // RFC 3339
inline constexpr std::string_view kDataClass = "X-Data-Class";
inline constexpr std::string_view kGatewayID = "X-Gateway-ID";
inline constexpr std::string_view kTenant = "X-Tenant";
inline constexpr std::string_view kAttestation = "X-Attestation";

// The node's status when it is not cleared for the stated data class.
inline constexpr int kNotClearedStatus = 403;

// End-to-end requests: the sealed envelope goes to this path with these fields, and the
// token counts come back in the trailer.
inline constexpr std::string_view kE2EPath = "/v1/e2e";
inline constexpr std::string_view kE2EModel = "X-Duvra-Model";
inline constexpr std::string_view kE2EPathHeader = "X-Duvra-Path";
inline constexpr std::string_view kE2EMaxTokens = "X-Duvra-Max-Tokens";
inline constexpr std::string_view kE2EUsage = "X-Duvra-Usage";

}  // namespace garnock::gateway
