// A hive task travels as two sealed pieces: its bundle (manifest and input files), sealed
// with the keyring of the task's own master key, and its task key (the master key, the
// model key and address, the library grants), sealed to each host that may run it. This
// also opens the webhook payloads the dispatcher holds for a task, which are sealed to the
// host, and the wake events handed over with a woken task.
//
//   auto sealed = agent::sealBundle(master, id, bundle);           // deterministic
//   auto keys = agent::NewKeyring(master, agent::HiveAgentName(id));
//   auto back = agent::openBundle(**keys, id, *sealed);
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/hive/grant.h"
#include "agent/hive/protocol.h"
#include "agent/loop/sleep_args.h"
#include "agent/seal/seal.h"
#include "agent/store/keyring.h"
#include "agent/task/child_task.h"
#include "agent/task/records.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace agent {

struct TaskKey {
  std::string Master{};    // "master": 64 lower-case hex digits
  std::string ModelKey{};  // "model_key", may be empty
  std::string ModelURL{};  // "model_url", optional
  std::vector<Grant> Grants{};  // "grants", optional
  base::Time ModelKeyUntil{};   // "model_key_until", optional
  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  // The 32 bytes of Master; "the envelope has no valid master key".
  base::Result<std::string> master() const;
};

struct TaskBundle {
  Manifest manifest{};            // named HiveAgentName of the task
  std::vector<TaskFile> Files{};  // "files", optional: plain relative paths
  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

// "hive-" and the task ID: the name of the task's keyring, journal, lease and manifest.
std::string HiveAgentName(std::string_view taskID);

base::Result<std::string> sealBundle(std::string_view master, std::string_view taskID, const TaskBundle& bundle);
base::Result<TaskBundle> openBundle(const Keyring& keys, std::string_view taskID, std::string_view sealed);
base::Result<std::string> openHook(const SealKey& hostKey, std::string_view taskID, std::string_view sealed);

// The messages of a wake-up; an event that does not open or decode is dropped.
std::vector<WakeMessage> openEvents(const Keyring& keys, const SealKey* hostKey, std::string_view taskID,
                                    const std::vector<HostEvent>& events);

}  // namespace agent
