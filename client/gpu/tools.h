// How the GPU code reaches this computer: the nvidia-smi program it runs and the folders it
// reads. The system's are the default; tests point them at the stand-in and fixture folders.
//
//   client::Tools t;                        // nvidia-smi on $PATH, "/" and "/proc"
//   t.nvidiaSMI = "/path/to/stand-in";
//   auto gpus = client::detectGPUs(t);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace client {

struct Tools {
  std::string nvidiaSMI = "nvidia-smi";
  // Where "sys/class/drm" and "usr/share/misc/pci.ids" are read.
  std::string root = "/";
  // Where "meminfo", "stat" and the process folders are read.
  std::string proc = "/proc";
};

struct ToolOutput {
  std::string out;                 // standard output, also what was printed before a failure
  std::optional<base::Error> err{};  // a failed start, a non-zero exit or the time limit
  bool ok() const { return !err.has_value(); }
};

// Runs a tool with no input and its standard output collected; at the time limit its
// process group is killed and the error says so.
ToolOutput runOut(base::Duration limit, const std::string& program, const std::vector<std::string>& args);

// nvidia-smi with the arguments: 10 seconds unless the caller needs longer.
ToolOutput runSMI(const Tools& t, const std::vector<std::string>& args, base::Duration limit = base::kSecond * 10);

// The driver version text ("570.86.15"): the first line of the query, trimmed; empty on any
// failure.
std::string driverVersion(const Tools& t);

}  // namespace client
