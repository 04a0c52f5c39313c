// For the model store's tests: two HTTPS file hosts (primary "localhost" and mirror
// "127.0.0.1", two host names for the host-mirror table), a fetcher on a moved clock whose
// client trusts both, and helpers to wait on partial files.
#pragma once

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "garnock/node/models/model_fetcher.h"
#include "testing/fileserver/fileserver.h"

namespace garnock {

inline std::string digestOf(std::string_view data) { return base::HexEncode(base::crypto::SHA256(data)); }

inline std::string patterned(size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char((i * 131 + i / 977 + size_t(seed)) & 0xff);
  return s;
}

// Blocks until the file at `path` holds at least `n` bytes; its folder must exist.
inline void awaitFileSize(const std::string& path, int64_t n) {
  int fd = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(inotify_add_watch(fd, path.substr(0, path.rfind('/')).c_str(), IN_MODIFY | IN_CREATE), 0);
  auto size = [&] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
  };
  char events[4096];
  while (size() < n) {
    if (::read(fd, events, sizeof events) <= 0) break;
  }
  ::close(fd);
}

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
