// Paging: once the conversation outgrows its threshold, the older steps are summarised by
// the model, the summary takes their place, and a "page" journal entry lets a resumed task
// rebuild exactly the same conversation through applyPage.
//
//   PageRun run{.PageBytes = r.PageBytes, .model = r.Model, .journal = &r.Journal, .hook = r.Hook};
//   if (auto ok = maybePage(ctx, run, st); !ok) return ok.error();   // journal or hook failed
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/store/journal.h"
#include "agent/task/model.h"
#include "agent/task/state.h"
#include "base/context.h"

namespace agent {

inline constexpr int64_t kPageBytes = 80000;
inline constexpr int64_t kPagedBytes = 2097152;  // most bytes of paged-away messages kept

inline constexpr std::string_view kPageSystem =
    "You keep the notes of an agent working on a task. Below are its earlier steps: what it ran and what came back. "
    "Write what the agent needs to carry on: what is done, which files exist and what is in them, facts it found, "
    "what failed and why, and what is left. Plain sentences or a short list, at most 600 words. Do not invent "
    "anything that is not in the steps.";
inline constexpr std::string_view kPageMark =
    "\n\n[Earlier steps of this task, summarized because the history grew long. The files they made are still in "
    "the working directory.]\n";

using StepHook = std::function<base::Result<void>(std::string_view)>;

// The runner's fields that paging uses.
struct PageRun {
  int64_t PageBytes = 0;  // 0: kPageBytes; negative: paging off
  Model* model = nullptr;
  Journal* journal = nullptr;
  StepHook hook{};          // optional; called with "paged"
};

// Fails only when the journal write or the hook fails; a failed summary changes nothing.
base::Result<void> maybePage(const base::Context& ctx, const PageRun& run, state& st);
// What the summariser reads for messages [from, to).
std::string pageInput(const state& st, int64_t from, int64_t to);
// Replaces messages [from, to) by the summary; the same for a live page and a replayed one.
void applyPage(state& st, int64_t from, int64_t to, const std::string& summary, const Usage& usage);
void keepPaged(state& st, const std::vector<Message>& messages);

}  // namespace agent
