// The recommendation for this computer: which built-in library models to run, and which
// of them serves each use (chat, code, vision, embedding).
//
//   client::pickResult r = client::recommendLocal(machine.get(), here, {"chat", "code"}, speed);
//   answer["recommend"] = client::ToJSON(r);
//
// An embedding model and one general model are planned to fit in memory together; a code
// or vision model is added only when it clearly beats the general model at that use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "client/gpu/machine.h"
#include "client/pick/lib_shapes.h"
#include "fit/machine.h"

namespace client {

struct pickModel {
  std::string Name;
  std::vector<std::string> Uses;
  bool Resident = false;
  std::string Backend;
  int64_t Ctx = 0;
  double TokS = 0;  // one decimal, cut
  int64_t Size = 0;
  bool Here = false;
};

struct pickResult {
  std::vector<std::string> Uses;
  std::vector<pickModel> Models;
  std::map<std::string, std::string> PerUse;
  int64_t DownloadB = 0;
  std::vector<std::string> Notes;
};

nlohmann::ordered_json ToJSON(const pickModel& m);
nlohmann::ordered_json ToJSON(const pickResult& r);

// "chat", "code", "vision", "embedding".
const std::vector<std::string>& localUses();

// Whether a library model is already on this computer.
using HereFunc = std::function<bool(const std::string&)>;

// The planner's view of the profile: GPUs with their whole memory, and the free RAM.
fit::Machine pickMachine(const MachineProfile& p);

// Whether a code or vision model's score clearly beats the general model's at that use.
bool specialistWins(double specialist, double general);

pickResult recommendLocal(const MachineProfile& p, const HereFunc& here, const std::vector<std::string>& uses,
                          const SpeedFunc& speed);

}  // namespace client
