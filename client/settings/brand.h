// The names, addresses and version that this build of the client carries.
#pragma once

#include <string_view>

namespace client {

// The product's name: the data folder's name and the first word of the version line.
inline constexpr std::string_view kProductFolder = "Tembra";
// The earlier product's data folder, moved to the new name on first start.
inline constexpr std::string_view kOldProductFolder = "Duvra";
inline constexpr std::string_view kVersionWord = "tembra";

// The platform gateway that a new installation talks to.
inline constexpr std::string_view kDefaultGateway = "https://gateway.tembra.net";

// The node agent program that GPU sharing starts.
inline constexpr std::string_view kNodeAgentProgram = "garnock";

// The product's version, set when it is built; the desktop program carries the same.
std::string_view Version();

// Service settings supplied when the client is built: the onion hosts that stand for the
// gateway's API and the chat site's API while Tor is on (empty: the service has none), and
// the chat site, the base of the search route.
std::string_view BuiltinGatewayOnion();
std::string_view BuiltinChatOnion();
std::string_view ChatSiteAddress();
// The service's DNS name that resolves to this computer's loopback addresses, under which
// programs on this computer may reach the local model API; compared byte for byte.
std::string_view LANHostName();
// The platform's MCP endpoint (its web host over HTTPS, path "/mcp"), which the coding tools
// that take MCP servers are pointed at.
std::string_view MCPEndpoint();
// The address of the install script that the Droid coding tool's maker publishes.
std::string_view DroidInstallScript();

}  // namespace client
