// What the tests of the account, key, square, app and autopilot commands share: a data
// folder whose settings name the gateway stand-in, served in this process on 127.0.0.1,
// and a page that answers as a running client of that folder.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/json_loose.h"
#include "client/settings/store.h"
#include "client/system/folder_lock.h"
#include "testing/gateway/gateway.h"

namespace client::accountrig {

using nlohmann::json;

struct Ran {
  int code;
  std::string out, err;
};

// The gateway stand-in over plain http, as a gateway on this computer may be given.
struct StandIn {
  StandIn() : srv(gw.handler()) {
    EXPECT_TRUE(srv.Listen("127.0.0.1:0"));
    host = "127.0.0.1:" + std::to_string(srv.port());
    url = "http://" + host;
  }
  void script(const json& s) const {
    base::http::Client c;
    auto r = c.Post(base::Background(), url + "/standin/script", "application/json", s.dump());
    ASSERT_TRUE(r && r->status() == 200);
  }
  // What reached the gateway, and forgets it.
  json requests() const {
    base::http::Client c;
    auto r = c.Get(base::Background(), url + "/standin/requests");
    if (!r) return json::array();
    json all = base::json::ParseLoose(r->ReadAll(1 << 24).value_or("{}"))["requests"];
    json fresh = json::array();
    for (size_t i = seen; i < all.size(); ++i) fresh.push_back(all[i]);
    seen = all.size();
    return fresh;
  }
  // Nothing answers at the address any more.
  void stop() { (void)srv.Shutdown(base::Duration()); }

  standin::gateway::Gateway gw;
  base::http::Server srv;
  std::string host, url;
  mutable size_t seen = 0;
};

// A data folder whose "gateway" setting is `gateway`.
struct Folder {
  explicit Folder(const std::string& gateway = "https://gateway.example") {
    auto s = OpenStore(dir(), "https://gateway.example");
    EXPECT_TRUE(s);
    store = std::move(*s);
    EXPECT_TRUE(store->Update([&](Config& c) { c.Gateway = gateway; }));
  }
  std::string dir() const { return tmp.Path("data"); }
  std::string file(const std::string& name) const { return base::fs::ReadFile(tmp.Path("data/" + name)).value_or(""); }
  json config() const { return base::json::ParseLoose(file("config.json")); }

  base::fs::TempDir tmp;
  std::unique_ptr<Store> store;
};

// A page that answers as a client does, holding `data` as the client of that folder.
struct ClientPage {
  explicit ClientPage(const std::string& data) {
    srv = std::make_unique<base::http::Server>([](base::http::ResponseWriter& w, base::http::Request&) {
      w.header().Set("X-Duvra", "1");
      w.header().Add("Set-Cookie", "tamsel_session=abc; Path=/");
      w.WriteHeader(200);
    });
    EXPECT_TRUE(srv->Listen("127.0.0.1:0"));
    auto taken = HoldFolder(data);
    EXPECT_TRUE(taken && *taken);
    if (!taken || !*taken) return;
    held = std::move(*taken);
    EXPECT_TRUE(held->Record("http://127.0.0.1:" + std::to_string(srv->port()) + "/"));
  }
  std::unique_ptr<base::http::Server> srv;
  std::unique_ptr<FolderLock> held;
};

inline std::string shown(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "]";
  return s;
}

}  // namespace client::accountrig
