// Test support: a store of either kind on real ground. "file" is a FileStore in a fresh
// temporary folder; "http" is an HTTPStore that reaches the hive blob store stand-in over
// HTTPS on 127.0.0.1 (port 0), trusting only the stand-in's authority through UseCA.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "agent/store/file_store.h"
#include "agent/store/http_store.h"
#include "base/fs.h"
#include "base/http/server.h"
#include "testing/hive_store/hive_store.h"
#include "testing/standin/authority.h"

namespace agent::store_testing {

inline constexpr const char* kStandinToken = "hive-token";
inline const base::Context kCtx = base::Background();

struct StoreFixture {
  explicit StoreFixture(std::string kind) : kind(std::move(kind)) {
    if (this->kind == "file") {
      auto fs = NewFileStore(dir.Path("store"));
      EXPECT_TRUE(fs) << fs.error().message();
      file = *fs;
      store = file;
      return;
    }
    auto auth = standin::NewAuthority("hive store");
    EXPECT_TRUE(auth) << auth.error().message();
    caFile = dir.Path("ca.pem");
    EXPECT_TRUE(base::fs::WriteAtomic(caFile, auth->caPEM));
    hive = std::make_unique<standin::hive_store::HiveStore>(kStandinToken);
    server = std::make_unique<base::http::Server>(hive->handler(), base::http::ServerOptions{.tls = auth->tls});
    EXPECT_TRUE(server->Listen("127.0.0.1:0"));
    http = std::make_shared<HTTPStore>();
    http->BaseURL = "https://127.0.0.1:" + std::to_string(server->port());
    http->Token = kStandinToken;
    auto ok = http->UseCA(caFile);
    EXPECT_TRUE(ok) << ok.error().message();
    store = http;
  }
  ~StoreFixture() {
    if (server) (void)server->Shutdown(base::kSecond);
  }

  // The files under "blobs/" of a file store.
  std::vector<std::string> blobFiles() const {
    std::vector<std::string> out;
    const std::string root = dir.Path("store/blobs");
    for (const auto& sub : list(root)) {
      for (const auto& name : list(root + "/" + sub)) out.push_back(sub + "/" + name);
    }
    return out;
  }
  std::string blobFile(const std::string& id) const { return dir.Path("store/blobs/" + id.substr(0, 2) + "/" + id); }
  std::string headFile(const std::string& name) const { return dir.Path("store/heads/" + name); }

  // The names in a folder, without "." and "..", sorted; none when it cannot be read.
  static std::vector<std::string> list(const std::string& folder) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(folder.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") out.push_back(name);
      }
      ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string kind;
  base::fs::TempDir dir;
  std::string caFile;
  std::shared_ptr<FileStore> file;
  std::unique_ptr<standin::hive_store::HiveStore> hive;
  std::unique_ptr<base::http::Server> server;
  std::shared_ptr<HTTPStore> http;
  std::shared_ptr<Store> store;
};

}  // namespace agent::store_testing
