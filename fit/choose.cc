// The choice among the versions of one model: the best plan of each version over all
// pools, then the best version.
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "fit/plan.h"

namespace fit {

namespace {

// Differences up to this size count as equal, so floating-point noise does not decide between two
// plans.
constexpr double kTie = 1e-9;

pool processorPool(const Machine& m) {
  return {.Backend = "cpu",
          .UsableB = headroom(m.RAMFreeB),
          .Bandwidth = ramBandwidth(m),
          .TFLOPS = 0.5,
          .Unified = false,
          .Names = {"CPU"}};
}

// Quality is printed to three decimals, so a choice settled by speed or notes can show two equal
// figures.
std::string ranksHigher(const Plan& winner, const Plan& loser) {
  return fmt::format("{} ranks higher (quality {:.3f} vs {:.3f})", winner.Model.label(),
                     winner.Quality, loser.Quality);
}

}  // namespace

Requirements DefaultRequirements() {
  return {.MinCtx = 8192,
          .Ctx = 16384,
          .Slots = 2,
          .MinTokS = 12,
          .Interactive = true,
          .AllowLow = false,
          .AllowOffload = true,
          .KVTypes = {"f16", "q8_0"}};
}

// Compares quality, then decoding speed, then the number of notes, where fewer wins. On a full tie
// it returns false, and Choose keeps the version it met first.
bool better(const Plan& next, const Plan& old) {
  if (std::abs(next.Quality - old.Quality) > kTie) return next.Quality > old.Quality;
  if (std::abs(next.DecodeTokS - old.DecodeTokS) > kTie) {
    return next.DecodeTokS > old.DecodeTokS;
  }
  return next.Notes.size() < old.Notes.size();
}

// Every version except the chosen one ends up in Rejected exactly once: three versions with a
// winner give two entries, and without a winner three.
Choice Choose(const Machine& m, std::span<const Model> versions, Requirements req) {
  req = withDefaults(std::move(req));
  std::vector<pool> all = pools(m);
  // The processor must come last: the rule for reasons below relies on the accelerators having
  // been tried already.
  all.push_back(processorPool(m));

  Choice out;
  std::optional<Plan> chosen;
  for (const Model& v : versions) {
    // A negative count from a damaged header is no count either.
    if (v.Layers <= 0 || v.SizeBytes <= 0) {
      out.Rejected.push_back(
          {v.label(), "the header is incomplete (no layer count or size)"});
      continue;
    }
    if (v.Quant.Low && !req.AllowLow) {
      out.Rejected.push_back(
          {v.label(),
           fmt::format("{} is below the quality floor for automatic choice", v.Quant.Name)});
      continue;
    }
    std::optional<Plan> best;
    // A later accelerator's reason replaces an earlier one's. The processor's reason replaces only
    // this initial text, so a specific reason from an accelerator survives.
    std::string reason = kDoesNotFit;
    for (const pool& p : all) {
      PoolFit fit = bestFor(m, p, v, req);
      if (!fit.Plan) {
        // The processor is the last resort: its reason only stands when no accelerator
        // gave one.
        if (p.Backend != "cpu" || reason == kDoesNotFit) reason = fit.Reason;
        continue;
      }
      // Only strictly higher quality replaces the plan, so on equal quality the earlier pool
      // stays, and an accelerator is preferred to the processor.
      if (!best || fit.Plan->Quality > best->Quality) best = std::move(fit.Plan);
    }
    if (!best) {
      out.Rejected.push_back({v.label(), reason});
      continue;
    }
    if (!chosen) {
      chosen = std::move(best);
    } else if (better(*best, *chosen)) {
      // The displaced version is recorded before the move below overwrites its plan.
      out.Rejected.push_back({chosen->Model.label(), ranksHigher(*best, *chosen)});
      chosen = std::move(best);
    } else {
      out.Rejected.push_back({v.label(), ranksHigher(*chosen, *best)});
    }
  }
  if (chosen) {
    out.Plan = std::move(*chosen);
  } else {
    // Rejected still holds the reason for each version when the plan is an error.
    out.Plan = base::Errorf("none of the {} versions fits this machine", versions.size());
  }
  return out;
}

}  // namespace fit
