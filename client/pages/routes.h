// The route groups of the page server, each registered by its own file into the table of
// server_routes.cc.
#pragma once

#include "base/http/mux.h"
#include "client/pages/server.h"
#include "client/pull/library.h"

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

// The model page: "GET /api/localmodels", "POST /api/localharness", "POST /api/ownmodel".
void registerModelRoutes(Server& s, base::http::Mux& mux);
// A library model's kind on the model page: "embedding", "vision", "code" or "chat".
std::string libKind(const std::string& name, const libEntry& e);

// The diagnostics report, redacted.
std::string diagnosticsReport(Server& s);

// Answers a failed gateway call: the gateway's status from 400 to 599, else 502.
void writePlatformErr(base::http::ResponseWriter& w, const base::Error& err);

}  // namespace client
