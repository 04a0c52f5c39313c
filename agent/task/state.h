// The replayable run state of one agent task: what replaying its journal gives, and what
// a journal snapshot saves ("state"). Owned by the task's loop; never locked. The loop
// changes it in step with every entry it writes, exactly as replaying that entry does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/task/child_task.h"
#include "agent/task/journal_records.h"
#include "agent/task/records.h"
#include "agent/task/taint_mask.h"
#include "base/json.h"
#include "base/time.h"

namespace agent {

inline constexpr size_t kRecentNotices = 5;
inline constexpr size_t kEventNonces = 200;

struct state {
  std::optional<Manifest> manifest;     // "manifest"
  std::vector<Message> messages;        // "messages"
  std::string snapshot;                 // "snapshot"
  int64_t steps = 0;                    // "steps", always written
  int64_t tokens = 0;                   // "tokens", always written
  std::vector<ToolCall> pending;        // "pending"
  std::string dangling;                 // "dangling": the call of an intent without its tool entry
  std::string skipCall;                 // "skip_call"
  std::optional<blockedBody> blocked;   // "blocked"
  std::optional<doneBody> done;         // "done"
  int64_t claims = 0;                   // "claims", always written
  std::vector<GrantUse> grants;         // "grants"
  int64_t images = 0;                   // "images"
  int64_t speeches = 0;                 // "speeches"
  base::Duration sleepFor{};            // "sleep_for", nanoseconds
  std::vector<ChildTask> spawns;        // "spawns"
  int64_t children = 0;                 // "children"
  int64_t notices = 0;                  // "notices"
  std::vector<Notice> recent;           // "recent", the last five
  std::vector<std::string> remembered;  // "remembered"
  std::string summary;                  // "summary"
  int64_t pages = 0;                    // "pages"
  int64_t eventSeq = 0;                 // "event_seq"
  std::vector<std::string> eventNonces; // "event_nonces", the last 200
  std::vector<Message> paged;           // "paged"
  int64_t fetches = 0;                  // "fetches"
  int64_t fetchWrites = 0;              // "fetch_writes"
  int64_t mcpCalls = 0;                 // "mcp_calls"
  std::string dangling2;                // "dangle_tool": the tool of the open action
  base::Time sleepSince{};              // "sleep_since", left out when zero
  TaintMask taint{};                    // "taint"
  std::string approvedCall;             // "approved_call"
  std::string lastCallSig;              // "last_call_sig"
  int64_t repeatCount = 0;              // "repeat_count"
  int64_t errorStreak = 0;              // "error_streak"

  const Manifest* manifestPtr() const { return manifest ? &*manifest : nullptr; }

  // The saved form: every key but "steps", "tokens" and "claims" left out when empty or zero.
  nlohmann::ordered_json saved() const;
  void ReadJSON(const base::json::Reader& r);
};

// The conversation message of a tool result.
Message toolMessage(const std::string& callID, const ExecResult& result);

// The nonces of delivered wake-up messages, of which the last 200 are kept; a notice,
// counted and kept among the last five with the current step count.
void addNonces(state& st, const std::vector<std::string>& nonces);
void addNotice(state& st, const std::string& text);

}  // namespace agent
