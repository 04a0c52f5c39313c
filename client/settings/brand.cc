/*
 * Returns the build's version and service addresses from macros that must expand to string
 * literals, each address having a fallback for builds that do not define it.
 */
#include "client/settings/brand.h"

#ifndef TEMBRA_GATEWAY_ONION
#define TEMBRA_GATEWAY_ONION ""
#endif
#ifndef TEMBRA_CHAT_ONION
#define TEMBRA_CHAT_ONION ""
#endif
#ifndef TEMBRA_CHAT_SITE
#define TEMBRA_CHAT_SITE "https://chat.tembra.net"
#endif
#ifndef TEMBRA_LAN_HOST
#define TEMBRA_LAN_HOST "local.tembra.net"
#endif
#ifndef TEMBRA_MCP_ENDPOINT
#define TEMBRA_MCP_ENDPOINT "https://tembra.net/mcp"
#endif
#ifndef TEMBRA_DROID_INSTALL
#define TEMBRA_DROID_INSTALL "https://app.factory.ai/cli"
#endif

namespace client {

// The version has no fallback, so a build that leaves TEMBRA_VERSION undefined does not compile.
std::string_view Version() { return TEMBRA_VERSION; }
std::string_view BuiltinGatewayOnion() { return TEMBRA_GATEWAY_ONION; }
std::string_view BuiltinChatOnion() { return TEMBRA_CHAT_ONION; }
std::string_view ChatSiteAddress() { return TEMBRA_CHAT_SITE; }
std::string_view LANHostName() { return TEMBRA_LAN_HOST; }
std::string_view MCPEndpoint() { return TEMBRA_MCP_ENDPOINT; }
std::string_view DroidInstallScript() { return TEMBRA_DROID_INSTALL; }

}  // namespace client
