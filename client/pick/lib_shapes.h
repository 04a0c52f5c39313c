// What stands in for the GGUF headers of the built-in library's models before any of them
// is downloaded, so the fit planner can judge them for this computer, and how well each
// suits a use.
//
//   auto plan = client::planOne(machine, "qwen3:8b", client::libSpeed(speed, "qwen3:8b"), "chat");
//   if (plan) machine = client::without(machine, *plan);   // room left for the next model
//
// The tables are filled before the first reader and only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "client/pull/library.h"
#include "fit/machine.h"
#include "fit/model.h"
#include "fit/plan.h"

namespace client {

struct libShape {
  double ParamsB = 0;
  int64_t Layers = 0;
  int64_t KVHeads = 0;
  int64_t HeadDim = 0;
  int64_t Experts = 0;
  int64_t Active = 0;
  int64_t Attn = 0;  // layers with a key/value cache in a hybrid model; 0 means all
  std::string Quant;
  double Gen = 0;  // multiplies every recommendation score of the model
};

const std::map<std::string, libShape>& libShapes();
// Active parameters in billions of the mixture-of-experts models.
const std::map<std::string, double>& libActiveB();

// The speed measured for a model name, 0 when none.
using SpeedFunc = std::function<double(const std::string&)>;

// How well a library model suits "chat", "code", "vision" or "embedding"; 0 is not at all.
double useFactor(std::string_view name, std::string_view use, const libEntry& row);
std::optional<fit::Model> libModel(const std::string& name);
// The plan for one library model and use; `measuredTokS` above 0 replaces the planner's
// speed estimate, both in the floor check and in the plan.
std::optional<fit::Plan> planOne(const fit::Machine& m, const std::string& name, double measuredTokS,
                                 std::string_view use);
// The measured speed under the library name, else under the name of the row's file.
double libSpeed(const SpeedFunc& speed, const std::string& name);
// The machine with the plan's memory taken away.
fit::Machine without(const fit::Machine& m, const fit::Plan& plan);

}  // namespace client
