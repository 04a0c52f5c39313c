// The search for the plan of one version on one pool.
#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "fit/plan.h"
#include "fit/speed_model.h"
#include "fit/text.h"

namespace fit {

namespace {

constexpr double kGiBf = static_cast<double>(kGiB);

// A share of layers below this runs mostly on the processor; not worth an accelerator.
constexpr double kMinLayerShare = 0.2;

// Turns a combination that bestFor has already found to fit into a Plan; it checks no limits
// itself. The notes compare against the request after its defaults are filled in.
Plan buildPlan(const Model& model, const pool& p, const Requirements& req, int64_t ctx,
               int64_t slots, const KVType& kv, const Offload& mode, double x, double accel,
               double sys, double decode, double prefill) {
  Plan plan{
      .Model = model,
      .Backend = p.Backend,
      .Ctx = ctx,
      .Slots = slots,
      .KV = kv,
      .Offload = mode,
      .GPULayers = x,
      .MemB = truncToInt64(accel),
      .RAMB = truncToInt64(sys),
      .DecodeTokS = decode,
      .PrefillTokS = prefill,
      .Degraded = model.Quant.Low,
  };
  double q = model.capability() * model.Quant.Quality * kvQuality(kv);
  if (mode == kOffloadMoE) q -= 0.03;
  if (mode == kOffloadLayers) q -= 0.1;
  // Decoding at 20 tokens per second or more costs nothing; at 12.35 the score drops by 0.01 ×
  // 7.65 = 0.0765.
  if (decode < 20) q -= 0.01 * (20 - decode);
  plan.Quality = q;

  if (slots < req.Slots) {
    plan.Notes.push_back(fmt::format("{} parallel slots instead of {}", slots, req.Slots));
  }
  // A context raised above the wanted one by MinCtx gets no note.
  if (ctx < req.Ctx) {
    plan.Notes.push_back(fmt::format("context {} instead of {}", ctx, req.Ctx));
  }
  if (kv != "f16") plan.Notes.push_back("cache stored as " + kv);
  if (mode == kOffloadMoE) plan.Notes.push_back("experts kept in system memory");
  if (mode == kOffloadLayers) {
    plan.Notes.push_back(fmt::format("{:.0f}% of the layers on the accelerator", 100 * x));
  }
  if (model.Quant.Low) plan.Notes.push_back("low quality format (degraded)");
  return plan;
}

}  // namespace

Requirements withDefaults(Requirements req) {
  // bestFor counts slots down to 1 and loops over the cache types, so zero slots or an empty list
  // would leave it nothing to try.
  if (req.Slots <= 0) req.Slots = 1;
  if (req.KVTypes.empty()) req.KVTypes = {"f16"};
  // The context steps halve down to MinCtx; below 1 they would never end.
  if (req.MinCtx < 1) req.MinCtx = 1;
  return req;
}

std::vector<int64_t> ctxSteps(const Model& model, const Requirements& req) {
  int64_t minCtx = std::max<int64_t>(req.MinCtx, 1);
  int64_t start = req.Ctx;
  if (model.CtxMax > 0 && model.CtxMax < start) start = model.CtxMax;
  // Applied after the cap, so the minimum wins over the trained context: a CtxMax of 4096 with a
  // MinCtx of 8192 starts at 8192.
  if (start < minCtx) start = minCtx;
  std::vector<int64_t> steps{start};
  for (int64_t cur = start;;) {
    int64_t next = cur / 2;
    if (next < minCtx) {
      // The minimum closes the list unless it is already there: 12000 with a minimum of 8192 gives
      // 12000, 8192.
      if (cur != minCtx) steps.push_back(minCtx);
      break;
    }
    steps.push_back(next);
    cur = next;
  }
  return steps;
}

std::vector<Offload> offloads(const pool& p, const Model& model, const Requirements& req) {
  if (!req.AllowOffload || p.Backend == "cpu" || p.Unified) return {""};
  std::vector<Offload> modes{""};
  // The order is a preference, because bestFor stops at the first mode that works: moving experts
  // costs 0.03 of quality, splitting layers 0.1.
  if (model.Experts > 1) modes.emplace_back(kOffloadMoE);
  modes.emplace_back(kOffloadLayers);
  return modes;
}

// Returns the first combination that works without comparing scores, so the nesting of the loops
// sets the priorities. Slots are given up first, then context, then the cache type, and offloading
// comes last: one slot at 16384 is tried before two at 8192.
PoolFit bestFor(const Machine& m, const pool& p, const Model& model, Requirements req) {
  req = withDefaults(std::move(req));
  const double usable = static_cast<double>(p.UsableB);
  const double allowance = static_cast<double>(headroom(m.RAMFreeB));
  const std::vector<int64_t> steps = ctxSteps(model, req);
  std::string reason;

  for (const Offload& mode : offloads(p, model, req)) {
    for (const KVType& kv : req.KVTypes) {
      for (int64_t ctx : steps) {
        for (int64_t slots = req.Slots; slots >= 1; --slots) {
          double x = 1;
          if (mode == kOffloadLayers) {
            double full = memNeed(model, ctx, slots, kv, "", 1).first;
            double overhead = computeBuffer(ctx);
            // The compute buffer stays on the accelerator whatever the split, so it is taken off
            // both the room and the need before dividing.
            x = std::min(1.0, (usable - overhead) / (full - overhead));
            // Written so that a share that is not a number fails too.
            if (!(x >= kMinLayerShare)) continue;
            double layers = static_cast<double>(model.Layers);
            // Rounds down to whole layers so the split cannot exceed the room: about 29.6 of 64
            // layers becomes 29 / 64, or 0.453.
            x = std::floor(x * layers) / layers;
          }
          auto [accel, sys] = memNeed(model, ctx, slots, kv, mode, x);
          // Negated so that a need that is not a number never fits.
          if (!(accel <= usable) || !(sys <= allowance)) {
            // The first reason normally stands, so a version that is far too large is reported at
            // the largest context tried.
            if (reason.empty() || accel < usable) {
              reason = fmt::format(
                  "needs {:.1f} GiB of accelerator memory at {} context, {:.1f} GiB available",
                  accel / kGiBf, ctx, usable / kGiBf);
            }
            continue;
          }
          auto [decode, prefill] = speeds(p, m, model, ctx, slots, kv, mode, x);
          // The search goes on after a slow fit, since a later combination may be faster; this
          // reason replaces an earlier one about memory.
          if (req.Interactive && decode < req.MinTokS) {
            reason = fmt::format(
                "fits, but about {:.0f} tokens/s is below the {:.0f} the interactive floor asks",
                decode, req.MinTokS);
            continue;
          }
          return {.Plan = buildPlan(model, p, req, ctx, slots, kv, mode, x, accel, sys, decode,
                                    prefill)};
        }
      }
    }
  }
  return {.Reason = reason.empty() ? kDoesNotFit : reason};
}

}  // namespace fit
