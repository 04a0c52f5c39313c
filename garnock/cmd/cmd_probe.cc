// `garnock probe` prints the capability descriptor this machine would report; `garnock
// list-gpus` lists the NVIDIA cards with the "-devices" value for each.
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/flag.h"
#include "base/json.h"
#include "garnock/cmd/engine_flag.h"
#include "garnock/node/probe/gpu_list.h"
#include "garnock/node/probe/probe.h"
#include "garnock/cmd/subcommands.h"
#include "garnock/cmd/usage.h"

namespace garnock {

int cmdProbe(const Args& args) {
  base::flag::FlagSet fs("probe", base::flag::ErrorPolicy::kExitOnError);
  EngineFlag engines;
  fs.Var(engines, "engine",
         "llama.cpp build as name=dir (repeatable); names starting with \"cpu\" are CPU-only builds");
  auto& refModel = fs.String("ref-model", "", "reference GGUF model");
  auto& name = fs.String("name", "", "node name (default: hostname)");
  (void)fs.Parse(args);
  if (engines.empty() || (refModel.empty() && engines.needsRef())) usage();

  Descriptor d = probeAll(base::Background(), name, engines.engines(), refModel);
  std::printf("%s\n", base::json::Indented(d.ToJSON(), "  ").c_str());
  return 0;
}

int cmdListGPUs(const Args& args) {
  // No flags, but a flag set all the same, so that -h lists them rather than running
  // nvidia-smi and a stray flag is refused like every other word's.
  base::flag::FlagSet fs("list-gpus", base::flag::ErrorPolicy::kExitOnError);
  (void)fs.Parse(args);
  auto gpus = listNvidiaGPUs(base::Background());
  if (!gpus) {
    std::fprintf(stderr, "%s\n", gpus.error().message().c_str());
    return 1;
  }
  std::fputs(describeGPUs(*gpus).c_str(), stdout);
  return 0;
}

}  // namespace garnock
