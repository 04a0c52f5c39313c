// A real Ollama's stand-in (testing/ollama) in the place where the client looks for one,
// for one test: `ollamaAddr` points at it while the rig lives, so no test needs the real
// port 11434. Dropping the rig, or `stop`, ends the stand-in, and the client then finds
// no Ollama at that address.
//
//   client::testing::ollamaRig ollama;                   // needs OLLAMA_STANDIN
//   ollama.script({{"path", "/v1/messages"}, {"body", "..."}});
//   ... ollama.requests("/v1/messages") ...
#pragma once

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "base/json_loose.h"
#include "client/models/ollama.h"
#include "testing/standin/child.h"

namespace client::testing {

class ollamaRig {
 public:
  ollamaRig() : saved_(ollamaAddr) {
    auto c = standin::Start(OLLAMA_STANDIN, {});
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    if (c) child_ = std::move(*c);
    url = child_.url;
    addr = "127.0.0.1:" + std::to_string(child_.port);
    ollamaAddr = url;
  }
  ~ollamaRig() { ollamaAddr = saved_; }
  ollamaRig(const ollamaRig&) = delete;
  ollamaRig& operator=(const ollamaRig&) = delete;

  // Ends the stand-in; its address then answers nothing.
  void stop() { child_.process.reset(); }

  // The answer of a path from now on: {"path","status","content_type","body"}.
  void script(const nlohmann::json& s) {
    auto resp = http_.Post(base::Background(), url + "/standin/script", "application/json", s.dump());
    EXPECT_TRUE(resp && resp->status() == 200);
  }
  // The requests to `path` so far, each {"method","path","header","body"}.
  nlohmann::json requests(const std::string& path) {
    nlohmann::json out = nlohmann::json::array();
    auto resp = http_.Get(base::Background(), url + "/standin/requests");
    if (!resp) return out;
    auto all = base::json::ParseLoose(resp->ReadAll(1 << 24).value_or(""));
    if (!all.is_object()) return out;
    for (const auto& q : all["requests"]) {
      if (q["path"] == path) out.push_back(q);
    }
    return out;
  }

  std::string url;   // "http://127.0.0.1:<port>"
  std::string addr;  // "127.0.0.1:<port>"

 private:
  std::string saved_;
  standin::Child child_;
  base::http::Client http_;
};

}  // namespace client::testing
