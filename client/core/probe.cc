#include "client/core/probe.h"

#include <fmt/format.h>

#include "base/strconv.h"

namespace client {

ProbeFacts probeFacts() { return ProbeFacts{}; }

std::string probeText(const ProbeFacts& f) {
  std::string gpus = "[";
  for (size_t i = 0; i < f.gpus.size(); ++i) {
    if (i > 0) gpus += ' ';
    gpus += f.gpus[i];
  }
  gpus += ']';
  return fmt::format("gpus: {}\nengine: {}\ngpu use by other programs: {:.0f}% (known: {}, per program: {}, busiest: {})\n",
                     gpus, base::Quote(f.engine), f.otherGPUUsePct, f.useKnown, f.usePerProgram,
                     base::Quote(f.busiest));
}

}  // namespace client
