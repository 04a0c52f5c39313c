// The replayable run state of one agent task: what replaying its journal gives, and what
// a journal snapshot saves ("state"). Owned by the task's loop; never locked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/task/records.h"
#include "base/json.h"

namespace agent {

struct state {
  std::optional<Manifest> manifest;  // "manifest"
  std::vector<Message> messages;     // "messages"
  std::string snapshot;              // "snapshot"
  int64_t steps = 0;                 // "steps", always written
  int64_t tokens = 0;                // "tokens", always written
  std::vector<ToolCall> pending;     // "pending"
  std::string dangling;              // "dangling"
  std::string skipCall;              // "skip_call"
  int64_t images = 0;                // "images"
  int64_t speeches = 0;              // "speeches"
  std::vector<std::string> remembered;  // "remembered"
  std::string summary;                  // "summary"
  int64_t pages = 0;                    // "pages"
  std::vector<Message> paged;           // "paged"
  int64_t fetches = 0;                  // "fetches"
  int64_t fetchWrites = 0;              // "fetch_writes"
  int64_t mcpCalls = 0;                 // "mcp_calls"
  std::string lastCallSig;              // "last_call_sig"
  int64_t repeatCount = 0;              // "repeat_count"
  int64_t errorStreak = 0;              // "error_streak"

  const Manifest* manifestPtr() const { return manifest ? &*manifest : nullptr; }

  // The saved form: every key but "steps" and "tokens" left out when empty or zero.
  nlohmann::ordered_json saved() const;
  void ReadJSON(const base::json::Reader& r);
};

// The conversation message of a tool result.
Message toolMessage(const std::string& callID, const ExecResult& result);

}  // namespace agent
