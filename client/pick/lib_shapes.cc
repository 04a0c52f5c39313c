// The shapes of the library models and the rules that turn a library row into something
// the planner can place.
#include "client/pick/lib_shapes.h"

#include <algorithm>
#include <vector>

#include "client/models/local_model.h"
#include "fit/quant.h"

namespace client {

// Built once on first call and shared by reference after that. Rows are filled by position, so
// reordering the fields of libShape means reordering each row here. A key has to match its
// libraryModels() name exactly, since libModel looks the same string up in both tables.
const std::map<std::string, libShape>& libShapes() {
  // qwen3:30b-a3b and qwen3-coder:30b are the same architecture.
  static const std::map<std::string, libShape> rows = {
      {"qwen2.5:1.5b", {1.5, 28, 2, 128, 0, 0, 0, "Q4_K_M", 0.92}},
      {"qwen2.5-coder:7b", {7.6, 28, 4, 128, 0, 0, 0, "Q4_K_M", 0.92}},
      {"qwen2.5vl:3b", {3.8, 36, 2, 128, 0, 0, 0, "Q4_K_M", 0.92}},
      {"qwen3:1.7b", {1.7, 28, 8, 128, 0, 0, 0, "Q8_0", 1.0}},
      {"qwen3:4b", {4.0, 36, 8, 128, 0, 0, 0, "Q4_K_M", 1.02}},
      {"qwen3:8b", {8.2, 36, 8, 128, 0, 0, 0, "Q4_K_M", 1.0}},
      {"qwen3:14b", {14.8, 40, 8, 128, 0, 0, 0, "Q4_K_M", 1.0}},
      {"qwen3:32b", {32.8, 64, 8, 128, 0, 0, 0, "Q4_K_M", 1.0}},
      {"qwen3:30b-a3b", {30.5, 48, 4, 128, 128, 8, 0, "Q4_K_M", 1.02}},
      {"qwen3-coder:30b", {30.5, 48, 4, 128, 128, 8, 0, "Q4_K_M", 1.02}},
      {"qwen3.6:27b", {27.0, 64, 4, 256, 0, 0, 16, "Q4_K_M", 1.08}},
      {"qwen3.8:27b", {27.0, 64, 4, 256, 0, 0, 16, "Q4_K_M", 1.12}},
      {"qwen3.6:35b-a3b", {35.0, 40, 2, 256, 256, 9, 10, "Q4_K_M", 1.08}},
      {"qwen3-next:80b", {80.0, 48, 2, 256, 512, 10, 12, "Q4_K_M", 1.04}},
      {"deepseek-r1:8b", {8.2, 36, 8, 128, 0, 0, 0, "Q4_K_M", 0.98}},
      {"gemma3:4b", {4.3, 34, 4, 256, 0, 0, 0, "Q4_K_M", 0.97}},
      {"gemma3:12b", {12.2, 48, 8, 256, 0, 0, 0, "Q4_K_M", 0.97}},
      {"gemma3:27b", {27.4, 62, 16, 128, 0, 0, 0, "Q4_K_M", 0.97}},
      {"gpt-oss:20b", {21.0, 24, 8, 64, 32, 4, 0, "MXFP4", 1.0}},
      {"gpt-oss:120b", {117.0, 36, 8, 64, 128, 4, 0, "MXFP4", 1.0}},
      {"llama3.2:3b", {3.2, 28, 8, 128, 0, 0, 0, "Q4_K_M", 0.9}},
      {"mistral-small3.2:24b", {24.0, 40, 8, 128, 0, 0, 0, "Q4_K_M", 0.97}},
      {"phi4:14b", {14.7, 40, 10, 128, 0, 0, 0, "Q8_0", 0.96}},
      {"qwen3-embedding:0.6b", {0.6, 28, 8, 128, 0, 0, 0, "Q8_0", 1.05}},
      {"nomic-embed-text", {0.14, 12, 12, 64, 0, 0, 0, "F16", 1.0}},
  };
  return rows;
}

// Holds just the names whose shape row has nonzero expert counts. For other names libModel leaves
// ActiveB at its default.
const std::map<std::string, double>& libActiveB() {
  static const std::map<std::string, double> rows = {
      {"qwen3:30b-a3b", 3.3},   {"qwen3-coder:30b", 3.3}, {"qwen3.6:35b-a3b", 3.0},
      {"qwen3-next:80b", 3.0},  {"gpt-oss:20b", 3.6},     {"gpt-oss:120b", 5.1},
  };
  return rows;
}

// Weighs a model for one use, where 0 rules it out. The name decides by substring or prefix,
// except for vision: "qwen2.5-coder:7b" gets 0.8 for chat and 1.15 for code. An unknown use also
// gives 0.
double useFactor(std::string_view name, std::string_view use, const libEntry& row) {
  const bool embed = name.find("embed") != std::string_view::npos;
  // Cuts both ways: "nomic-embed-text" gets 0 for chat, and "qwen3:8b" gets 0 for embedding. The
  // later branches can therefore ignore the mismatch.
  if ((use == "embedding") != embed) return 0;
  if (use == "chat") {
    if (name.find("coder") != std::string_view::npos) return 0.8;
    if (name.starts_with("llama3.2")) return 0.85;
    if (name.starts_with("deepseek-r1")) return 0.95;
    return 1.0;
  }
  if (use == "code") return name.find("coder") != std::string_view::npos ? 1.15 : 0.9;
  if (use == "vision") return row.MMProj ? 1.0 : 0;
  if (use == "embedding") return name.starts_with("qwen3-embedding") ? 1.05 : 1.0;
  return 0;
}

// Joins the library row (file and sizes) with the shape row (architecture). A name missing from
// either table, or a quant name the fit library does not know, yields nullopt, which planOne
// passes on as no plan.
std::optional<fit::Model> libModel(const std::string& name) {
  const auto& lib = libraryModels();
  auto row = lib.find(name);
  auto shape = libShapes().find(name);
  if (row == lib.end() || shape == libShapes().end()) return std::nullopt;
  auto [quant, known] = fit::QuantByName(shape->second.Quant);
  if (!known) return std::nullopt;
  const libShape& s = shape->second;
  fit::Model m;
  m.Name = name;
  m.File = row->second.File;
  m.SizeBytes = row->second.Size;
  if (row->second.MMProj) m.MmprojB = row->second.MMProj->Size;
  m.Quant = quant;
  m.Layers = s.Layers;
  m.KVHeads = s.KVHeads;
  m.HeadDim = s.HeadDim;
  m.Experts = s.Experts;
  m.Active = s.Active;
  m.AttnLayers = s.Attn;
  m.ParamsB = s.ParamsB;
  if (auto a = libActiveB().find(name); a != libActiveB().end()) m.ActiveB = a->second;
  m.CtxMax = 131072;
  m.Tools = name.find("embed") == std::string::npos;
  return m;
}

// Plans a single library model on the machine with one slot. A measuredTokS of 0 or less means
// there is no measurement, and the planner's own estimate then stands.
std::optional<fit::Plan> planOne(const fit::Machine& m, const std::string& name, double measuredTokS,
                                 std::string_view use) {
  auto model = libModel(name);
  if (!model) return std::nullopt;
  fit::Requirements req = fit::DefaultRequirements();
  req.Slots = 1;
  req.KVTypes = {"f16", "q8_0"};
  if (use == "embedding") {
    req.MinCtx = 2048;
    req.Ctx = 8192;
    req.MinTokS = 0;
  }
  // Saved after the embedding override and before the minimum is cleared, so the check below uses
  // the floor of this use. For embedding it is 0, and a measured speed cannot refuse the model.
  const double floor = req.MinTokS;
  // A measured speed is the better judge; the planner's estimate must not refuse first.
  if (measuredTokS > 0) req.MinTokS = 0;
  const std::vector<fit::Model> versions{*model};
  fit::Choice c = fit::Choose(m, versions, req);
  if (!c.Plan) return std::nullopt;
  fit::Plan plan = *c.Plan;
  if (measuredTokS > 0) {
    // The floor withheld from the planner is applied here: with a floor of 10, a measured 8
    // refuses the model, while 12 keeps the plan and replaces its estimated speed.
    if (floor > measuredTokS) return std::nullopt;
    plan.DecodeTokS = measuredTokS;
  }
  return plan;
}

// Asks by library name first, then by the local name derived from the row's file, so a speed
// recorded under either is found. 0 means none is known.
double libSpeed(const SpeedFunc& speed, const std::string& name) {
  if (!speed) return 0;
  if (double v = speed(name); v > 0) return v;
  auto row = libraryModels().find(name);
  if (row == libraryModels().end()) return 0;
  return speed(localModelName(row->second.File));
}

// Returns a copy of the machine with the plan's memory taken out, leaving the argument untouched,
// so a further model can be planned on what remains.
fit::Machine without(const fit::Machine& m, const fit::Plan& plan) {
  fit::Machine out = m;
  out.RAMFreeB = std::max<int64_t>(0, out.RAMFreeB - plan.RAMB);
  if (plan.Backend == "cpu") return out;
  // Drained from matching devices in list order: a plan of 10 on devices with 6 and 8 free takes
  // 6, then 4.
  int64_t left = plan.MemB;
  for (fit::Device& d : out.Devices) {
    if (left <= 0) break;
    if (d.Backend != plan.Backend) continue;
    // The clamp matters when FreeB is negative: a negative take would raise both the device's free
    // memory and the amount left.
    const int64_t take = std::max<int64_t>(0, std::min(d.FreeB, left));
    d.FreeB -= take;
    left -= take;
    // A unified device draws on system memory, so its share also comes off free RAM, on top of the
    // plan's RAMB.
    if (d.Unified) out.RAMFreeB = std::max<int64_t>(0, out.RAMFreeB - take);
  }
  return out;
}

}  // namespace client
