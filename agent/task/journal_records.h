// The bodies of an agent task's journal entries as the runtime writes them, one record per
// kind. Optional members are left out when empty (numbers when 0, flags when false); each
// record writes itself in toJSON and reads itself tolerantly.
//
//   journal.append(ctx, "done", doneBody{.reason = "finished", .text = "all done"}.toJSON());
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/task/records.h"
#include "agent/task/taint_mask.h"
#include "base/json.h"

namespace agent {

// A message the model sent the person with the notify tool.
struct Notice {
  std::string text{};
  int64_t step = 0;  // the task's step count when it was recorded
  friend bool operator==(const Notice&, const Notice&) = default;
  nlohmann::ordered_json toJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

// A library grant a run used ("grant").
struct GrantUse {
  std::string name{};
  std::vector<std::string> caps{};  // one capability per chunk, in order
  int64_t chunks = 0;
  int64_t bytes = 0;  // the file's length after decryption
  friend bool operator==(const GrantUse&, const GrantUse&) = default;
  nlohmann::ordered_json toJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

struct startBody {
  Manifest manifest;
  std::string snapshot{};
  nlohmann::ordered_json toJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

struct claimBody {
  std::string holder{};
  nlohmann::ordered_json toJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

struct modelBody {
  Message message;
  Usage usage;
  nlohmann::ordered_json toJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

struct intentBody {
  std::string call_id{};
  std::string command{};
  std::string tool{};  // left out when empty: a shell command
  nlohmann::ordered_json toJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

struct toolBody {
  std::string call_id{};
  ExecResult result;
  std::string snapshot{};
  std::string notice{};
  std::string remember{};
  int64_t tokens = 0;
  int64_t event_seq = 0;
  std::vector<std::string> event_nonce{};
  bool fetched = false;
  bool fetch_wrote = false;
  bool mcp_call = false;
  TaintMask taint{};
  std::string call_sig{};
  nlohmann::ordered_json toJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

struct pageBody {
  int64_t from = 0;
  int64_t to = 0;
  std::string summary{};
  Usage usage;
  nlohmann::ordered_json toJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

struct blockedBody {
  std::string call_id{};
  std::string reason{};
  friend bool operator==(const blockedBody&, const blockedBody&) = default;
  nlohmann::ordered_json toJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

struct resolveBody {
  std::string call_id{};
  std::string decision{};  // "rerun" or "skip"
  nlohmann::ordered_json toJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

struct doneBody {
  std::string reason{};  // "finished", "max_steps", "max_tokens", "circuit_breaker"
  std::string text{};    // left out when empty
  friend bool operator==(const doneBody&, const doneBody&) = default;
  nlohmann::ordered_json toJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

// The person changed the live workspace between runs ("workspace", a skippable entry): its
// snapshot is the one the next run restores, so what they wrote is not rolled back.
struct workspaceBody {
  std::string snapshot{};
  nlohmann::ordered_json toJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

// Reads a taint mask stored as an integer; one that needs more than 32 bits fails the read.
void readTaint(const base::json::Reader& r, std::string_view key, TaintMask& out);

}  // namespace agent
