// The chat model client: one POST of an OpenAI-style chat request, without streaming, to
// any server of that form (the model gateway, or llama-server itself).
//
//   agent::ChatModel m;
//   m.BaseURL = gateway + "/v1";
//   auto r = m.Complete(ctx, "model", messages, tools, {});
#pragma once

#include <cstdint>
#include <string>

#include "agent/task/model.h"

namespace agent {

class ChatModel : public Model {
 public:
  std::string BaseURL;  // one trailing "/" is dropped
  std::string Key;      // bearer key; empty: no Authorization header
  std::string Class;    // service class header; empty: none
  int64_t MaxTokens = 0;  // 0: 8192; negative: "max_tokens" is not sent

  base::Result<Reply> Complete(const base::Context& ctx, std::string_view model, const std::vector<Message>& messages,
                               const std::vector<std::string>& tools, const CallMarks& marks) override;
};

}  // namespace agent
