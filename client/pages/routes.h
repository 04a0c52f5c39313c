// The route groups of the page server, each registered by its own file into the table of
// server_routes.cc.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/http/mux.h"
#include "client/pages/server.h"

namespace client {

// "/api/state", sign-up, sign-in, recovery, merge, sign-out, the gateway address, the key.
void registerAccountRoutes(Server& s, base::http::Mux& mux);
// The trial and the e-mail code sign-in.
void registerSignInRoutes(Server& s, base::http::Mux& mux);
// Consent, sharing, the node log, updates and the auto-update setting.
void registerSettingsRoutes(Server& s, base::http::Mux& mux);
void registerChatSearch(Server& s, base::http::Mux& mux);
void registerDiagnostics(Server& s, base::http::Mux& mux);
// The speech kit install.
void registerSpeechRoutes(Server& s, base::http::Mux& mux);

// The local API switch and token, and the Tor proxy setting.
void registerLocalAPIRoutes(Server& s, base::http::Mux& mux);

// Desktop notifications, the pages' error reports.
void registerNotifyRoutes(Server& s, base::http::Mux& mux);
void registerClientErrorRoute(Server& s, base::http::Mux& mux);
// Start at sign-in and the uninstall.
void registerInstallRoutes(Server& s, base::http::Mux& mux);
// Removes the client's own entries of `folder` (links themselves, folders whole) and
// answers the names removed and the names that could not be.
std::pair<std::vector<std::string>, std::vector<std::string>> clearFolder(const std::string& folder);
// The coding tools' launch view and start.
void registerLaunchRoutes(Server& s, base::http::Mux& mux);

// Reads a member of the given JSON kind into `out`; absent and null leave it as it is, a
// member of another kind fails the body.
bool boolMember(const nlohmann::json& body, const char* key, bool& out);
bool textMember(const nlohmann::json& body, const char* key, std::string& out);

// The diagnostics report, redacted.
std::string diagnosticsReport(Server& s);

// Answers a failed gateway call: the gateway's status from 400 to 599, else 502.
void writePlatformErr(base::http::ResponseWriter& w, const base::Error& err);

}  // namespace client
