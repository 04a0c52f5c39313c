// Test support: the dispatcher stand-in on 127.0.0.1 (port 0) and a host wired to it with
// a fake clock and a captured log.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/hive/host.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/log_capture.h"
#include "testing/hive_store/hive_store.h"

namespace agent::hive_testing {

inline constexpr const char* kAccountKey = "account-key";
inline constexpr const char* kHostToken = "host-token";

struct Rig {
  Rig() {
    server = std::make_unique<base::http::Server>(store.handler());
    EXPECT_TRUE(server->Listen("127.0.0.1:0"));
    base = "http://127.0.0.1:" + std::to_string(server->port());
    store.dispatcher().AddHostToken(kHostToken);
    key = *NewSealKey();
  }
  ~Rig() { (void)server->Shutdown(base::kSecond); }

  // A host with every required field, on the fake clock.
  void fill(HiveHost& h) {
    h.Dispatcher = base;
    h.Token = kHostToken;
    h.Client = client;
    h.Key = key;
    h.StoreFor = [](std::function<std::string()>) { return std::shared_ptr<agent::Store>(); };
    h.NewCell = [](const std::string&, const std::string&) { return base::Result<std::shared_ptr<Cell>>(nullptr); };
    h.WorkDir = dir.path();
    h.Name = "host-a";
    h.Facts.Slots = 2;
    h.Clock = &clock;
    h.Log = &log.logger;
  }

  // The recorded requests whose path starts with `path`.
  std::vector<standin::hive_store::Recorded> requests(std::string_view path) const {
    std::vector<standin::hive_store::Recorded> out;
    for (auto& r : store.Requests()) {
      if (r.path.starts_with(path)) out.push_back(r);
    }
    return out;
  }

  standin::hive_store::HiveStore store{kAccountKey};
  std::unique_ptr<base::http::Server> server;
  std::string base;
  std::shared_ptr<base::http::Client> client = std::make_shared<base::http::Client>();
  SealKey key = *NewSealKey();
  base::fs::TempDir dir;
  base::FakeClock clock;
  base::log::CapturedLog log;
};

inline std::string errorOf(const base::Result<void>& r) { return r ? "" : r.error().message(); }
template <typename T>
std::string errorOf(const base::Result<T>& r) {
  return r ? "" : r.error().message();
}

}  // namespace agent::hive_testing
