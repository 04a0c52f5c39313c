// The model-address tests' hosts: two hubs (testing/hub) standing for Hugging Face and its
// mirror, the first also the Ollama registry and site, with sparse GGUF files behind real
// headers published into them.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/client.h"
#include "base/json_loose.h"
#include "client/pull/endpoints.h"
#include "client/test_support/hub_rig.h"
#include "fit/gguf_test_builder.h"

namespace client {

// A real GGUF header of an 8B-like llama; `pad` bytes of one more text make it slow to read
// through a paced hub.
inline std::string header(const std::string& basename = "", const std::string& sizeLabel = "", size_t pad = 0) {
  fit::testing::GGUFBuilder b;
  b.text("general.architecture", "llama");
  if (!basename.empty()) b.text("general.basename", basename);
  if (!sizeLabel.empty()) b.text("general.size_label", sizeLabel);
  if (pad != 0) b.text("general.description", std::string(pad, 'x'));
  return b.u32("llama.block_count", 32)
      .u32("llama.embedding_length", 4096)
      .u32("llama.attention.head_count", 32)
      .u32("llama.attention.head_count_kv", 8)
      .u32("llama.context_length", 32768)
      .bytes();
}

class HubRig : public ::testing::Test {
 protected:
  HubRig() : main(testing::StartHub(tmp)), mirror(testing::StartHub(tmp)), http(testing::TrustingHubs({&main, &mirror})) {
    saved = endpointsForPulls();
    endpointsForPulls().hfBases = {main.url, mirror.url};
    endpointsForPulls().ollamaRegistryBase = main.url;
    endpointsForPulls().ollamaSiteBase = main.url;
  }
  ~HubRig() override { endpointsForPulls() = saved; }

  // A sparse file of `size` bytes that begins with a real header.
  std::string gguf(const std::string& name, int64_t size, const std::string& head = header()) {
    const std::string path = tmp.Path(name);
    {
      std::ofstream f(path, std::ios::binary);
      f << head;
    }
    std::filesystem::resize_file(path, std::max<int64_t>(size, int64_t(head.size())));
    return path;
  }
  void publish(const std::string& repo, const std::vector<std::pair<std::string, int64_t>>& files,
               const std::string& head = header()) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [path, size] : files) {
      std::string local = path;
      for (char& c : local) c = c == '/' ? '_' : c;
      std::string owner = repo;
      std::replace(owner.begin(), owner.end(), '/', '-');
      list.push_back({{"path", path}, {"file", gguf(owner + "-" + local, size, head)}});
    }
    testing::Steer(main, "hf", {{"repo", repo}, {"files", list}});
  }
  // Reads of a file's bytes asked of the hub; the storage it hands them on to is not counted.
  int rangeRequests(const testing::Hub& h) {
    int n = 0;
    const nlohmann::json seen = testing::Steer(h, "requests");
    for (const auto& r : seen["requests"]) {
      n += r["range"] != "" && !r["path"].get<std::string>().starts_with("/repos/") ? 1 : 0;
    }
    return n;
  }

  base::fs::TempDir tmp;
  testing::Hub main, mirror;
  base::http::Client http;
  pullEndpoints saved;
};

// One request to a local server: its status and its body as JSON (0 and null when it failed).
inline std::pair<int, nlohmann::json> callLocal(int port, const std::string& method, const std::string& target,
                                                const std::string& body = "") {
  base::http::ClientRequest req{.method = method, .url = "http://127.0.0.1:" + std::to_string(port) + target};
  req.body = body;
  base::http::Client c;
  auto resp = c.Do(base::Background(), req);
  EXPECT_TRUE(resp) << (resp ? "" : resp.error().message());
  if (!resp) return {0, nullptr};
  return {resp->status(), base::json::ParseLoose(resp->ReadAll(1 << 20).value_or(""))};
}

}  // namespace client
