/*
 * Collects the GPU facts and, as a separate step, formats them, so the text depends only on the
 * facts passed in.
 */
#include "client/core/probe.h"

#include <fmt/format.h>

#include "base/strconv.h"
#include "client/gpu/gpu.h"
#include "client/gpu/gpu_use.h"

namespace client {

ProbeFacts probeFacts() {
  ProbeFacts f;
  std::vector<GPU> gpus = detectGPUs();
  for (const GPU& g : gpus) f.gpus.push_back(plusV(g.describe()));
  f.engine = engineFor(gpus);
  GPUUse use = readGPUUse(0);
  f.otherGPUUsePct = use.Pct;
  f.useKnown = use.Known;
  f.usePerProgram = use.Attributed;
  f.busiest = use.Who;
  return f;
}

std::string probeText(const ProbeFacts& f) {
  // Entries are joined by single spaces: "a" and "b" give "[a b]", and no GPU gives "[]".
  std::string gpus = "[";
  for (size_t i = 0; i < f.gpus.size(); ++i) {
    if (i > 0) gpus += ' ';
    gpus += f.gpus[i];
  }
  gpus += ']';
  // The percentage is rounded to a whole number, so 12.6 prints as 13%.
  return fmt::format("gpus: {}\nengine: {}\ngpu use by other programs: {:.0f}% (known: {}, per program: {}, busiest: {})\n",
                     gpus, base::Quote(f.engine), f.otherGPUUsePct, f.useKnown, f.usePerProgram,
                     base::Quote(f.busiest));
}

}  // namespace client
