// How a command reaches a client core that already runs: find it on its loopback
// addresses, keep the page session it hands out, and call its "/api/" routes.
//
//   auto running = client::runningClientOf(store.Dir());
//   if (running) {
//     nlohmann::json answer;
//     auto r = client::callClient(*running, "POST", "/api/localapi", &body, &answer);
//   }
//
// Any program on this computer can answer "X-Duvra" on one of the client's ports, and a
// command hands the client the user's choices (consent to share, the local API switch).
// So a port counts only when the socket listening on it belongs to the user running the
// command, as the kernel's socket tables tell.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// The addresses a client core listens on, in the order they are tried: 127.0.0.1 with
// the usual port and its fallbacks (18650 to 18699 unless TEMBRA_PAGE_PORT says otherwise).
std::vector<std::string> clientAddrs();

// Whether something listens on `address` ("127.0.0.1:18650") and every socket a
// connection there could reach belongs to `uid`.
bool listenerIsOwnedBy(std::string_view address, uid_t uid);

// The first of `addrs` that this user listens on and whose "/" answers with "X-Duvra"
// and sets a cookie; none when no address answers so.
std::optional<RunningClient> runningClient(const std::vector<std::string>& addrs = clientAddrs());

// The running client of the data folder `data`: the client that holds the folder, at the
// page address its lock record names, when that address answers as runningClient asks.
// None when no client holds the folder, or its holder has no page yet: a client on one of
// clientAddrs then serves another folder, since every client holds its own folder from
// before it listens until it ends, and no route of a client names its folder.
std::optional<RunningClient> runningClientOf(const std::string& data);

// Sends the method and path to the running client with "X-Tamsel" and the session, and
// the body as JSON when given; a 2xx answer (at most 1 MiB) is decoded into `target`
// when given. Another status fails with the answer's "error"."message", else with the
// status line and the trimmed text ("404 Not Found: no such route").
base::Result<void> callClient(const RunningClient& c, const std::string& method, const std::string& path,
                              const nlohmann::json* body, nlohmann::json* target);
// The same with an ordered record as the body.
base::Result<void> callClient(const RunningClient& c, const std::string& method, const std::string& path,
                              const nlohmann::ordered_json& body, nlohmann::json* target);

}  // namespace client
