// The API-share provider: lends the owner's upstream chat API to the network. It has no
// listening port. It long-polls the platform gateway with the models it offers, forwards
// each request it is handed to the upstream with the owner's upstream key (which never goes
// to the gateway), and streams the upstream's answer back to the gateway as it arrives.
// A daily token cap bounds the lending: past it nothing is announced until the next UTC day.
//
//   APIProvider p;
//   p.Gateway = "https://gateway.example.com"; p.GatewayKey = accountKey;
//   p.Upstream = "https://api.example.com/v1"; p.UpstreamKey = upstreamKey;
//   p.Models = models; p.Parallel = 2;
//   auto ok = p.Run(ctx);  // until ctx ends, then after every answer in flight
//
// Tests give Run a FakeClock (back-off, the cap's wait and the UTC day all go by it) and
// their own HTTP clients.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/json.h"
#include "base/time.h"
#include "garnock/apishare/models.h"

namespace garnock {

// One request handed out by the gateway.
struct providerOffer {
  std::string ID{};       // "id": the gateway's handle, the last path segment of the reply
  std::string Path{};     // "path": the API path the tenant called
  bool Stream = false;    // "stream"
  base::json::Raw Body{};  // "body": the tenant's request as it was received

  void ReadJSON(const base::json::Reader& r);
};

// What the upstream answered: its status, content type and the body still to be read.
struct upstreamAnswer {
  int status = 0;
  std::string contentType{};
  base::http::ClientResponse body;
};

class APIProvider {
 public:
  std::string Gateway{};
  std::string GatewayKey{};   // the owner's account key at the gateway
  std::string Upstream{};     // base address with its version path, e.g. ending in "/v1"
  std::string UpstreamKey{};  // sent to the upstream only
  std::vector<apiShareModel> Models{};
  int64_t Parallel = 0;
  int64_t DailyTokens = 0;  // 0 or less: no cap
  // Gateway calls; absent: a client without a time limit (a poll is a long poll).
  std::shared_ptr<base::http::Client> Client{};
  // Upstream calls; absent: a client with 300 seconds for each whole exchange.
  std::shared_ptr<base::http::Client> Up{};
  const base::Clock* clock = &base::SystemClock();

  // The poll loop. Fails at once when a setting is missing; otherwise runs until `ctx`
  // ends and returns once every answer it started has returned.
  base::Result<void> Run(const base::Context& ctx);

  // The claims of one poll; nothing once today's cap is reached.
  std::optional<nlohmann::ordered_json> claims();
  // One long poll: the offers the gateway hands out (none when it has no work).
  base::Result<std::vector<providerOffer>> poll(const base::Context& ctx, const nlohmann::ordered_json& claims);
  // Serves one offer and delivers the answer; every failure is logged, none returned.
  void answer(const base::Context& ctx, const std::string& id, const std::string& path, bool stream,
              const std::string& body);
  // The upstream's answer to one offer; a status other than 200 is an answer, not an error.
  base::Result<upstreamAnswer> callUpstream(const base::Context& ctx, const std::string& path, bool stream,
                                            const std::string& body);

  // The daily budget: whether today has room, and tokens served today.
  bool room();
  void add(int64_t tokens);
  // Tokens served on the current UTC day.
  int64_t usedToday();

 private:
  void rollLocked();
  base::http::Client& client();
  base::http::Client& up();

  std::mutex clientMu_;  // guards making Client and Up
  std::mutex mu_;        // guards day_ and used_
  std::string day_{};
  int64_t used_ = 0;
};

}  // namespace garnock
