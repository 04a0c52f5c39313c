// The plan choice: given a machine, the versions of one model (the same model in several
// formats or sizes) and what the caller asks for, pick the version and the way to run it,
// and say for every other version why it was not picked.
//
//   fit::Requirements req = fit::DefaultRequirements();
//   req.AllowLow = true;
//   fit::Choice c = fit::Choose(machine, versions, req);
//   if (!c.Plan) show(c.Plan.error().message(), c.Rejected);
//
// The reasons are meant for the user and are shown as they stand. The search is plain
// arithmetic on the memory and speed model (memory.h, speed_model.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "fit/machine.h"
#include "fit/memory.h"
#include "fit/model.h"

namespace fit {

struct Requirements {
  int64_t MinCtx = 0;  // the smallest acceptable context; below 1 counts as 1
  int64_t Ctx = 0;     // the wanted context
  int64_t Slots = 0;   // parallel slots; 0 or less counts as 1
  double MinTokS = 0;  // the interactive floor in decode tokens per second
  bool Interactive = false;
  bool AllowLow = false;      // low-quality formats may be chosen
  bool AllowOffload = false;  // weights may stay in system memory
  std::vector<KVType> KVTypes{};  // in order of preference; empty means "f16" alone
};

// 8192 to 16384 tokens of context, 2 slots, at least 12 tokens per second, no low-quality
// formats, offload allowed, cache "f16" then "q8_0". Callers change single fields.
Requirements DefaultRequirements();

struct Plan {
  fit::Model Model{};
  std::string Backend{};  // the pool's backend, "cpu" for the processor
  int64_t Ctx = 0;
  int64_t Slots = 0;
  KVType KV{};
  fit::Offload Offload{};
  double GPULayers = 0;  // share of the layers on the accelerator
  int64_t MemB = 0;      // accelerator bytes
  int64_t RAMB = 0;      // system-memory bytes
  double DecodeTokS = 0;  // per slot
  double PrefillTokS = 0;
  double Quality = 0;  // the score plans are ranked by
  bool Degraded = false;  // the format is a low-quality one
  std::vector<std::string> Notes{};  // what the plan gives up against the request
};

struct Rejected {
  std::string Name{};  // the version's label
  std::string Reason{};
};

// The chosen plan, or the error "none of the %d versions fits this machine", and every
// version not chosen in the order in which it was decided.
struct Choice {
  base::Result<fit::Plan> Plan;
  std::vector<fit::Rejected> Rejected{};
};

Choice Choose(const Machine& m, std::span<const Model> versions, Requirements req);

// The reason a version gets when no pool has room for it and none gave a more specific one.
inline constexpr char kDoesNotFit[] = "does not fit";

// The plan of one version on one pool, or the reason why there is none.
struct PoolFit {
  std::optional<fit::Plan> Plan{};
  std::string Reason{};
};

PoolFit bestFor(const Machine& m, const pool& p, const Model& model, Requirements req);

// The request with its defaults filled in: at least one slot, "f16" when no cache type is
// given, and a MinCtx of at least 1.
Requirements withDefaults(Requirements req);

// The context lengths to try, largest first.
std::vector<int64_t> ctxSteps(const Model& model, const Requirements& req);

// The offload modes to try on a pool, in order.
std::vector<Offload> offloads(const pool& p, const Model& model, const Requirements& req);

// Whether the new plan ranks above the old one.
bool better(const Plan& next, const Plan& old);

}  // namespace fit
