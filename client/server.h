// The page server that this build answers with: the client's mark on every reply, its
// health and the request to stop. The pages, the account and settings routes, the local
// model API and the gateway pass-through join it with their own parts.
//
//   auto server = client::NewServer(*store, std::string(client::Version()));
//   server->Drain = tracker;
//   listener->Serve(server->Handler(port));
//   server->Quit().Wait();   // POST /api/quit
//
// Every reply carries the six reply headers, among them `X-Duvra: 1`, by which a second
// start and the command line recognise a running client. Requests must be addressed to
// this computer (Host 127.0.0.1, localhost or [::1] with a port), must not come from
// another site (Origin), and every method but GET and HEAD must carry `X-Tamsel`, which
// no web page can add to a request to another site without the client's consent.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/http/handler.h"
#include "client/drain.h"
#include "client/store.h"

namespace client {

class Server {
 public:
  Server(Store& store, std::string version);

  Store& store;
  const std::string Version;
  // The tracker of active work: the desktop link's in desktop mode.
  std::shared_ptr<DrainTracker> Drain;

  // The handler of the page's listener on `port` (the listen address's port text).
  base::http::Handler Handler(std::string port);
  // Ends once the client is asked to stop (POST /api/quit).
  const base::Context& Quit() const { return quit_; }
  // Asks the client to stop; only the first call counts.
  void RequestQuit() { quitNow_(); }

 private:
  std::string port_;
  base::Context quit_;
  base::CancelFunc quitNow_;
};

std::unique_ptr<Server> NewServer(Store& store, std::string version);

// The JSON reply of every route: Content-Type "application/json", the status, the value
// and a line end.
void writeJSON(base::http::ResponseWriter& w, int status, const nlohmann::ordered_json& value);
// {"error":{"message": message}} with the status.
void writeErr(base::http::ResponseWriter& w, int status, std::string_view message);

}  // namespace client
