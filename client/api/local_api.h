// Who on this computer may use the client's local servers. Loopback is open to every
// user of the computer, so both the page server and the Ollama port serve only programs of
// the user this client runs as (the kernel tells whose program holds the far end of a
// connection). The local API token is how programs (coding tools, scripts) use the
// client's model API without the page session; it is accepted only while the user has the
// local API switched on, from "local-api.token" in the data folder.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/http/request.h"
#include "client/settings/store.h"
#include "client/system/lan_name.h"

namespace client {

// The plain-text refusal of a request from another user's program.
inline constexpr std::string_view kOtherUserRefused = "这个客户端属于这台电脑上的另一个用户";

// Whether the far end of the request's connection is a program of the user this client
// runs as; a far end that cannot be told is refused.
bool fromThisUser(const base::http::Request& r);

// True when the local API is on and the request carries its token, after "Bearer " in
// "Authorization" or in "x-api-key"; compared in constant time, and an empty stored
// token never matches.
bool localAuthed(const Store& store, const base::http::Request& r);

// "http://<LAN host name>:<port>" while `lan` is usable, else "http://127.0.0.1:<port>".
std::string localBase(LanName* lan, std::string_view port);

// The settings page's view of the local API: "on", "base", "base_local" and, only while
// on, the "token".
nlohmann::ordered_json localAPIView(const Store& store, LanName* lan, std::string_view port);

}  // namespace client
