// For the model store's tests: two HTTPS file hosts (primary "localhost" and mirror
// "127.0.0.1", two host names for the host-mirror table), a fetcher on a moved clock whose
// client trusts both, and helpers to wait on partial files.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/fs.h"
#include "base/http/client.h"
#include "garnock/node/models/model_fetcher.h"
#include "testing/fileserver/fileserver.h"
#include "testing/fileserver/test_files.h"

namespace garnock {

using standin::awaitFileSize;
using standin::digestOf;
using standin::patterned;

inline std::shared_ptr<base::http::Client> clientTrusting(const std::string& rootsPEM) {
  base::http::ClientOptions o;
  o.tls = base::http::TLSClientConfig{};
  o.tls->rootsPEM = rootsPEM;
  return std::make_shared<base::http::Client>(o);
}

class FetcherTest : public ::testing::Test {
 protected:
  explicit FetcherTest(int64_t budget = 0)
      : primary({.tls = true, .host = "localhost"}), mirror({.tls = true}), f(tmp.Path("models"), budget) {
    EXPECT_TRUE(primary.ok() && mirror.ok());
    f.client = clientTrusting(primary.caPEM() + mirror.caPEM());
    f.now = &clock;
    f.mirrors.clear();
    EXPECT_TRUE(base::fs::MkdirAll(f.dir, 0755));
  }

  Assignment assignment(std::string url, std::vector<std::string> mirrors = {}, std::string file = "m.gguf") {
    Assignment a;
    a.Model = "m";
    a.File = base::fs::Join(f.dir, file);
    a.URL = std::move(url);
    a.Mirrors = std::move(mirrors);
    return a;
  }
  std::shared_ptr<fetchState> job() { return std::make_shared<fetchState>(); }
  std::string read(const std::string& path) { return base::fs::ReadFile(path).value_or("<none>"); }

  base::fs::TempDir tmp;
  standin::FileServer primary, mirror;
  base::FakeClock clock;
  modelFetcher f;
};

}  // namespace garnock
