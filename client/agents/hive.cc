#include "client/agents/hive.h"

namespace client {
namespace {

std::string trimSpace(std::string s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && space(s[i])) i++;
  return s.substr(i);
}

}  // namespace

std::unique_ptr<LANDiscovery> NewLANDiscovery(const std::string& name, const std::string&, int port) {
  // The account key names the group of machines discovery looks for; with no beacons in
  // this build it is not kept.
  return std::make_unique<LANDiscovery>(trimSpace(name), port);
}

base::Result<void> ReconcileVMShareWorker(const base::Context&, Store& store) {
  Config cfg = store.Get();
  if (!cfg.Hive || !cfg.Hive->VMShareIdle) return base::Ok();
  return base::Error("the VM share worker is not in this build");
}

void StopAllMacVMs() {}

}  // namespace client
