// `login` and `share`: signing this computer in with an API key, and the user's consent to
// lend its GPU. With a client running, the share commands go through its routes so the
// change takes effect at once; with none, they write "config.json" and the next start of
// the client follows it.
//
//   client::cliShare(store, {"on", "--yes", "--always"}, std::cout, std::cerr);
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "client/clibase/running_client.h"
#include "client/gpu/machine.h"
#include "client/settings/store.h"

namespace client {

// The usage of the word, shown on a wrong command line and asked for with -h.
inline constexpr std::string_view kShareUsage =
    "用法：tembra share status | on [--yes] [--always] [--vram-gib N] [--disk-gib N] [--search] [--cpu "
    "[--cpu-threads N]] | off";

// What the commands reach besides the settings and the running client of their folder:
// the tools through which the GPUs are found.
struct cliReach {
  Tools tools{};
  // The platform gateway a "-gateway" before the command word named: saved before the
  // command runs, as the client's own start saves it.
  std::string gateway{};
};

// `args`: the words after "login".
int cliLogin(Store& store, const std::vector<std::string>& args, std::istream& in, std::ostream& out,
             std::ostream& err, const cliReach& reach = {});

// `args`: the words after "share".
int cliShare(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
             const cliReach& reach = {});

// How many nodes sharing would run, one per GPU, for these GPUs and the "gpu_split"
// setting: the NVIDIA cards of at least 4 GiB, at most 16, when there are two or more
// and every card is NVIDIA; otherwise 0 (one node for the whole computer).
int perGPUNodes(const std::vector<MachineGPU>& gpus, std::string_view gpuSplit);

}  // namespace client
