/*
 * Replaces the older steps of a long conversation with a summary written by the model. maybePage
 * decides whether and where to split, has pageInput lay out the old steps as text, journals the
 * outcome, then lets applyPage change the state. Paged messages go to st.paged, whose oldest
 * entries are dropped over a size limit. An earlier summary is fed into the next request, so the
 * new one can cover it too.
 */
#include "agent/tools/context_page.h"

#include <nlohmann/json.hpp>

#include "agent/task/text.h"
#include "agent/tools/context_fit.h"
#include "base/strings.h"

namespace agent {

std::string pageInput(const state& st, int64_t from, int64_t to) {
  std::string out;
  if (!st.summary.empty()) out += "Summary of the steps before these:\n" + st.summary + "\n\n";
  out += "The task: " + cutRunes(st.manifest ? st.manifest->task : "", 2000) + "\n\nThe steps:\n";
  // The 60,000 is shared among the steps, with a floor of 400 each. For 30 messages p is 2000, and
  // cutText keeps 333 characters at each end.
  const size_t p = size_t(std::max<int64_t>(400, 60000 / std::max<int64_t>(1, to - from)));
  for (int64_t i = from; i < to; ++i) {
    const Message& m = st.messages[size_t(i)];
    if (m.role == "assistant") {
      if (!base::TrimSpace(m.content).empty()) out += "agent: " + cutText(m.content, p) + "\n";
      for (const auto& c : m.tool_calls) out += "agent ran " + c.function.name + ": " + cutText(c.function.arguments, p) + "\n";
    } else if (m.role == "tool") {
      out += "result: " + cutText(m.content, p) + "\n";
    } else {
      out += m.role + ": " + cutText(m.content, p) + "\n";
    }
  }
  return out;
}

void keepPaged(state& st, const std::vector<Message>& messages) {
  std::vector<Message> all = std::move(st.paged);
  all.insert(all.end(), messages.begin(), messages.end());
  // Sizes add up message by message, so subtracting each dropped one keeps the total exact without
  // measuring again.
  int64_t size = conversationSize(all);
  size_t drop = 0;
  while (drop < all.size() && size > kPagedBytes) size -= conversationSize({all[drop++]});
  st.paged.assign(std::make_move_iterator(all.begin() + drop), std::make_move_iterator(all.end()));
}

void applyPage(state& st, int64_t from, int64_t to, const std::string& summary, const Usage& usage) {
  // `from` must be at least 1 because the message before it receives the summary. A bad range
  // leaves the state untouched.
  if (from < 1 || to > int64_t(st.messages.size()) || from >= to) return;
  keepPaged(st, {st.messages.begin() + from, st.messages.begin() + to});
  std::vector<Message> next(st.messages.begin(), st.messages.begin() + from);
  // Rebuilt from the task rather than appended to, so summaries do not pile up.
  next.back().content = (st.manifest ? st.manifest->task : std::string()) + std::string(kPageMark) + summary;
  next.insert(next.end(), st.messages.begin() + to, st.messages.end());
  st.messages = std::move(next);
  st.summary = summary;
  st.pages += 1;
  st.tokens += usage.total_tokens;
}

base::Result<void> maybePage(const base::Context& ctx, const PageRun& run, state& st) {
  if (run.PageBytes < 0 || !st.pending.empty() || !st.manifest || st.manifest->names("opencode")) return {};
  const int64_t threshold = run.PageBytes == 0 ? kPageBytes : run.PageBytes;
  if (conversationSize(st.messages) <= threshold) return {};
  const int64_t h = st.manifest->system.empty() ? 1 : 2;
  int64_t split = -1;
  // Splitting at an assistant message keeps its tool results with it. With 20 messages the search
  // starts at index 14, so at least six stay.
  for (int64_t i = int64_t(st.messages.size()) - 6; i > h; --i) {
    if (st.messages[size_t(i)].role == "assistant") {
      split = i;
      break;
    }
  }
  if (split < 0 || !run.model) return {};
  std::vector<Message> ask = {{.role = "system", .content = std::string(kPageSystem)},
                              {.role = "user", .content = pageInput(st, h, split)}};
  auto r = run.model->Complete(WithNoThinking(ctx), st.manifest->model, ask, {});
  if (!r) return {};
  std::string summary = cutRunes(base::TrimSpace(r->message.content), 4000);
  if (summary.empty()) return {};
  nlohmann::ordered_json body;
  body["from"] = h;
  body["to"] = split;
  body["summary"] = summary;
  body["usage"] = r->usage.toJSON();
  if (run.journal) {
    // Journaled before the state changes, so a failed append leaves the conversation as it was.
    if (auto e = run.journal->append(ctx, "page", body); !e) return e.error();
  }
  applyPage(st, h, split, summary, r->usage);
  if (run.hook) return run.hook("paged");
  return {};
}

}  // namespace agent
