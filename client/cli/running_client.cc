#include "client/cli/running_client.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/http/dial.h"
#include "base/strings.h"

namespace client {

std::vector<std::string> clientAddrs() {
  std::vector<std::string> out;
  for (int port = 18650; port <= 18699; ++port) out.push_back("127.0.0.1:" + std::to_string(port));
  return out;
}

std::optional<RunningClient> runningClient(const std::vector<std::string>& addrs) {
  auto http = std::make_shared<base::http::Client>(base::http::ClientOptions{.timeout = base::kSecond * 10});
  for (const auto& addr : addrs) {
    auto fd = base::http::DialTCP(base::Background(), addr, base::kMillisecond * 300, {});
    if (!fd) continue;
    ::close(*fd);
    auto resp = http->Get(base::Background(), "http://" + addr + "/");
    if (!resp) continue;
    (void)resp->ReadAll(1 << 20);
    if (resp->header().Get("X-Duvra").empty()) continue;
    std::string cookie;
    for (const auto& set : resp->header().Values("Set-Cookie")) {
      std::string_view pair = set;
      pair = pair.substr(0, pair.find(';'));
      if (pair.empty()) continue;
      if (!cookie.empty()) cookie += "; ";
      cookie += base::TrimSpace(pair);
    }
    if (cookie.empty()) continue;
    return RunningClient{http, "http://" + addr, cookie};
  }
  return std::nullopt;
}

base::Result<void> callClient(const RunningClient& c, const std::string& method, const std::string& path,
                              const nlohmann::json* body, nlohmann::json* target) {
  base::http::ClientRequest req;
  req.method = method;
  req.url = c.base + path;
  req.header.Set("X-Tamsel", "1");
  req.header.Set("Cookie", c.cookie);
  if (body) {
    req.body = body->dump();
    req.header.Set("Content-Type", "application/json");
  }
  auto resp = c.client->Do(base::Background(), std::move(req));
  if (!resp) return resp.error();
  std::string text;
  if (auto r = resp->ReadUpTo(text, 1 << 20); !r) return r.error();
  const int status = resp->status();
  if (status >= 200 && status < 300) {
    if (!target) return {};
    *target = nlohmann::json::parse(text, nullptr, false);
    if (target->is_discarded()) return base::Error("the client's answer is not JSON");
    return {};
  }
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_object() && j.contains("error") && j["error"].is_object() && j["error"].contains("message") &&
      j["error"]["message"].is_string()) {
    return base::Error(j["error"]["message"].get<std::string>());
  }
  return base::Error(std::to_string(status) + ": " + std::string(base::TrimSpace(text)));
}

}  // namespace client
