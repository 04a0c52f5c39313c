/*
 * Builds the command line of an RPC server, starts it as a child process, judges whether it is up,
 * and reduces an assignment to a comparable string. The network from rpcNetwork must go both to
 * startRPCServer and into the tunnelTarget that workerHealthy dials, or the probe tries a
 * different loopback from the server's. The start time stored in `epoch` marks a restart.
 */
#include "garnock/node/pipeline/rpc_server.h"

#include <fmt/format.h>

#include <mutex>

#include "base/fs.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/time.h"
#include "garnock/node/engines/llama_launch.h"
#include "garnock/node/pipeline/tunnel.h"
#include "llamacpp/launch_policy.h"

namespace garnock {

std::atomic<int64_t> rpcEpoch{0};

std::vector<std::string> rpcServerArgs(int port, const std::string& device, bool cache) {
  std::vector<std::string> args = {"-H", "127.0.0.1", "-p", std::to_string(port)};
  if (!device.empty()) {
    args.push_back("-d");
    args.push_back(device);
  }
  if (cache) args.push_back("-c");
  return args;
}

std::shared_ptr<const base::PrivateNet> rpcNetwork() {
  auto net = base::PrivateNet::Open();
  if (net) return *net;
  // One flag for the whole process: later failures return null silently.
  static std::once_flag told;
  std::call_once(told, [&] {
    base::log::Warn("rpc server listens on this machine's loopback, where every local user can reach it",
                    {{"err", net.error().message()}});
  });
  return nullptr;
}

base::Result<std::unique_ptr<engineProc>> startRPCServer(const std::string& dir, int port, const std::string& device,
                                                         bool cache, std::atomic<int64_t>& epoch,
                                                         const base::PrivateNet* net) {
  std::string path = base::fs::Join(dir, "ggml-rpc-server");
  if (!base::fs::Exists(path)) path = base::fs::Join(dir, "rpc-server");
  base::proc::Command cmd{
      .path = path, .args = rpcServerArgs(port, device, cache), .env = engineEnvironment(llamacpp::WaitEnv())};
  // Must follow the fallback above, as the thread arguments are worked out for the chosen binary.
  for (std::string& a : llamacpp::ThreadArgs(path, cpuLimit())) cmd.args.push_back(std::move(a));
  if (net) cmd.joinNamespaces = net->Namespaces();
  auto p = startExec(std::move(cmd), 2048);
  if (!p) return base::Wrapf(p.error(), "rpc server: {}", p.error().message());
  // A failed start returns earlier and leaves the previous epoch in place.
  epoch.store(base::SystemClock().Now().UnixNano());
  return std::unique_ptr<engineProc>(std::move(*p));
}

bool workerHealthy(const tunnelTarget& server, const engineProc* proc) {
  if (tcpUp(server)) return true;
  // activeTunnels is process-wide, so a tunnel to another target counts too.
  return proc && !proc->Exited() && activeTunnels.load() > 0;
}

std::string assignmentKey(const Assignment* a) {
  if (!a) return "";
  std::string k = a->Model + "|" + a->Engine + "|" + a->Role + "|" + a->Head;
  for (const auto& p : a->RPC) k += fmt::format("|{}@{}#{}", p.NodeID, p.Addr, p.Epoch);
  return k;
}

}  // namespace garnock
