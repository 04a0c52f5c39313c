#include "client/settings/brand.h"

#ifndef TEMBRA_VERSION
#define TEMBRA_VERSION "0.0.0"
#endif
#ifndef TEMBRA_GATEWAY_ONION
#define TEMBRA_GATEWAY_ONION ""
#endif
#ifndef TEMBRA_CHAT_ONION
#define TEMBRA_CHAT_ONION ""
#endif
#ifndef TEMBRA_CHAT_SITE
#define TEMBRA_CHAT_SITE "https://chat.tembra.net"
#endif

namespace client {

std::string_view Version() { return TEMBRA_VERSION; }
std::string_view BuiltinGatewayOnion() { return TEMBRA_GATEWAY_ONION; }
std::string_view BuiltinChatOnion() { return TEMBRA_CHAT_ONION; }
std::string_view ChatSiteAddress() { return TEMBRA_CHAT_SITE; }

}  // namespace client
