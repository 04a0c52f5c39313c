// The NVIDIA cards of this machine and their MIG instances, as `nvidia-smi -L` lists them,
// with the "-devices" value that limits a node to each: `garnock list-gpus` prints them so
// that a machine with several cards or MIG instances can run one node per card or instance.
//
//   auto gpus = listNvidiaGPUs(ctx);           // or parseNvidiaL(text)
//   std::fputs(describeGPUs(*gpus).c_str(), stdout);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace garnock {

struct MIGInstance {
  std::string Profile;  // as in 1g.10gb
  int64_t Index = 0;    // the MIG device number
  std::string UUID;     // "MIG-..."
  int64_t MemGiB = 0;   // from the profile; 0 when it names no size

  friend bool operator==(const MIGInstance&, const MIGInstance&) = default;
};

struct NvidiaGPU {
  int64_t Index = 0;
  std::string Name;
  std::string UUID;  // "GPU-..."
  std::vector<MIGInstance> MIG;

  friend bool operator==(const NvidiaGPU&, const NvidiaGPU&) = default;
};

base::Result<std::vector<NvidiaGPU>> listNvidiaGPUs(const base::Context& ctx);
std::vector<NvidiaGPU> parseNvidiaL(std::string_view text);
std::string describeGPUs(const std::vector<NvidiaGPU>& gpus);

}  // namespace garnock
