// The node's path router to its controller: the controller's own address and its fronts
// (servers that pass TCP through to it) measured with the path selector, every
// connection to the controller's address sent to the best of them, real requests
// counted for and against the path, and the candidates kept current from the
// controller's signed front list, which is cached beside the key for the next start.
//
//   auto r = garnock::startPaths(ctx, caPEM, {.controllerURL = url, .frontsSeed = seeds,
//                                             .cachePath = stateFile(key, "fronts.json")});
//   ... enrol ...
//   (*r)->watch(controllerClient);
//   std::thread t([&] { garnock::refreshFronts(ctx, *controllerClient, url, caPEM, cache, **r); });
//
// The TLS handshake still runs end to end with the controller over whatever a front
// passes through, so a front can delay or drop the node's traffic but never read it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/http/tls.h"
#include "base/time.h"
#include "relay/pathsel/selector.h"

namespace garnock {

// The entries of a comma-separated list, blanks trimmed, empty entries and repeats dropped
// (the first occurrence stays), in order.
std::vector<std::string> splitAddrs(std::string_view list);

// host:port of an https URL (port 443 when none is written, an IPv6 host in brackets);
// "path selection needs an https controller URL" for another scheme or no host.
base::Result<std::string> hostPort(std::string_view url);

class pathRouter : public std::enable_shared_from_this<pathRouter> {
 public:
  pathRouter(std::string core, std::vector<std::string> candidates, base::http::TLSClientConfig probeTL,
             const base::Clock& clock);
  pathRouter(const pathRouter&) = delete;
  pathRouter& operator=(const pathRouter&) = delete;

  // Connections to the core address go to the selector's current address, walking on at
  // each failure (the selector switches after FailThreshold of them); any other address
  // is dialled directly.
  base::Result<int> Dial(const base::Context& ctx, std::string_view network, std::string_view address);
  // Connect plus TLS handshake with the controller of this CA; a front that leads
  // elsewhere fails the handshake, a lost try.
  base::Result<base::Duration> probe(const base::Context& ctx, const std::string& addr);
  // Counts the client's requests to the core for or against the current path, and drops
  // its idle connections at every switch.
  void watch(const std::shared_ptr<base::http::Client>& client);
  // The selector's switch callback.
  void switched(const std::string& from, const std::string& to);

  const std::string core;
  const std::unique_ptr<pathsel::Selector> sel;

 private:
  const base::http::TLSClientConfig probeTL_;
  std::mutex mu_;
  std::vector<std::weak_ptr<base::http::Client>> clients_;
};

// The candidates copied, the core appended when it is not among them, the selector's
// OnSwitch set to `switched`.
std::shared_ptr<pathRouter> newPathRouter(const std::string& core, const std::vector<std::string>& candidates,
                                          base::http::TLSClientConfig probeTL,
                                          const base::Clock& clock = base::SystemClock());

struct pathSettings {
  std::string controllerURL{};
  std::string frontsSeed{};  // the "-fronts-seed" value
  std::string cachePath{};   // the cached front list beside the key
};

// Builds the router over the cached front list (else the seeds), installs its Dial as the
// process-wide dial for controller and ledger links, runs a first probe round of at most
// 6 s and starts the periodic rounds (every 60 s, from 60 s on) in `rounds`, which ends
// with ctx.
base::Result<std::shared_ptr<pathRouter>> startPaths(const base::Context& ctx, std::string_view caPEM,
                                                     const pathSettings& s, std::thread& rounds,
                                                     const base::Clock& clock = base::SystemClock());

// Until ctx ends: fetch the front list through `client`, cache it and hand its addresses
// (then the core) to the selector; then wait an hour. A failed fetch keeps the candidates.
void refreshFronts(const base::Context& ctx, base::http::Client& client, std::string_view controllerURL,
                   std::string_view caPEM, const std::string& cachePath, pathRouter& router,
                   const base::Clock& clock = base::SystemClock());

}  // namespace garnock
