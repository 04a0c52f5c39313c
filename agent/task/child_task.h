// The records of helper tasks as the journal keeps them: a helper a task started
// (ChildTask, also the command of its "intent" entry), a library grant it asked to pass on,
// and a file handed in or out of a task.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/task/journal_records.h"
#include "base/json.h"

namespace agent {

struct GrantDelegation {
  std::string name{};
  std::vector<int64_t> chunks{};  // left out when empty
  int64_t ttl_sec = 0;            // left out when 0
  friend bool operator==(const GrantDelegation&, const GrantDelegation&) = default;
  nlohmann::ordered_json toJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

struct ChildTask {
  std::string Call{};                  // "call": the parent's spawn call
  std::string Name{};                  // "name"
  std::string Task{};                  // "task"
  std::vector<std::string> Files{};    // "files", left out when empty
  std::vector<GrantDelegation> Grants{};  // "grants", left out when empty
  int64_t MaxTokens = 0;               // "max_tokens", left out when 0
  std::string ID{};                    // "id": the helper's hive task ID
  std::string Master{};                // "master": its master key in hex
  std::string Reply{};                 // "reply": base64 of the P-256 scalar its result is sealed to
  friend bool operator==(const ChildTask&, const ChildTask&) = default;
  nlohmann::ordered_json toJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

struct TaskFile {
  std::string Name{};  // "name": a relative slash path
  std::string Data{};  // "data": base64
  friend bool operator==(const TaskFile&, const TaskFile&) = default;
  nlohmann::ordered_json toJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

// The outcome of a hive task as its host reports it, and as a helper's parent reads it.
struct TaskResult {
  std::string State{};                 // "state": "done", "failed" or "cancelled"
  std::string Text{};                  // "text", left out when empty
  std::vector<TaskFile> Files{};       // "files", left out when empty: named as in the task's workspace
  std::string Error{};                 // "error", left out when empty
  int64_t Steps = 0;                   // "steps"
  int64_t Tokens = 0;                  // "tokens"
  int64_t ModelSeconds = 0;            // "model_seconds", left out when 0
  std::vector<Notice> Notices{};       // "notices", left out when empty
  std::vector<std::string> Remembered{};  // "remembered", left out when empty
  nlohmann::ordered_json toJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

}  // namespace agent
