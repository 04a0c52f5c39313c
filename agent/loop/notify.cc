// The notify tool: short messages to the person while the task goes on.
#include <fmt/format.h>

#include "agent/loop/runner.h"
#include "agent/task/text.h"
#include "base/strings.h"

namespace agent {

namespace {
constexpr size_t kNoticeChars = 500;
constexpr int64_t kTaskNotices = 50;

struct notifyArgs {
  std::string text;
  void ReadJSON(const base::json::Reader& r) { r.get("text", text); }
};
}  // namespace

// Only decides: the state is read, not changed. The text comes back trimmed when the notice is
// accepted and empty when refused, with the result to report beside it.
NoticeCall notifyCall(const state& st, const ToolCall& call) {
  notifyArgs a;
  if (!base::json::Decode(call.function.arguments, a) || base::TrimSpace(a.text).empty()) {
    return {"", {"the arguments must be JSON with text", -1}};
  }
  const std::string text(base::TrimSpace(a.text));
  // Measured after trimming: a count of exactly 500 passes, 501 is refused.
  if (runeCount(text) > kNoticeChars) {
    return {"", {fmt::format("text is longer than {} characters; say it shorter", kNoticeChars), -1}};
  }
  // With 49 notices counted the fiftieth still passes; at 50 the call is refused.
  if (st.notices >= kTaskNotices) {
    return {"", {fmt::format("this task has sent {} notices already; put the rest in the final answer", kTaskNotices),
                 -1}};
  }
  return {text, {"sent", 0}};
}

}  // namespace agent
