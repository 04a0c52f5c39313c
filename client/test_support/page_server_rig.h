// A page server on 127.0.0.1:0 in front of a gateway stand-in, for the page server's tests.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/http/server.h"
#include "base/json_loose.h"
#include "client/pages/server.h"
#include "client/platform/failover.h"
#include "client/test_support/gateway_test_support.h"

namespace client::testing {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int status = 0;
  base::http::Header header;
  std::string body;
};

class PageServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto gw = testing::StartGateway(tmp);
    ASSERT_TRUE(gw) << gw.error().message();
    gateway = std::move(*gw);
    auto s = OpenStore(tmp.Path("data"), "https://gateway.tembra.net");
    ASSERT_TRUE(s) << s.error().message();
    store = std::move(*s);
    auto platform = std::make_shared<Platform>(gateway.url, DefaultTransport(testing::Trusting({&gateway})));
    manager = NewManager(*store, nullptr, tmp.Path("data"), "garnock");
    manager->Detect = [] { return std::vector<GPU>{}; };
    server = NewServer(*store, platform, manager, "1.2.3");
    server->Drain = NewDrainTracker();
    server->Auto.Dir = tmp.Path("autostart");  // never the user's own sign-in entries
    server->ProxyTransport = DefaultTransport(testing::Trusting({&gateway}));
    http = std::make_unique<base::http::Server>([this](base::http::ResponseWriter& w, base::http::Request& r) { handler(w, r); });
    ASSERT_TRUE(http->Listen("127.0.0.1:0"));
    port = std::to_string(http->port());
    beforeHandler();
    handler = server->Handler(port);
  }
  // Where a test gives the server what its handler is made over (its local engines).
  virtual void beforeHandler() {}

  Reply call(const std::string& method, const std::string& path, const Fields& fields = {}, std::string body = "") {
    base::http::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + port + path;
    req.body = std::move(body);
    for (const auto& [k, v] : fields) req.header.Set(k, v);
    auto resp = client.Do(base::Background(), req);
    if (!resp) {
      ADD_FAILURE() << resp.error().message();
      return {};
    }
    Reply r{resp->status(), resp->header(), ""};
    r.body = resp->ReadAll(1 << 20).value_or("");
    return r;
  }

  // The session cookie as the root page hands it out.
  std::string cookie() {
    Reply root = call("GET", "/");
    std::string set = root.header.Get("Set-Cookie");
    return set.substr(0, set.find(';'));
  }

  // What the pages send: the session cookie and X-Tamsel.
  Fields page() {
    if (pageCookie.empty()) pageCookie = cookie();
    return {{"Cookie", pageCookie}, {"X-Tamsel", "1"}};
  }
  Reply post(const std::string& path, const nlohmann::json& body = nlohmann::json::object()) {
    return call("POST", path, page(), body.dump());
  }
  Reply get(const std::string& path) { return call("GET", path, page()); }
  // The reply body as JSON.
  static nlohmann::json asJSON(const Reply& r) { return base::json::ParseLoose(r.body); }
  static std::string message(const Reply& r) { return asJSON(r)["error"]["message"].get<std::string>(); }
  // The gateway stand-in's record of requests to `path`.
  nlohmann::json seen(const std::string& path) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& q : testing::Requests(gateway)) {
      if (q["path"] == path) out.push_back(q);
    }
    return out;
  }

  std::string pageCookie;
  base::fs::TempDir tmp;
  testing::Gateway gateway;
  std::unique_ptr<Store> store;
  std::shared_ptr<Manager> manager;
  std::unique_ptr<Server> server;
  base::http::Handler handler;
  std::unique_ptr<base::http::Server> http;
  std::string port;
  base::http::Client client;
};

}  // namespace client::testing
