// The platform gateway's host names and the order in which a request tries them.
//
// The gateway answers under several names: the address in the settings (the primary), a
// built-in list, a list that verified release manifests replace (kept in
// "endpoints.json"), and the nearby sites that site ranking measures. The failover
// transport (failover.h) asks `order` for every request and tells `worked` which host
// answered, so the host that answered last is tried first next time.
//
//   auto eps = client::OpenEndpoints(dataDir, {std::string(client::kDefaultGateway)});
//   eps->SetPrimary(cfg.Gateway);
//   eps->order("gateway.tembra.net");   // {sticky, sites..., the host itself, known...}
//
// Only "version" and the cleaned address list persist; the sticky host, the primary and
// the sites live in memory for the run. One lock guards everything; it is never held
// while a request is under way.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/http/client.h"
#include "base/time.h"
#include "relay/pathsel/selector.h"

namespace client {

// A queue with room for one signal: sending never blocks, and a signal sent while one is
// pending is dropped. Site ranking waits on it for an early pass.
class KickQueue {
 public:
  void Send();
  // Takes a pending signal; false when none is pending.
  bool TryTake();
  // Waits for a signal and takes it; false when the context ended first.
  bool Wait(const base::Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

class Endpoints {
 public:
  // `path` is the "endpoints.json" that `Learn` writes; empty: nothing is written.
  Endpoints(std::string path, std::string version, std::vector<std::string> urls);

  // Adopts the gateway addresses of a verified release manifest, unless none of them is
  // valid or the stored version is newer than `version`; the file is rewritten (0600), and
  // a failed write leaves the addresses in memory only.
  void Learn(std::string_view version, const std::vector<std::string>& addresses);
  // Records the scheme and host (and port, as written) of the settings' gateway address;
  // an address that does not parse keeps the old one.
  void SetPrimary(std::string_view gatewayAddress);

  // The hosts to try for a request to `host`, first the one to try first; empty when the
  // host is not the gateway's (neither primary, a site nor a known address).
  std::vector<std::string> order(std::string_view host) const;
  // Makes `host` the first one tried next time.
  void worked(std::string_view host);
  // Asks site ranking for an early pass; never blocks, and does nothing before site
  // ranking has made its queue.
  void failedFirst();

  // Site ranking's side: the queue it waits on, made on first use, and its result, the
  // bare host names of the sites, nearest first (the first becomes sticky). `setSites`
  // tells whether the first site changed; an empty list changes nothing.
  std::shared_ptr<KickQueue> kick();
  bool setSites(std::vector<std::string> nearestFirst);
  std::vector<std::string> sites() const;

  // Site ranking (sites.cc). The background loop: a pass at once, every five minutes,
  // and five seconds after `failedFirst`; a pass is left out while `skip` says so (Tor
  // on). A pass whose site list fails waits 5 s, then twice as long after each further
  // failure up to an hour, whatever `failedFirst` says meanwhile. `client` asks the
  // primary itself: the list is the configured gateway's, so no other host stands in.
  // Returns when the context ends.
  void RunSites(const base::Context& ctx, base::http::RoundTripFunc client, std::function<bool()> skip,
                const base::Clock& clock = base::SystemClock());
  // One pass: fetch the primary's site list (with the primary's own scheme), probe the
  // sites, publish the ranking. False when the list could not be had.
  bool rankSites(const base::Context& ctx, const base::http::RoundTripFunc& client, const pathsel::Probe& probe);
  // The probe of the loop's passes; unset: the TLS handshake time to the site.
  void setMeasure(pathsel::Probe probe);

  std::string Version() const;
  std::vector<std::string> URLs() const;
  // "https://" and the host that answered last, or empty.
  std::string sticky() const;
  std::string primary() const;
  // The primary as an address: its scheme, "://" and host; empty before `SetPrimary`.
  std::string primaryURL() const;

 private:
  const std::string path_;
  mutable std::mutex mu_;
  std::string version_;
  std::vector<std::string> urls_;
  std::string sticky_;
  std::string primary_;
  std::string primaryScheme_;
  std::vector<std::string> sites_;
  std::shared_ptr<KickQueue> kick_;
  pathsel::Probe measure_;
  // Made by the first pass that has sites and kept, so its window spans passes.
  std::shared_ptr<pathsel::Selector> sel_;
};

// The valid, distinct gateway addresses of a list, in its order, each as "https://" and
// the lower-case host (with its port when one was given). An address is valid when it
// parses, is https, has a host and no user information, query or path other than "/".
std::vector<std::string> cleanEndpoints(const std::vector<std::string>& addresses);

// The process's endpoints: "endpoints.json" of the data folder, or the built-in list
// when the file is missing, unreadable or holds no valid address (its version stays).
std::shared_ptr<Endpoints> OpenEndpoints(const std::string& dataDir, const std::vector<std::string>& builtIn);

}  // namespace client
