// The history tool: the model looks up its own steps that paging summarised away.
#pragma once

#include <vector>

#include "agent/task/records.h"
#include "agent/task/state.h"
#include "agent/tools/rank.h"

namespace agent {

// The paged messages as numbered steps, each starting at an assistant message.
std::vector<Passage> historySteps(const std::vector<Message>& messages);
ExecResult historyCall(const state& st, const ToolCall& call);

}  // namespace agent
