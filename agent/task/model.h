// The chat model as the agent runtime sees it: one operation that answers a conversation.
// ChatModel (agent/loop) speaks it to an OpenAI-style server; tests may put any other
// implementation in its place.
//
//   auto r = model.Complete(ctx, "m", messages, tools, {.noThinking = true});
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

// Marks a caller puts on one request. base::Context carries no values, so the marks ride
// beside it.
struct CallMarks {
  // Asks the server's chat template not to think: repairs and summaries want a plain,
  // short answer.
  bool noThinking = false;
};

struct Reply {
  Message message;
  Usage usage;
};

class Model {
 public:
  virtual ~Model() = default;
  // An empty `tools` sends no tools; each element is one whole raw JSON definition.
  virtual base::Result<Reply> Complete(const base::Context& ctx, std::string_view model,
                                       const std::vector<Message>& messages, const std::vector<std::string>& tools,
                                       const CallMarks& marks) = 0;
};

}  // namespace agent
