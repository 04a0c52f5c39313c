// The chat model client: one POST of an OpenAI-style chat request per attempt, without
// streaming, to any server of that form (the model gateway, or llama-server itself), with
// retries and a doubling back-off for failures that may pass.
//
//   agent::ChatModel m;
//   m.BaseURL = gateway + "/v1";
//   auto r = m.Complete(ctx, "model", messages, tools);
//   auto quiet = m.Complete(agent::WithNoThinking(ctx), "model", messages, {});
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent/task/model.h"
#include "base/time.h"

namespace base::http {
class Client;
}

namespace agent {

class ChatModel : public Model {
 public:
  std::string BaseURL;  // one trailing "/" is dropped
  std::string Key;      // bearer key; empty: no Authorization header
  std::shared_ptr<base::http::Client> Client;  // absent: one with a 600 s time-out
  int Tries = 0;              // attempts in all; 0 or negative: 4
  base::Duration Backoff{};   // first wait, doubled before each further try; 0 or negative: 2 s
  std::string Class;          // service class header; empty: none
  int64_t MaxTokens = 0;      // 0: 8192; negative: "max_tokens" is not sent

  base::Result<Reply> Complete(const base::Context& ctx, std::string_view model, const std::vector<Message>& messages,
                               const std::vector<std::string>& tools) override;

  // One attempt; `retryable` tells whether a failure may pass.
  struct Attempt {
    base::Result<Reply> reply;
    bool retryable = false;
  };
  Attempt once(const base::Context& ctx, base::http::Client& client, const std::string& body) const;
};

}  // namespace agent
