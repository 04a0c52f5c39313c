// The local API token: how programs on this computer (coding tools, scripts) use the
// client's model API without the page session. It is accepted only while the user has
// the local API switched on, from "local-api.token" in the data folder.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/http/request.h"
#include "client/settings/store.h"

namespace client {

// True when the local API is on and the request carries its token, after "Bearer " in
// "Authorization" or in "x-api-key"; compared in constant time, and an empty stored
// token never matches.
bool localAuthed(const Store& store, const base::http::Request& r);

// "http://<LAN host>:<port>" when the LAN host name is usable, else the loopback address.
std::string localBase(std::string_view lanHost, std::string_view port);

// The settings page's view of the local API: "on", "base", "base_local" and, only while
// on, the "token".
nlohmann::ordered_json localAPIView(const Store& store, std::string_view lanHost, std::string_view port);

}  // namespace client
