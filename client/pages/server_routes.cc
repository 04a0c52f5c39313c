// The page server's route table, in its order of registration.
#include <nlohmann/json.hpp>

#include "base/http/mux.h"
#include "client/api/anthropic_routes.h"
#include "client/api/ollama_routes.h"
#include "client/api/openai_routes.h"
#include "client/api/presets.h"
#include "client/api/responses.h"
#include "client/hive/hive_routes.h"
#include "client/hive/lan_discovery.h"
#include "client/modelurl/browse.h"
#include "client/modelurl/route.h"
#include "client/pages/page_tree.h"
#include "client/pages/routes.h"
#include "client/pages/server.h"
#include "client/shopping/routes.h"

namespace client {
namespace {

using base::http::Request;
using base::http::ResponseWriter;

// Server::hasSession spells this name out itself; change both together, or no cookie handed out
// here is recognised.
constexpr std::string_view kSessionCookie = "tamsel_session";

}  // namespace

// Fills in the fields the start-up left unset, registers the routes and wraps them in guard. Call
// it once the fields are set, since several are used while the table is built.
base::http::Handler Server::Handler(std::string port) {
  port_ = std::move(port);
  // The router is built from `Local` here, so the local engines must be in place by now.
  if (!router) router = std::make_shared<client::Router>(store, platform, Local);
  // Comes after the router, which it dereferences.
  if (!OllamaListener) OllamaListener = std::make_shared<OllamaPort>(store, *router, *Presets, Version);
  base::http::Mux mux;

  // The pages hand out the session: the browser, the desktop window and the command line
  // fetch one of them first and keep the cookie.
  auto page = [this](std::string_view file) {
    // `file` is only a view that the handler keeps; this holds because the callers below pass
    // string literals.
    return [this, file](ResponseWriter& w, Request&) {
      // Each load hands out the same value for the whole run. HttpOnly keeps scripts from reading
      // it, and SameSite=Strict keeps the browser from sending it with requests that other sites
      // start. Without an expiry the browser treats it as a session cookie.
      w.header().Add("Set-Cookie", std::string(kSessionCookie) + "=" + session_ + "; Path=/; HttpOnly; SameSite=Strict");
      // Stays never stored, as every answer: it carries the session, and names the
      // versions of the files it loads.
      std::string_view html = PageDocument(file);
      if (html.empty()) {
        base::http::WriteError(w, "这个版本缺少这个页面", 500);
        return;
      }
      w.header().Set("Content-Type", "text/html; charset=utf-8");
      w.WriteHeader(200);
      (void)w.Write(html);
    };
  };
  mux.Handle("GET /{$}", page("index.html"));
  mux.Handle("GET /chat/{$}", page("chat/index.html"));
  mux.Handle("GET /chat/config.json", [](ResponseWriter& w, Request&) {
    writeJSON(w, 200,
              nlohmann::ordered_json{
                  {"embedded", true}, {"gateway", ""}, {"quorum", 0}, {"verifiers", nlohmann::ordered_json::object()}});
  });
  // Files are served by name: one added to the embedded tree gets no route from this loop until it
  // is listed here.
  for (std::string_view f : {"app.js", "app.css", "e2e.js", "mint.js", "tlog.js", "pow.js", "vault.js", "logo.svg", "mic.js"}) {
    mux.Handle("GET /chat/" + std::string(f),
               [f](ResponseWriter& w, Request& r) { ServePageFile(w, r, "chat/" + std::string(f)); });
  }
  hivePages(*this, mux);
  // The local API token does not open this prefix, as guard accepts it only under "/v1/" and on
  // the Ollama paths. The request goes straight to proxy, so the path lists of passThrough do not
  // apply; proxy still refuses a path with ".." or an escaped slash.
  mux.Handle("/hive/v1/", [this](ResponseWriter& w, Request& r) {
    // Checked first because proxy would otherwise forward the request without an Authorization
    // field.
    if (store.Key().empty()) {
      writeErr(w, 401, "请先登录");
      return;
    }
    proxy(w, r);
  });
  // Keep in step with isPublicUIAsset, which lets these files load without a session.
  for (std::string_view f : {"app.js", "demos.js", "studio.js", "bots.js", "spaces.js", "projects.js", "voice.js",
                             "mic.js", "onboarding.js", "cmdk.js", "tembra-os-sdk.js", "style.css", "logo.svg"}) {
    mux.Handle("GET /" + std::string(f), [f](ResponseWriter& w, Request& r) { ServePageFile(w, r, f); });
  }
  // Needs no session and, being a GET, is not counted as work, so it can be polled while a drain
  // is on.
  mux.Handle("GET /healthz", [this](ResponseWriter& w, Request&) {
    nlohmann::ordered_json o;
    o["active"] = Active(Drain.get());
    o["draining"] = Draining(Drain.get());
    o["ok"] = true;
    o["version"] = Version;
    writeJSON(w, 200, o);
  });

  registerAccountRoutes(*this, mux);
  registerSignInRoutes(*this, mux);
  registerChatSearch(*this, mux);
  registerSettingsRoutes(*this, mux);
  registerDiagnostics(*this, mux);
  registerNotifyRoutes(*this, mux);
  for (const char* p : {"GET /api/ollama", "POST /api/ollama"}) {
    // Captures the shared pointer itself, so the listener object lives as long as this route.
    mux.Handle(p, [port = OllamaListener](ResponseWriter& w, Request& r) { port->api(w, r); });
  }
  registerOllamaRoutes(*router, *Presets, Version, mux);
  const HiveRoutes hive{.store = store,
                        .hasPlatform = [this] { return platform != nullptr; },
                        .peers = [this] { return LANPeers; }};
  registerHiveAgentRoutes(hive, mux);
  registerHiveRelayRoutes(*this, mux);
  registerSpaceRoutes(*this, mux);
  registerTAppRoutes(*this, mux);
  registerAutopilotRoutes(*this, mux);
  registerMemoRoutes(*this, mux);
  registerClientErrorRoute(*this, mux);
  if (!Shopping) Shopping = std::make_shared<shopStore>(homeStorePath());
  registerShoppingBridgeRoutes(mux, Shopping);
  registerSpaceFillRoutes(*this, mux);
  registerProjectRoutes(*this, mux);
  registerHiveWorkRoutes(hive, mux);
  registerLocalAPIRoutes(*this, mux);
  registerModelRoutes(*this, mux);
  // Shares one machine cache with the two routes "/api/modelbrowse" and "/api/machine", so they
  // draw on the same collected profile.
  mux.Handle("POST /api/modelurl", modelURL(Machine));
  mux.Handle("GET /api/modelbrowse", modelBrowse(Machine));
  registerLaunchRoutes(*this, mux);
  registerInstallRoutes(*this, mux);
  mux.Handle("POST /api/quit", [this](ResponseWriter& w, Request&) {
    writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
    (void)w.Flush();  // the answer goes out before the client begins to stop
    // Only ends the context behind Quit(); stopping the listener is left to whoever waits on it.
    RequestQuit();
  });
  mux.Handle("GET /api/machine", [this](ResponseWriter& w, Request&) { writeJSON(w, 200, ToJSON(Machine->get())); });
  registerPresetRoutes(*Presets, mux);
  registerOpenAIRoutes(*router, *Presets, mux);
  registerAnthropicRoutes(*router, *Presets, mux);
  registerResponsesRoutes(*router, *Presets, mux);
  registerAudioRoutes(*this, mux);
  registerSpeechRoutes(*this, mux);
  registerImageRoutes(*this, mux);
  // Takes the "/v1/" paths that have no route of their own. With the session "/v1/account" goes on
  // to the gateway; with the local API token alone it passes guard but gets 404 from passThrough.
  mux.Handle("/v1/", [this](ResponseWriter& w, Request& r) { passThrough(w, r); });

  // The table is copied into the handler, so it outlives this call, but `this` is a plain pointer:
  // the Server must outlive the handler.
  return [this, mux](ResponseWriter& w, Request& r) { guard(mux, w, r); };
}

}  // namespace client
