// "-probe": what this computer offers, printed on standard output for people and scripts.
#pragma once

#include <string>
#include <vector>

namespace client {

struct ProbeFacts {
  std::vector<std::string> gpus;  // each GPU with its fields, as the detection prints it
  std::string engine;             // the engine build chosen for them
  double otherGPUUsePct = 0;      // GPU use by other programs
  bool useKnown = false;
  bool usePerProgram = false;
  std::string busiest;            // the busiest other program
};

// The GPUs with their classes and roles, the engine for them, and the GPU use of other
// programs with this process left out.
ProbeFacts probeFacts();

// "gpus: [...]\nengine: \"...\"\ngpu use by other programs: N% (known: ..., per program: ...,
// busiest: \"...\")\n".
std::string probeText(const ProbeFacts& facts);

}  // namespace client
