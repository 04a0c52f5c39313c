// The route groups of the page server, each registered by its own file into the table of
// server_routes.cc.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/http/mux.h"
#include "client/engines/local_answer.h"
#include "client/models/local_model.h"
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
// Speech recognition and synthesis: the local helpers, or the gateway when asked for.
void registerAudioRoutes(Server& s, base::http::Mux& mux);
// Pictures: the local engine for its kit, the gateway otherwise, and the engine's install.
void registerImageRoutes(Server& s, base::http::Mux& mux);
// The picture feature's state for the local model listing.
nlohmann::ordered_json imageView(Server& s);
// Writes a helper's answer to the caller: the named header fields when set, the status,
// then the body as it streams; closes the answer.
void relayAnswer(base::http::ResponseWriter& w, LocalAnswer& answer, std::initializer_list<const char*> headers);

// The work memory: ingest, timeline, search, forget and the purge of expired audio.
void registerMemoRoutes(Server& s, base::http::Mux& mux);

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
// Spaces: records, pages and state documents.
void registerSpaceRoutes(Server& s, base::http::Mux& mux);
// A space's bot sync and the work import.
void registerSpaceFillRoutes(Server& s, base::http::Mux& mux);
void registerProjectRoutes(Server& s, base::http::Mux& mux);
// The built-in and installed app packages and their pages.
void registerTAppRoutes(Server& s, base::http::Mux& mux);
// The coding tools' launch view and start.
void registerLaunchRoutes(Server& s, base::http::Mux& mux);

// Reads a member of the given JSON kind into `out`; absent and null leave it as it is, a
// member of another kind fails the body.
bool boolMember(const nlohmann::json& body, const char* key, bool& out);
bool textMember(const nlohmann::json& body, const char* key, std::string& out);
// A whole number: 2 passes, 2.5 and "2" fail the body.
bool intMember(const nlohmann::json& body, const char* key, int64_t& out);
// The autopilot: status, plan, clean-up, settings, model moves and the doctor.
void registerAutopilotRoutes(Server& s, base::http::Mux& mux);
// Reads one JSON value of the body into `target`; a request without a body succeeds and
// leaves it alone.
base::Result<void> readJSONOptional(base::http::Request& r, nlohmann::json& target);
// The library's models, then the "*.gguf" files lying directly in the vaults (source "vault").
std::vector<LocalModel> autopilotInstalledModels(Server& s, const AutopilotConfig& cfg);
// The hive console pages under "/console/", the preview frame and their files.
void hivePages(Server& s, base::http::Mux& mux);
// The relays of the agents' briefings and approvals to the hive dispatcher.
void registerHiveRelayRoutes(Server& s, base::http::Mux& mux);
// The model page: "GET /api/localmodels", "POST /api/localharness", "POST /api/ownmodel".
void registerModelRoutes(Server& s, base::http::Mux& mux);
// A library model's kind on the model page: "embedding", "vision", "code" or "chat".
std::string libKind(const std::string& name, const libEntry& e);

// The diagnostics report, redacted.
std::string diagnosticsReport(Server& s);

// Answers a failed gateway call: the gateway's status from 400 to 599, else 502.
void writePlatformErr(base::http::ResponseWriter& w, const base::Error& err);

}  // namespace client
