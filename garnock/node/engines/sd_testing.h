// For the stable-diffusion.cpp tests: an engine folder holding the stand-ins under the
// real programs' names, a model with its further files, and an engine port whose
// neighbour 1000 up is free as well.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/http/client.h"
#include "base/json_loose.h"
#include "garnock/records/records.h"
#include "testing/standin/free_port.h"

namespace garnock {

struct sdFolder {
  base::fs::TempDir tmp;
  std::string engine = tmp.Path("sdcpp");
  Assignment a;
  int port = 0;
  base::http::Client client;

  explicit sdFolder(bool video) {
    EXPECT_TRUE(base::fs::MkdirAll(engine));
    EXPECT_EQ(::symlink(SD_SERVER_STANDIN, base::fs::Join(engine, "sd-server").c_str()), 0);
    EXPECT_EQ(::symlink(SD_CLI_STANDIN, base::fs::Join(engine, "sd-cli").c_str()), 0);
    for (const char* f : {"model.gguf", "vae.safetensors", "umt5.gguf", "other.bin"}) {
      EXPECT_TRUE(base::fs::WriteAtomic(tmp.Path(f), "weights", 0644));
    }
    a.Model = video ? "wan-1.3b" : "sdxl";
    a.Kind = "sdcpp";
    a.File = tmp.Path("model.gguf");
    a.Aux = {{.Role = "vae", .File = tmp.Path("vae.safetensors"), .SHA256 = "s", .Size = 1},
             {.Role = "clip_vision", .File = tmp.Path("other.bin"), .SHA256 = "s", .Size = 1},
             {.Role = video ? "t5xxl" : "clip_l", .File = tmp.Path("umt5.gguf"), .SHA256 = "s", .Size = 1}};
    if (video) a.SD = SDParams{.Mode = "video"};
    // sd-server listens 1000 above the engine's port, as an engine does above its node's.
    port = standin::NodePortWithFreeEngine();
    EXPECT_NE(port, 0);
  }

  // A socket bound to the loopback port without listening, or -1: while it is held the
  // port refuses connections, and no parallel test's server can take it.
  static int bindOnly(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  void mode(const nlohmann::json& settings) {
    ASSERT_TRUE(base::fs::WriteAtomic(base::fs::Join(engine, "standin.json"), settings.dump(), 0644));
  }
  std::string file(const std::string& name) const {
    return base::fs::ReadFile(base::fs::Join(engine, name)).value_or("");
  }
  // The lines of a log the stand-ins append to.
  std::vector<nlohmann::json> lines(const std::string& name) const {
    std::vector<nlohmann::json> out;
    std::string text = file(name);
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) break;
      out.push_back(base::json::ParseLoose(text.substr(at, end - at)));
      at = end + 1;
    }
    return out;
  }

  struct answer {
    int status = 0;
    std::string body, type;
  };
  answer get(const std::string& path) {
    auto resp = client.Get(base::Background(), url(path));
    if (!resp) return {0, resp.error().message(), ""};
    return {resp->status(), resp->ReadAll().value_or(""), resp->header().Get("Content-Type")};
  }
  answer post(const std::string& path, const std::string& body, const base::Context& ctx = {}) {
    auto resp = client.Post(ctx, url(path), "application/json", body);
    if (!resp) return {0, resp.error().message(), ""};
    return {resp->status(), resp->ReadAll().value_or(""), resp->header().Get("Content-Type")};
  }
};

// Polls `ok` for up to a minute.
template <typename F>
bool eventually(F ok) {
  for (int i = 0; i < 6000; ++i) {
    if (ok()) return true;
    base::Background().Wait(base::kMillisecond * 10);
  }
  return ok();
}

}  // namespace garnock
