// The local page server: one handler on the client's loopback listener for the embedded
// pages, the "/api/" routes of the pages and the command line, the local model API and
// the pass-through of chosen "/v1/" paths and of "/hive/v1/" to the platform gateway.
//
//   auto server = client::NewServer(*store, platform, manager, std::string(client::Version()));
//   server->Drain = tracker;
//   server->endpoints = eps;
//   server->ProxyTransport = client::NewFailover(eps, client::DefaultTransport());
//   listener->Serve(server->Handler(port));
//   server->Quit().Wait();   // POST /api/quit, or StepAside
//
// One guard stands in front of everything. Every reply carries the six reply headers,
// among them `X-Duvra: 1`, by which a second start and the command line recognise a
// running client. A request must be addressed to this computer (Host 127.0.0.1, localhost
// or [::1] with a port), must not come from another site (Origin), must come from a
// program of the user the client runs as (the kernel's socket tables name the far end of
// a loopback connection), and needs the page session: the cookie `tamsel_session` that
// loading "/" sets, a fresh value at every start, and on every method but GET and HEAD
// also the header `X-Tamsel`, which no web page can add to a request to another site.
// Programs on this computer may use the local API token on the model API paths instead,
// whichever user runs them: there the token is the credential. Model work is counted for
// the update drain and refused while a drain is on.
//
// The `Server` is also the shared context of every route handler: the fields are filled
// by the start-up before `Handler` and only read afterwards.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/http/client.h"
#include "base/http/handler.h"
#include "client/gpu/machine.h"
#include "client/sharing/contrib.h"
#include "client/update/drain.h"
#include "client/update/update_view.h"
#include "client/api/ollama_port.h"
#include "client/api/presets.h"
#include "client/api/reply.h"
#include "client/api/router.h"
#include "client/pages/notifier.h"
#include "client/platform/endpoints.h"
#include "client/platform/platform.h"
#include "client/platform/telemetry.h"
#include "client/system/lan_name.h"
#include "client/update/autostart.h"
#include "client/settings/store.h"
#include "client/speech/speech_kit.h"

namespace client {

class LANDiscovery;
class LocalASR;
class LocalTTS;
class LocalImage;
class shopStore;

class Server {
 public:
  Server(Store& store, std::shared_ptr<client::Platform> platform, std::shared_ptr<Manager> contrib,
         std::string version);

  Store& store;
  // The gateway client; its base address is the pass-through's target.
  const std::shared_ptr<client::Platform> platform;
  const std::shared_ptr<Manager> contrib;
  const std::string Version;
  // The tracker of active work: the desktop link's in desktop mode.
  std::shared_ptr<DrainTracker> Drain;
  // Checks for and installs releases: the desktop program's in desktop mode; unset in a
  // build without release keys, which has no updates.
  std::shared_ptr<ReleaseUpdater> Updater;
  std::shared_ptr<Endpoints> endpoints;
  // How the pass-through reaches the gateway: the start-up sets the gateway transport
  // (failover between the gateway's hosts); a plain transport until then.
  base::http::RoundTripFunc ProxyTransport;
  // The machine profile that "GET /api/machine" answers, collected at most every 30 seconds.
  std::shared_ptr<machineCache> Machine = std::make_shared<machineCache>();
  // Tells the desktop shell the auto-update setting; set in desktop mode only.
  std::function<void(bool)> OnAutoUpdate;
  // Shows a desktop notification; set in desktop mode only.
  std::function<void(const std::string& title, const std::string& body)> OnNotify;
  // The rate limit of the notifications.
  notifier notes;
  // Whether the LAN host name resolves here; unset: programs get 127.0.0.1 only.
  std::shared_ptr<LanName> Lan;
  // The person's other computers on this network; unset when the client started signed
  // out or with Tor on, and never started afterwards.
  std::shared_ptr<LANDiscovery> LANPeers;
  // Start at sign-in; in desktop mode it starts the desktop program.
  Autostart Auto;
  // The error reports of the pages; made by NewServer.
  std::shared_ptr<clientTelemetry> Telemetry;
  // Opens the launcher in a new terminal window in `dir` with `args`.
  std::function<base::Result<void>(const std::string& dir, const std::vector<std::string>& args)> openTerminal;
  // The chat search service's base address.
  std::string ChatSearch;
  // The speech kit installer; unset: speech is off.
  std::shared_ptr<LocalSpeech> Speech;
  // The speech recognition and synthesis helpers and the picture engine; each unset: that
  // feature is off here.
  std::shared_ptr<LocalASR> ASR;
  std::shared_ptr<LocalTTS> TTS;
  std::shared_ptr<LocalImage> Image;
  // The local engines; unset: every model request goes to the gateway.
  std::shared_ptr<LocalRunner> Local;
  // "presets.json" in the data folder; made by NewServer.
  std::shared_ptr<PresetStore> Presets;
  // The road of every model request; `Handler` makes it over `Local` unless set before.
  std::shared_ptr<client::Router> router;
  // The listener on Ollama's port; `Handler` makes it unless set before, and the entry
  // starts its watch.
  std::shared_ptr<OllamaPort> OllamaListener;
  // The shopping bridge's offers; `Handler` makes the store under $HOME unless set before.
  std::shared_ptr<shopStore> Shopping;
  // The clock of the spaces' and projects' time stamps and of the spaces' day of the week.
  std::function<base::Time()> Now = [] { return base::SystemClock().Now(); };

  // This computer's device ID, made and kept in the settings on first use.
  base::Result<std::string> deviceID();

  // The handler of the page's listener on `port` (the listen address's port text).
  base::http::Handler Handler(std::string port);
  // Ends once the client is asked to stop.
  const base::Context& Quit() const { return quit_; }
  // Asks the client to stop; only the first call counts.
  void RequestQuit() { quitNow_(); }
  // Asks the client to stop 1.5 seconds from now, for a successor app that takes over.
  void StepAside();

  // Whether the request carries this run's session cookie.
  bool hasSession(const base::http::Request& r) const;
  const std::string& session() const { return session_; }
  // The listening port's text, known once `Handler` was made.
  const std::string& port() const { return port_; }

  // Forwards the request to the gateway with the stored key.
  void proxy(base::http::ResponseWriter& w, base::http::Request& r) const;

 private:
  void guard(const base::http::Handler& routes, base::http::ResponseWriter& w, base::http::Request& r) const;
  void passThrough(base::http::ResponseWriter& w, base::http::Request& r) const;

  const std::string session_;
  std::string port_;
  base::Context quit_;
  base::CancelFunc quitNow_;
};

std::unique_ptr<Server> NewServer(Store& store, std::shared_ptr<Platform> platform, std::shared_ptr<Manager> contrib,
                                  std::string version);

// The page assets served without a session: "/", "/healthz" and the root files.
bool isPublicUIAsset(std::string_view path);
// The Ollama-compatible paths.
bool ollamaPath(std::string_view path);
// Model and agent work that the update drain waits for: POST under "/v1/", under
// "/api/hive/" and on the Ollama-compatible paths.
bool isActiveWorkRequest(const base::http::Request& r);

}  // namespace client
