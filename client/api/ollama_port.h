// The Ollama port: programs that only know Ollama's default address find the client's
// Ollama-compatible router there, when the user switches "ollama_port" on. The client
// never competes with a real Ollama: while one is installed or running, or something else
// holds the port, the listener stays closed and the setting goes back off with the reason.
// The listener asks no token; it takes only requests addressed to the loopback address,
// none from web pages and none from another user's programs.
//
//   auto port = std::make_shared<client::OllamaPort>(store, router, presets, version);
//   std::thread([&] { port->Watch(shutdownCtx); }).detach();   // every 60 s
//   std::string reason = port->sync(ctx);                       // after a settings change
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/http/handler.h"
#include "base/http/server.h"
#include "client/api/presets.h"
#include "client/api/router.h"
#include "client/models/ollama.h"
#include "client/settings/store.h"

namespace client {

struct OllamaState {
  bool Installed = false;
  bool Running = false;   // an Ollama answers on the port
  bool PortBusy = false;  // something accepts connections there
  std::string Where{};    // the install path found; left out when empty
};
void to_json(nlohmann::ordered_json& j, const OllamaState& s);

// ~/.ollama, then the Windows install places when their variables are set.
std::vector<std::string> ollamaInstallPaths();
// "ollama" on the search path; empty when not found.
std::string lookOllamaPath();

using ollamaProbe = std::function<probeResult(const base::Context&)>;
OllamaState DetectOllama(const base::Context& ctx, const ollamaProbe& probe, const std::vector<std::string>& installPaths,
                         const std::function<std::string()>& lookPath = lookOllamaPath);

// The listener's guard: a loopback Host with the listener's port, no Origin, and a
// program of this user at the far end.
base::http::Handler guardOllamaPort(std::string port, base::http::Handler routes);

class OllamaPort {
 public:
  OllamaPort(Store& store, Router& router, PresetStore& presets, std::string version)
      : store_(store), router_(router), presets_(presets), version_(std::move(version)) {}
  ~OllamaPort() { close(); }

  // Where the listener listens and where Ollama is looked for; tests put other addresses
  // here, the program never does.
  std::string ListenAddr = "127.0.0.1:11434";
  std::string ProbeAddr = "127.0.0.1:11434";
  std::function<std::vector<std::string>()> InstallPaths = ollamaInstallPaths;
  std::function<std::string()> LookPath = lookOllamaPath;

  bool open();
  void close();
  // The port the open listener holds; 0 while closed.
  int port();
  // `ownPort`: the port our open listener holds, 0 while closed; the probe finding it
  // there is no other program on the port.
  OllamaState detect(const base::Context& ctx, int ownPort);
  // Brings the listener in line with the setting; the reason it stays closed, or empty.
  // One run at a time, so two runs cannot both listen and then switch the setting off.
  std::string sync(const base::Context& ctx);
  // Runs `sync` now and every 60 seconds until the context ends, then closes.
  void Watch(const base::Context& ctx);
  // "GET /api/ollama" and "POST /api/ollama".
  void api(base::http::ResponseWriter& w, base::http::Request& r);

 private:
  void closeLocked();
  nlohmann::ordered_json view(const base::Context& ctx);

  Store& store_;
  Router& router_;
  PresetStore& presets_;
  const std::string version_;
  std::mutex mu_;  // the listener record, held over a whole `sync`
  std::unique_ptr<base::http::Server> server_;
};

}  // namespace client
