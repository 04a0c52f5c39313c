// The tool definitions that go with the conversation to the chat model, and the list of
// them that a task is offered. Every definition is a compile-time constant in the OpenAI
// "function" form, compact, passed to the model client unchanged.
//
//   auto defs = agent::tools(st.manifestPtr(), {.media = runner.Media != nullptr});
//   if (st.pages > 0) defs.emplace_back(agent::kHistoryTool);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/task/records.h"

namespace agent {

extern const std::string_view kShellTool;
extern const std::string_view kImageTool;
extern const std::string_view kSpeechTool;
extern const std::string_view kSleepTool;
extern const std::string_view kSpawnTool;
extern const std::string_view kNotifyTool;
extern const std::string_view kRememberTool;
extern const std::string_view kRecallTool;
extern const std::string_view kSearchTool;
// The loop appends it last once the conversation has been paged.
extern const std::string_view kHistoryTool;

// What the runner was given, as far as the list depends on it.
struct ToolOffer {
  bool media = false;     // a media client is set
  bool canSleep = false;
  bool spawner = false;   // a helper spawner is set
  // The one fetch definition chosen for this manifest; empty: no web reader, no fetch.
  std::string_view fetch{};
  bool mcp = false;                                // an MCP client is set
  const std::vector<std::string>* mcpDefs = nullptr;  // the admitted MCP tools, in order
};

// shell always first, then the tools that the manifest names and the runner can serve, in
// a fixed order.
std::vector<std::string> tools(const Manifest* manifest, const ToolOffer& offer);

}  // namespace agent
