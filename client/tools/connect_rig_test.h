// The connect command as its tests meet it: a temporary home folder for the tools' files, a
// data folder with its settings store, and a LAN name lookup that answers without the
// network.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "client/test_support/scoped_env.h"
#include "client/tools/connect.h"
#include "client/tools/connect_apply.h"

namespace client::testing {

struct connectRun {
  int code;
  std::string out, err;
};

// A socket on 127.0.0.1 that accepts connections, or, not listening, refuses them; held
// for the test so that no other program takes its port meanwhile.
struct heldPort {
  explicit heldPort(bool listening) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (listening) {
      EXPECT_EQ(::listen(fd, 4), 0);
    }
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
    address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~heldPort() { ::close(fd); }
  int fd;
  std::string address;
};

class ConnectRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::fs::MkdirAll(home()));
    auto s = OpenStore(tmp.Path("data"), "https://gateway.example");
    ASSERT_TRUE(s) << s.error().message();
    store = std::move(*s);
    lanAnswers({"127.0.0.1", "192.168.1.5"});
    savedProbe = ollamaProbeAddress();
    ollamaProbeAddress() = closedPort.address;  // never the real Ollama port
  }
  void TearDown() override {
    connectLanLookup() = nullptr;
    ollamaProbeAddress() = savedProbe;
  }

  // What the lookup of the LAN host name answers from now on.
  static void lanAnswers(std::vector<std::string> addresses) {
    connectLanLookup() = [addresses](const base::Context&, const std::string&) -> base::Result<std::vector<std::string>> {
      return addresses;
    };
  }

  connectRun connect(std::vector<std::string> args) {
    std::ostringstream out, err;
    const int code = cliConnect(*store, args, out, err);
    return {code, out.str(), err.str()};
  }

  std::string home() const { return tmp.Path("home"); }
  std::string at(const std::string& rel) const { return base::fs::Join(home(), rel); }
  std::string read(const std::string& rel) const { return base::fs::ReadFile(at(rel)).value_or("<missing>"); }
  void write(const std::string& rel, const std::string& text) const {
    const std::string path = at(rel);
    ASSERT_TRUE(base::fs::MkdirAll(path.substr(0, path.rfind('/'))));
    ASSERT_TRUE(base::fs::WriteAtomic(path, text, 0644));
  }
  mode_t mode(const std::string& rel) const {
    struct stat st{};
    if (::stat(at(rel).c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }
  void turnLocalAPIOn() {
    ASSERT_TRUE(store->Update([](Config& c) { c.LocalAPI = true; }));
    ASSERT_TRUE(store->NewLocalToken());
  }

  base::fs::TempDir tmp;
  ScopedEnv homeEnv{"HOME", tmp.Path("home").c_str()};
  ScopedEnv ollamaEnv{"OLLAMA_MODELS", nullptr};
  std::unique_ptr<Store> store;
  heldPort closedPort{false};
  std::string savedProbe;
};

// How often `needle` occurs in `text`.
inline size_t occurrences(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace client::testing
