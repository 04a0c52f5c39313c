// metering_node: one metering proxy in front of an engine, as a program, so a test or a
// load run can kill a node with SIGKILL in the middle of its traffic and start it again on
// the same spool. It listens on 127.0.0.1, prints the port on its first line of output and
// serves until it is killed.
//
//   metering_node -engine http://127.0.0.1:19001 -ledger http://127.0.0.1:19002 -key dir/node.key
#include <cstdio>
#include <string>
#include <vector>

#include "base/flag.h"
#include "garnock/node/metering_proxy.h"
#include "pki/keyfile.h"
#include "testing/standin/serve.h"

int main(int argc, char** argv) {
  base::flag::FlagSet fs("metering_node", base::flag::ErrorPolicy::kExitOnError);
  auto& engine = fs.String("engine", "", "the engine's base `address`");
  auto& ledger = fs.String("ledger", "", "the receipt ledger's base `address` (empty: no receipts)");
  auto& keyFile = fs.String("key", "", "the node's key `file`, created when missing; its receipts spool beside it");
  auto& port = fs.Int("port", 0, "port on 127.0.0.1 (0: any free one)");
  (void)fs.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (engine.empty() || keyFile.empty()) {
    std::fprintf(stderr, "metering_node: -engine and -key are required\n");
    return 2;
  }
  auto key = pki::loadOrCreateKey(keyFile);
  if (!key) {
    std::fprintf(stderr, "metering_node: %s\n", key.error().message().c_str());
    return 1;
  }
  auto proxy = garnock::MeteringProxy::New(engine, *key, "metering-node", ledger);
  if (!proxy) {
    std::fprintf(stderr, "metering_node: %s\n", proxy.error().message().c_str());
    return 1;
  }
  std::string spool = keyFile;
  if (auto dot = spool.rfind('.'); dot != std::string::npos && spool.find('/', dot) == std::string::npos) {
    spool.erase(dot);
  }
  (*proxy)->setSpoolPath(spool + ".attestations.spool");
  (*proxy)->startSubmitter();
  return standin::ServeUntilKilled("metering_node", (*proxy)->handler(), {}, int(port));
}
