// Pictures and speech as the dispatch calls them. The media tools come with their request
// builder and workers; until then every picture or speech call is an unknown tool.
#include <fmt/format.h>

#include "agent/loop/runner.h"
#include "base/strconv.h"

namespace agent {

Runner::MediaRequest Runner::mediaCall(const state&, const ToolCall& call) const {
  return {ExecResult{fmt::format("unknown tool {}", base::Quote(call.function.name)), -1}, ""};
}

ExecResult Runner::runMedia(const base::Context&, std::string_view tool, const std::string&) {
  return {fmt::format("unknown tool {}", base::Quote(tool)), -1};
}

int Runner::mediaBatch(const state&) const { return 0; }

base::Result<void> Runner::runMediaBatch(const base::Context&, state&, int) {
  return base::Error("this runner cannot make pictures or speech");
}

}  // namespace agent
