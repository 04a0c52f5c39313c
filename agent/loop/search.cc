// The search tool's place in the runner: the walk and the rankings live with the document
// readers; the runner lends them its embedder and its embedding cache, which lasts as long
// as the runner so that later searches of the task embed only new passages.
#include "agent/docs/search.h"
#include "agent/loop/runner.h"

namespace agent {

ExecResult Runner::searchCall(const base::Context& ctx, const std::string& workspace, const ToolCall& call) {
  return searchDocuments(ctx, workspace, call, Embed.get(), vecCache);
}

}  // namespace agent
