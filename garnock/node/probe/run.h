// Running helper programs (nvidia-smi, llama.cpp's tools, renderers) from the subcommands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace garnock {

struct RunOutput {
  std::string output;              // what the child printed, also on failure
  std::optional<base::Error> err;  // failed start, non-zero exit or the time-out
};

// Runs `program` with `args` for at most 300 seconds (less when `ctx` ends sooner) and
// returns its standard output, or with `combined` its standard output and standard error
// interleaved. The child's process group is killed when the time runs out. `extraEnv`
// entries ("NAME=value") are added to its environment.
RunOutput run(const base::Context& ctx, bool combined, const std::string& program,
              const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {});

// The path of program `name` in `folder`. Builds for this platform carry no suffix.
std::string exe(std::string_view folder, std::string_view name);

}  // namespace garnock
