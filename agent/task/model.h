// The chat model as the agent runtime sees it: one operation that answers a conversation.
// ChatModel (agent/loop) speaks it to an OpenAI-style server; tests may put any other
// implementation in its place.
//
//   auto r = model.Complete(agent::WithNoThinking(ctx), "m", messages, tools);
//   if (!r) ... r.error().message() carries the server's own error text ...
//   r->message.Cut   // the reply stopped at the length limit
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/task/records.h"
#include "base/context.h"
#include "base/error.h"

namespace agent {

// The no-thinking flag: a request made on a context marked with it asks the server's chat
// template not to think. Repairs and summaries want a plain, short answer.
inline const base::ContextKey<bool> kNoThinking;
inline base::Context WithNoThinking(const base::Context& ctx) { return base::WithValue(ctx, kNoThinking, true); }
inline bool NoThinking(const base::Context& ctx) {
  const bool* v = ctx.Value(kNoThinking);
  return v && *v;
}

struct Reply {
  Message message;
  Usage usage;
};

class Model {
 public:
  virtual ~Model() = default;
  // An empty `tools` sends no tools; each element is one whole raw JSON definition.
  virtual base::Result<Reply> Complete(const base::Context& ctx, std::string_view model,
                                       const std::vector<Message>& messages,
                                       const std::vector<std::string>& tools) = 0;
};

}  // namespace agent
