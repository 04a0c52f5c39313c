// The model hosts' stand-in served inside a test's own process: the hub and its storage,
// each on a port of its own on 127.0.0.1 under one fresh authority, for tests that cannot
// start the hub_standin program as a child or need no other process.
//
//   standin::ServedHub hub;
//   hub.steer("hf", {{"repo", "Owner/Tiny-GGUF"}, {"files", {{{"path", "m.gguf"}, {"file", path}}}}});
//   client trusts hub.caPEM; fetches hub.url + "/Owner/Tiny-GGUF/resolve/main/m.gguf"
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "base/http/server.h"
#include "base/json_loose.h"
#include "testing/hub/hub.h"
#include "testing/standin/authority.h"

namespace standin {

struct ServedHub {
  ServedHub() {
    auto auth = NewAuthority("model hub");
    if (!auth) return;
    caPEM = auth->caPEM;
    storage = std::make_unique<base::http::Server>(hub.storageHandler(), base::http::ServerOptions{.tls = auth->tls});
    api = std::make_unique<base::http::Server>(hub.handler(), base::http::ServerOptions{.tls = auth->tls});
    if (!storage->Listen("127.0.0.1:0") || !api->Listen("127.0.0.1:0")) return;
    hub.setStorage("https://127.0.0.1:" + std::to_string(storage->port()));
    url = "https://127.0.0.1:" + std::to_string(api->port());
  }
  ~ServedHub() {
    if (api) (void)api->Shutdown(base::Duration());
    if (storage) (void)storage->Shutdown(base::Duration());
  }
  bool ok() const { return !url.empty(); }

  // A steering call (GET when `body` is null); the stand-in's answer as JSON.
  nlohmann::json steer(const std::string& what, const nlohmann::json& body = nullptr) const {
    base::http::ClientOptions o;
    o.tls = base::http::TLSClientConfig{};
    o.tls->rootsPEM = caPEM;
    base::http::Client c(o);
    base::http::ClientRequest req;
    req.method = body.is_null() ? "GET" : "POST";
    req.url = url + "/standin/" + what;
    if (!body.is_null()) req.body = body.dump();
    auto resp = c.Do(base::Background(), req);
    if (!resp) return nullptr;
    return base::json::ParseLoose(resp->ReadAll(1 << 24).value_or(""));
  }

  Hub hub;
  std::string url;  // "https://127.0.0.1:<port>"
  std::string caPEM;
  std::unique_ptr<base::http::Server> storage, api;
};

}  // namespace standin
