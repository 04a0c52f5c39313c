// Keeping a model call within the model's context: shortened copies of the conversation
// when the server refuses it as too long, and at most two repairs with a corrective note
// when the reply cannot be used. The caller's messages are never changed.
//
//   auto c = completeFitting(ctx, model, "m", st.messages, defs);
//   if (c.error) return *c.error;    // c.usage still counts every call made
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/task/model.h"
#include "agent/task/records.h"

namespace agent {

inline constexpr std::string_view kUnreadableCallNote =
    "Your last tool call could not be read: its arguments were not valid JSON, so nothing in it was used. Do this "
    "step again. Inside the file text use plain quotes and as few backslashes as you can, and if the file is long, "
    "write it over several smaller calls.";
inline constexpr std::string_view kCutReplyNote =
    "Your last reply was cut off at the reply length limit before it was finished, so nothing in it was used. Do "
    "this step again in a smaller piece: write a shorter file or script (split a long one over several calls), and "
    "keep any printed output short.";

// A model call's outcome: the reply, the usage, and the error of the last attempt. Unlike
// a Result it keeps the usage of calls made before a failing one.
struct Completion {
  Message message;
  Usage usage;
  std::optional<base::Error> error;
};

// The size every budget is measured in: content bytes + 16 per message, name and argument
// bytes + 32 per tool call.
int64_t conversationSize(const std::vector<Message>& messages);

// The first and last n/6 characters with a marker naming how many were left out.
std::string cutText(std::string_view text, size_t n);
// The list itself when within `budget`, else a copy with older tool results, arguments and
// assistant texts cut; the leading system and user messages are never cut.
std::vector<Message> fitMessages(const std::vector<Message>& messages, int64_t budget);
// Cuts messages [from, to) of `messages` oldest first until the list is within `budget`.
void cutOld(std::vector<Message>& messages, int64_t from, int64_t to, int64_t budget);

bool tooLong(const base::Error& err);
// The note that repairs this outcome, or empty when it needs none.
std::string_view cutReply(const std::optional<base::Error>& err, const Message& reply);

// One call, retried with copies fitted to 30,000 and then 15,000 bytes while the model
// refuses it as too long.
Completion completeFit(const base::Context& ctx, Model& model, std::string_view name,
                       const std::vector<Message>& messages, const std::vector<std::string>& tools);
// completeFit, repaired at most twice; the usage sums the first call and the repairs.
Completion completeFitting(const base::Context& ctx, Model& model, std::string_view name,
                           const std::vector<Message>& messages, const std::vector<std::string>& tools);

}  // namespace agent
