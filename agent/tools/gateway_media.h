// The model gateway's media routes as the agent runtime calls them: pictures and speech for
// the media tools (it is the runner's Media) and, through Embed, the search tool's
// embeddings. The hive host builds one per task with the task's gateway address, key and
// service class; it keeps no state between calls, so several tasks may use one at once.
//
//   auto g = std::make_shared<agent::GatewayMedia>();
//   g->BaseURL = "https://gateway.example/v1";
//   g->Key = modelKey;
//   auto png = g->Image(ctx, "a red kite", "1024x1024");
//
// Failed requests are tried again (transport errors, 429 and 500 and above) after a wait
// that doubles, measured on `Clock` so tests move time instead of waiting.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/task/services.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/time.h"

namespace agent {

inline constexpr size_t kMediaReplyLimit = 24 << 20;  // a gateway reply is read this far

class GatewayMedia : public Media, public Embedder {
 public:
  std::string BaseURL;  // ends in "/v1"; one trailing "/" is ignored
  std::string Key;      // bearer token; empty: none sent
  std::string Class;    // "X-Service-Class"; empty: none sent
  std::shared_ptr<base::http::Client> Client;  // absent: one with a 300 s time-out per call
  std::string ImageModel;   // empty: "z-image-turbo"
  std::string SpeechModel;  // empty: "kokoro-82m"
  int Tries = 0;            // 0 or less: 3
  base::Duration Backoff;   // first wait between tries; 0 or less: 2 s
  const base::Clock* Clock = nullptr;  // absent: the system clock

  base::Result<std::string> Image(const base::Context& ctx, std::string_view prompt, std::string_view size) override;
  base::Result<std::string> Speech(const base::Context& ctx, std::string_view text, std::string_view voice) override;
  // One vector for each text, in order, from the gateway's "/embeddings".
  base::Result<std::vector<std::vector<float>>> Embed(const base::Context& ctx,
                                                      const std::vector<std::string>& texts) override;

  // POSTs `body` as JSON to the base address followed by `route` ("/images/generations"),
  // with retries; the body of a 200 answer.
  base::Result<std::string> post(const base::Context& ctx, std::string_view route, const nlohmann::ordered_json& body);

 private:
  // One try; `retry` tells post whether another may follow.
  base::Result<std::string> once(const base::Context& ctx, const std::string& url, const std::string& body,
                                 bool& retry);
};

}  // namespace agent
