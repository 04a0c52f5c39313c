// The records of an agent task's conversation and of its manifest, as the journal,
// the model client and the tools exchange them. Each writes itself in one place (toJSON)
// and reads itself tolerantly (ReadJSON).
//
//   agent::Message m{.role = "user", .content = "hello"};
//   std::string bytes = base::json::Canonical(m.toJSON());   // {"role":"user","content":"hello"}
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/cell/cell.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace agent {

struct ToolFunction {
  std::string name{};
  std::string arguments{};  // the JSON arguments exactly as the model wrote them
  friend bool operator==(const ToolFunction&, const ToolFunction&) = default;
  void ReadJSON(const base::json::Reader& r);
};

struct ToolCall {
  std::string id{};
  std::string type = "function";
  ToolFunction function;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
  nlohmann::ordered_json toJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

struct Message {
  std::string role{};
  std::string content{};                // always written
  std::vector<ToolCall> tool_calls{};   // left out when empty
  std::string tool_call_id{};           // left out when empty
  bool Cut = false;                   // stopped at the reply length limit; never written
  // Cut is left out: two messages that read the same from the journal are the same.
  bool operator==(const Message& o) const {
    return role == o.role && content == o.content && tool_calls == o.tool_calls && tool_call_id == o.tool_call_id;
  }
  nlohmann::ordered_json toJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

struct Usage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
  Usage& operator+=(const Usage& o) {
    prompt_tokens += o.prompt_tokens;
    completion_tokens += o.completion_tokens;
    total_tokens += o.total_tokens;
    return *this;
  }
  nlohmann::ordered_json toJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

// Sampling options of a task, passed on by the opencode engine; never sent by ChatModel.
struct ModelOptions {
  std::optional<double> temperature{}, top_p{}, top_k{}, min_p{};
  bool no_thinking = false;  // left out when false
  // Each given option must lie in its closed range.
  base::Result<void> Check() const;
  nlohmann::ordered_json toJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

// A note kept in an earlier task for the same person.
struct MemoryItem {
  std::string text{};
  base::Time at{};  // left out when zero
  nlohmann::ordered_json toJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

struct FetchSite {
  std::string host{};
  std::map<std::string, std::string> header{};
  nlohmann::ordered_json toJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

struct TaintPolicy {
  std::vector<std::string> allow_write_hosts{};
  std::vector<std::string> allow_mcp_tools{};
  bool off = false;
  bool empty() const { return allow_write_hosts.empty() && allow_mcp_tools.empty() && !off; }
  nlohmann::ordered_json toJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

// What the task is to do and with which tools; also the body of the journal's "start"
// entry. Empty optional members are left out.
struct Manifest {
  std::string name{};
  std::string model{};
  std::string system{};
  std::string task{};
  int64_t max_steps = 0;
  int64_t max_tokens = 0;
  int64_t tool_timeout_sec = 0;
  std::string class_{};  // JSON "class"
  std::vector<std::string> tools{};
  std::optional<ModelOptions> model_options{};
  base::json::Raw after_check{};  // the opencode after-check record, carried whole
  std::vector<MemoryItem> memory{};
  base::json::Raw mcp{};          // the MCP server list, carried whole
  std::vector<FetchSite> fetch_sites{};
  std::vector<std::string> fetch_only{};
  std::optional<TaintPolicy> taint_policy{};

  // Whether "tools" holds exactly `word` (whole, case-sensitive).
  bool names(std::string_view word) const;
  nlohmann::ordered_json toJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

// Whether `m` is present and names `word`.
inline bool names(const Manifest* m, std::string_view word) { return m && m->names(word); }

}  // namespace agent
