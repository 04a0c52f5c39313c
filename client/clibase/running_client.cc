/*
 * Finds a client core on loopback and exchanges JSON with it. A search first drops addresses whose
 * listeners are not all this user's, then probes the others with a connection and a GET of "/",
 * and keeps the cookies of the first that answers as a client. The search by folder runs the same
 * probe on the one address its holder recorded. Both callClient overloads serialise their body and
 * meet in one function, which adds the session and turns the answer into a value or an error.
 */
#include "client/clibase/running_client.h"

#include <unistd.h>

#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/http/dial.h"
#include "base/http/handler.h"
#include "base/http/url.h"
#include "base/json_loose.h"
#include "base/net/socket_owner.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "client/fetch/unreachable.h"
#include "client/settings/usual_port.h"
#include "client/system/folder_lock.h"

namespace client {
namespace {

// None when the tables cannot be read, which trusts no port.
bool ownedBy(const base::Result<base::net::SocketTables>& tables, std::string_view address, uid_t uid) {
  if (!tables) return false;
  std::vector<uid_t> owners = base::net::SocketOwners(*tables, address);
  // Without this test an address nobody listens on would pass the loop below and count as owned.
  if (owners.empty()) return false;
  for (uid_t o : owners) {
    if (o != uid) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> clientAddrs() {
  std::vector<std::string> out;
  for (int port = UsualPort(), last = LastFallbackPort(); port <= last; ++port) out.push_back("127.0.0.1:" + std::to_string(port));
  return out;
}

bool listenerIsOwnedBy(std::string_view address, uid_t uid) { return ownedBy(base::net::ReadSocketTables(), address, uid); }

std::optional<RunningClient> runningClient(const std::vector<std::string>& addrs) {
  base::http::ClientOptions opts{.timeout = base::kSecond * 10};
  opts.maxRedirects = 10;
  auto http = std::make_shared<base::http::Client>(opts);
  const uid_t self = ::geteuid();
  // Read once, so each address is judged against the same snapshot.
  const auto tables = base::net::ReadSocketTables();
  for (const auto& addr : addrs) {
    // A port that nothing of ours listens on is passed over without a connection.
    if (!ownedBy(tables, addr, self)) continue;
    // A short connection attempt comes before the GET, so an address that does not accept is given
    // up after 300 ms, not the client's 10 seconds.
    auto fd = base::http::DialTCP(base::Background(), addr, base::kMillisecond * 300, {});
    if (!fd) continue;
    ::close(*fd);
    auto resp = http->Get(base::Background(), "http://" + addr + "/");
    if (!resp) continue;
    if (resp->header().Get("X-Duvra").empty()) continue;
    std::string cookie;
    for (const auto& set : resp->header().Values("Set-Cookie")) {
      // Only the part before the first ";" goes back to the server: "a=1" and "tamsel_session=s;
      // HttpOnly" become "a=1; tamsel_session=s".
      std::string_view pair = set;
      pair = base::TrimSpace(pair.substr(0, pair.find(';')));
      if (pair.empty()) continue;
      if (!cookie.empty()) cookie += "; ";
      cookie += pair;
    }
    if (cookie.empty()) continue;
    return RunningClient{http, "http://" + addr, cookie};
  }
  return std::nullopt;
}

std::optional<RunningClient> runningClientOf(const std::string& data) {
  auto holder = FolderHolderOf(data);
  if (!holder || holder->page.empty()) return std::nullopt;
  auto url = base::http::ParseURL(holder->page);
  if (!url) return std::nullopt;
  // The recorded address is only a candidate: it must still pass the ownership, header and cookie
  // checks.
  return runningClient({url->host});
}

namespace {

base::Result<void> call(const RunningClient& c, const std::string& method, const std::string& path,
                        const std::string* body, nlohmann::json* target) {
  base::http::ClientRequest req;
  req.method = method;
  req.url = c.base + path;
  req.header.Set("X-Tamsel", "1");
  req.header.Set("Cookie", c.cookie);
  if (body) {
    req.body = *body;
    req.header.Set("Content-Type", "application/json");
  }
  auto resp = c.client->Do(base::Background(), std::move(req));
  if (!resp) return plainly(resp.error(), kRunningClientWords, true);
  std::string text;
  // Read before the status is judged, because the decoded value and the error message both come
  // from this text.
  if (auto r = resp->ReadUpTo(text, 1 << 20); !r) return r.error();
  const int status = resp->status();
  if (status >= 200 && status < 300) {
    // Without a target the text is not parsed, so a 2xx answer that is not JSON still succeeds.
    if (!target) return {};
    *target = base::json::ParseLoose(text);
    if (target->is_discarded()) return base::Error("客户端的回答不是 JSON");
    return {};
  }
  auto j = base::json::ParseLoose(text);
  // The order matters: each check makes the next one valid, and get<std::string> would throw on
  // another type. An empty message falls through to the status line.
  if (j.is_object() && j.contains("error") && j["error"].is_object() && j["error"].contains("message") &&
      j["error"]["message"].is_string() && !j["error"]["message"].get<std::string>().empty()) {
    return base::Error(j["error"]["message"].get<std::string>());
  }
  return base::Error(
      fmt::format("{} {}: {}", status, base::http::StatusText(status), base::TrimSpace(std::string_view(text))));
}

}  // namespace

base::Result<void> callClient(const RunningClient& c, const std::string& method, const std::string& path,
                              const nlohmann::json* body, nlohmann::json* target) {
  if (!body) return call(c, method, path, nullptr, target);
  const std::string text = body->dump();
  return call(c, method, path, &text, target);
}

base::Result<void> callClient(const RunningClient& c, const std::string& method, const std::string& path,
                              const nlohmann::ordered_json& body, nlohmann::json* target) {
  const std::string text = body.dump();
  return call(c, method, path, &text, target);
}

}  // namespace client
