/*
 * Builds a fixed ladder of model sizes once and asks the planner, rung by rung, which of them gets
 * a plan on the machine's first pool.
 */
#include "fit/capacity.h"

#include "fit/machine.h"
#include "fit/plan.h"
#include "fit/text.h"

namespace fit {

namespace {

std::vector<Model> referenceModels() {
  struct Row {
    const char* name;
    double params;
    int64_t layers;
  };
  // Keep the rows in ascending order: Capacity reports the last model that fits as the largest.
  constexpr Row kRows[] = {
      {"4B", 4, 36},   {"8B", 8, 36},     {"14B", 14, 40},   {"32B", 32, 64},
      {"70B", 70, 80}, {"120B", 120, 96}, {"405B", 405, 126},
  };
  const Quant q4 = QuantByName("Q4_K_M").first;
  std::vector<Model> out;
  for (const Row& r : kRows) {
    out.push_back({
        .Name = r.name,
        // Computed in this order and truncated: for 14B and 405B the product falls just
        // below a whole number, and the sizes are compared byte for byte.
        .SizeBytes = truncToInt64(r.params * 1e9 * 4.89 * 0.125),
        .Quant = q4,
        .Arch = "reference",
        .Layers = r.layers,
        .KVHeads = 8,
        .HeadDim = 128,
        .CtxMax = 131072,
        .ParamsB = r.params,
    });
  }
  return out;
}

}  // namespace

const std::vector<Model>& ReferenceModels() {
  // Allocated once and never freed, so the returned reference stays valid even while other statics
  // are destroyed at exit.
  static const auto* models = new std::vector<Model>(referenceModels());
  return *models;
}

// Builds the ladder during static initialisation instead of in the first call to Capacity.
[[maybe_unused]] static const bool kReferenceReady = (ReferenceModels(), true);

CapacityResult Capacity(std::span<const Device> devices, int64_t ramFreeB,
                        bool tensorParallel) {
  Machine m{.Devices = {devices.begin(), devices.end()},
            .RAMFreeB = ramFreeB,
            .TensorParallel = tensorParallel};
  std::vector<pool> ps = pools(m);
  if (ps.empty()) return {};

  Requirements req = DefaultRequirements();
  req.Slots = 1;
  // Plans for 8192 tokens of context, the default minimum, instead of the default 16384.
  req.Ctx = req.MinCtx;
  req.AllowOffload = false;

  CapacityResult out;
  for (const Model& model : ReferenceModels()) {
    // A model that gets no plan is skipped without ending the loop, so every rung is tried.
    if (!bestFor(m, ps.front(), model, req).Plan) continue;
    out.Fits.push_back(model.Name);
    out.Largest = model.Name;
  }
  return out;
}

}  // namespace fit
