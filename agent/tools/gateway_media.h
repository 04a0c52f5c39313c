// The model gateway's client for pictures, speech and embeddings. A run is given one as
// its media service and, through Embed, as the search tool's embedder; the hive host
// points it at the task's gateway with the task's model key and service class.
//
//   auto g = std::make_shared<agent::GatewayMedia>();
//   g->BaseURL = "https://gateway.example/v1";
//   g->Key = modelKey;
//   g->Tries = 2;
//   auto vecs = g->Embed(ctx, {"first passage", "second passage"});
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/task/services.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace base::http {
class Client;
}

namespace agent {

class GatewayMedia : public Embedder {
 public:
  std::string BaseURL;  // one trailing "/" is dropped
  std::string Key;      // sent as a bearer token when set
  std::string Class;    // "X-Service-Class" when set
  std::shared_ptr<base::http::Client> Client;  // absent: a client with a 300 s time-out
  std::string ImageModel;
  std::string SpeechModel;
  int Tries = 0;             // attempts per request; 3 when not above 0
  base::Duration Backoff{};  // the first wait between attempts, doubled after; 2 s when not above 0

  base::Result<std::vector<std::vector<float>>> Embed(const base::Context& ctx,
                                                      const std::vector<std::string>& texts) override;

  // Posts `body` as JSON to BaseURL and `path` ("/embeddings"), trying again after
  // transport errors and statuses 429 and 5xx; the answer's body on 200.
  base::Result<std::string> post(const base::Context& ctx, std::string_view path,
                                 const nlohmann::ordered_json& body) const;
};

}  // namespace agent
