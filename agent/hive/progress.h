// How far a hive task is, as its host tells the task's owner: the progress record sealed as
// the "status" of beats, results, sleeps and waits, and the live copy that the progress
// refresher keeps up to date from the task's journal while the beat watcher sends it.
//
//   agent::liveProgress live;              // state "running" until the journal moves
//   ... refresher: live.put(version, p) ... watcher: auto p = live.get();
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/task/journal_records.h"
#include "base/json.h"

namespace agent {

struct TaskProgress {
  std::string State{};            // "state"
  int64_t Steps = 0;              // "steps"
  int64_t Tokens = 0;             // "tokens"
  std::string Note{};             // "note", optional
  std::string Output{};           // "output", optional
  int64_t ExitCode = 0;           // "exit_code", optional
  bool HasOutput = false;         // "has_output", optional
  std::string Reason{};           // "reason", optional
  std::string Recommended{};      // "recommended", optional
  int64_t WakeIn = 0;             // "wake_in", optional: seconds
  std::vector<Notice> Notices{};  // "notices", optional
  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

// The progress of one running task, shared by its refresher (writer) and its beat watcher.
class liveProgress {
 public:
  liveProgress() { p.State = "running"; }
  TaskProgress get() const {
    std::lock_guard lock(mu);
    return p;
  }
  uint64_t version() const {
    std::lock_guard lock(mu);
    return v;
  }
  void put(uint64_t version, TaskProgress next) {
    std::lock_guard lock(mu);
    v = version;
    p = std::move(next);
  }

 private:
  mutable std::mutex mu;
  uint64_t v = 0;  // the journal head version that p was made from
  TaskProgress p;
};

}  // namespace agent
