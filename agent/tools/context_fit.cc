/*
 * Calls the model with a conversation and recovers from two kinds of failure: a request refused as
 * too long and a reply that cannot be used. completeFitting runs completeFit up to three times and
 * completeFit calls the model up to three times, so one request can cost nine calls. Each retry
 * starts again from the caller's list, not from an earlier shortened copy. Failures are told apart
 * by the text of the error message.
 */
#include "agent/tools/context_fit.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/task/text.h"
#include "base/json.h"

namespace agent {

int64_t conversationSize(const std::vector<Message>& messages) {
  int64_t size = 0;
  for (const auto& m : messages) {
    size += int64_t(m.content.size()) + 16;
    for (const auto& c : m.tool_calls) size += int64_t(c.function.name.size() + c.function.arguments.size()) + 32;
  }
  return size;
}

std::string cutText(std::string_view text, size_t n) {
  const size_t k = n / 6;
  const size_t c = runeCount(text);
  // With n = 600, k is 100: up to 200 characters come back whole, while 601 characters lose the
  // middle 401.
  if (2 * k >= c) return std::string(text);
  const size_t head = runeOffset(text, k);
  const size_t tail = runeOffset(text, c - k);
  return fmt::format("{}\n[... {} characters left out to save context ...]\n{}", text.substr(0, head), c - 2 * k,
                     text.substr(tail));
}

void cutOld(std::vector<Message>& messages, int64_t from, int64_t to, int64_t budget) {
  for (int64_t a = from; a < to; ++a) {
    // Measured again before each message, so cutting stops once the budget is met and newer
    // messages stay whole. A `to` at or below `from`, even a negative one, cuts nothing.
    if (conversationSize(messages) <= budget) return;
    Message& m = messages[size_t(a)];
    if (m.role == "tool" && m.content.size() > 600) m.content = cutText(m.content, 600);
    bool longArgs = false;
    for (const auto& c : m.tool_calls) longArgs = longArgs || c.function.arguments.size() > 300;
    if (longArgs) {
      std::vector<ToolCall> calls = m.tool_calls;
      for (auto& c : calls) {
        if (c.function.arguments.size() <= 300) continue;
        // A small JSON object replaces the arguments, since cutting out their middle would leave
        // invalid JSON. The call keeps its other fields, so its result still belongs to it.
        nlohmann::ordered_json cut;
        cut["cut"] = fmt::format("an earlier call of {} bytes, left out to save context; its result follows",
                                 c.function.arguments.size());
        c.function.arguments = base::json::Canonical(cut);
      }
      m.tool_calls = std::move(calls);
    }
    if (m.role == "assistant" && m.content.size() > 600) m.content = cutText(m.content, 600);
  }
}

std::vector<Message> fitMessages(const std::vector<Message>& messages, int64_t budget) {
  if (conversationSize(messages) <= budget) return messages;
  std::vector<Message> copy = messages;
  int64_t h = 0;
  while (size_t(h) < copy.size() && (copy[size_t(h)].role == "system" || copy[size_t(h)].role == "user")) ++h;
  const int64_t n = int64_t(copy.size());
  // The first pass spares the last four messages, the second only the last one. The copy can still
  // exceed the budget when too little of it may be cut.
  cutOld(copy, h, n - 4, budget);
  cutOld(copy, h, n - 1, budget);
  return copy;
}

bool tooLong(const base::Error& err) {
  const std::string& t = err.message();
  return t.find("context_length_exceeded") != std::string::npos || t.find("exceed_context_size") != std::string::npos ||
         t.find("exceeds the available context") != std::string::npos;
}

std::string_view cutReply(const std::optional<base::Error>& err, const Message& reply) {
  if (err) {
    return err->message().find("Failed to parse tool call arguments") != std::string::npos ? kUnreadableCallNote
                                                                                           : std::string_view{};
  }
  // Tool calls in a cut reply suppress the note, so that reply goes to the caller with Cut still
  // set.
  return reply.tool_calls.empty() && reply.Cut ? kCutReplyNote : std::string_view{};
}

namespace {
Completion once(const base::Context& ctx, Model& model, std::string_view name, const std::vector<Message>& messages,
                const std::vector<std::string>& tools) {
  auto r = model.Complete(ctx, name, messages, tools);
  if (!r) return {{}, {}, r.error()};
  return {std::move(r->message), r->usage, std::nullopt};
}
}  // namespace

Completion completeFit(const base::Context& ctx, Model& model, std::string_view name,
                       const std::vector<Message>& messages, const std::vector<std::string>& tools) {
  Completion r = once(ctx, model, name, messages, tools);
  for (int64_t budget : {30000, 15000}) {
    if (!r.error || !tooLong(*r.error)) break;
    r = once(ctx, model, name, fitMessages(messages, budget), tools);
  }
  return r;
}

Completion completeFitting(const base::Context& ctx, Model& model, std::string_view name,
                           const std::vector<Message>& messages, const std::vector<std::string>& tools) {
  Completion r = completeFit(ctx, model, name, messages, tools);
  Usage total = r.usage;
  for (int repair = 0; repair < 2; ++repair) {
    std::string_view note = cutReply(r.error, r.message);
    if (note.empty()) break;
    // Rebuilt from the caller's list, so a second repair carries one note, not two, and the
    // unusable reply is not sent back.
    std::vector<Message> asked = messages;
    asked.push_back({.role = "user", .content = std::string(note)});
    r = completeFit(WithNoThinking(ctx), model, name, asked, tools);
    total += r.usage;
  }
  r.usage = total;
  return r;
}

}  // namespace agent
