// How a command reaches a client core that already runs: find it on its loopback
// addresses, keep the page session it hands out, and call its "/api/" routes.
//
//   auto running = client::runningClient();
//   if (running) {
//     nlohmann::json answer;
//     auto r = client::callClient(*running, "POST", "/api/localapi", body, &answer);
//   }
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/http/client.h"

namespace client {

struct RunningClient {
  std::shared_ptr<base::http::Client> client;
  std::string base;    // "http://127.0.0.1:18650"
  std::string cookie;  // the session cookies, as a Cookie header value
};

// The addresses a client core listens on, in the order it tries them.
std::vector<std::string> clientAddrs();

// The first of `addrs` whose "/" answers with "X-Duvra" and sets a cookie; none when no
// address answers so.
std::optional<RunningClient> runningClient(const std::vector<std::string>& addrs = clientAddrs());

// Sends the method and path to the running client with "X-Tamsel" and the session, and
// the body as JSON when given; a 2xx answer (at most 1 MiB) is decoded into `target`
// when given. Another status fails with the answer's "error"."message", else the status
// and the trimmed text.
base::Result<void> callClient(const RunningClient& c, const std::string& method, const std::string& path,
                              const nlohmann::json* body, nlohmann::json* target);

}  // namespace client
