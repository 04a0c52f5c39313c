/*
 * Answers the model's searches in the messages that paging moved to st.paged. historyCall checks
 * the query, historySteps groups the messages into numbered steps, and rankPassages picks the best
 * four for the reply. The state is only read, and exit code -1 marks a bad query while a search
 * without matches still returns 0.
 */
#include "agent/tools/context_recall.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/task/text.h"
#include "agent/tools/memory.h"
#include "base/json_loose.h"
#include "base/strings.h"

namespace agent {

std::vector<Passage> historySteps(const std::vector<Message>& messages) {
  std::vector<Passage> steps;
  for (const auto& m : messages) {
    // The number is taken before the push, so the first step is 1.
    if (steps.empty() || m.role == "assistant") steps.push_back({.file = "step", .line = int(steps.size()) + 1});
    std::string& t = steps.back().text;
    if (m.role == "tool") {
      t += "result: " + m.content + "\n";
    } else if (m.role == "assistant") {
      auto said = base::TrimSpace(m.content);
      if (!said.empty()) t += "you: " + std::string(said) + "\n";
      for (const auto& c : m.tool_calls) t += "you ran " + c.function.name + ": " + c.function.arguments + "\n";
    } else {
      t += m.role + ": " + m.content + "\n";
    }
  }
  return steps;
}

ExecResult historyCall(const state& st, const ToolCall& call) {
  auto args = base::json::ParseLoose(call.function.arguments);
  std::string query;
  if (args.is_object() && args.contains("query") && args["query"].is_string()) query = args["query"].get<std::string>();
  if (base::TrimSpace(query).empty()) return {"the arguments must be JSON with query", -1};
  auto terms = memoryTerms(query);
  if (terms.empty()) return {"the query has no words to look for", -1};
  auto steps = historySteps(st.paged);
  if (steps.empty()) return {"no earlier steps were summarized away; everything is still in the conversation", 0};
  // Read before the move below, which gives the steps away.
  const size_t total = steps.size();
  auto best = rankPassages(std::move(steps), terms, 4);
  if (best.empty()) return {fmt::format("nothing in the {} earlier steps matches {}", total, quoteText(query)), 0};
  std::string out = fmt::format("{} of {} earlier steps match {}:", best.size(), total, quoteText(query));
  for (const auto& p : best) {
    // Trimming drops the newline that ends each step, and a long step is cut to 3,000 characters.
    out += fmt::format("\n--- earlier step {}\n{}", p.line, cutRunes(base::TrimSpace(p.text), 3000));
  }
  return {out, 0};
}

}  // namespace agent
