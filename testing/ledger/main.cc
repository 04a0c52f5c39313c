// ledger_standin: the stand-in receipt ledger as a program. It listens on 127.0.0.1,
// prints the port on its first line of output and serves until it is killed. It speaks
// plain HTTP, or mutual TLS with -tls-cert, -tls-key and -tls-roots, admitting nodes and
// the controller only.
#include <cstdio>
#include <string>
#include <vector>

#include "base/flag.h"
#include "base/fs.h"
#include "base/http/server.h"
#include "testing/ledger/ledger.h"
#include "testing/standin/serve.h"

int main(int argc, char** argv) {
  base::flag::FlagSet fs("ledger_standin", base::flag::ErrorPolicy::kExitOnError);
  auto& port = fs.Int("port", 0, "port on 127.0.0.1 (0: any free one)");
  auto& status = fs.Int("status", 0, "status answered to the first -count posts");
  auto& count = fs.Int("count", 0, "how many posts get -status");
  auto& hold = fs.Duration("hold", base::Duration(), "time each post is held before its answer");
  auto& refuseRepeats = fs.Bool("refuse-repeats", false, "answer 409 to a receipt whose request ID was recorded before");
  auto& certFile = fs.String("tls-cert", "", "PEM `file` of the ledger's certificate (role ledger) and its chain");
  auto& keyFile = fs.String("tls-key", "", "`file` of the ledger's 64-byte Ed25519 private key");
  auto& rootsFile = fs.String("tls-roots", "", "PEM `file` of the CA bundle that callers' certificates chain to");
  (void)fs.Parse(std::vector<std::string>(argv + 1, argv + argc));

  standin::ledger::Ledger ledger({.failStatus = int(status), .failCount = int(count), .hold = hold, .refuseRepeats = refuseRepeats});
  base::http::ServerOptions options;
  if (!certFile.empty()) {
    auto cert = base::fs::ReadFile(certFile);
    auto key = base::fs::ReadFile(keyFile);
    auto roots = base::fs::ReadFile(rootsFile);
    if (!cert || !key || !roots) {
      std::fprintf(stderr, "ledger_standin: cannot read the TLS files\n");
      return 1;
    }
    auto tls = standin::ledger::MutualTLS(*cert, *key, *roots);
    if (!tls) {
      std::fprintf(stderr, "ledger_standin: %s\n", tls.error().message().c_str());
      return 1;
    }
    options.tls = std::move(*tls);
  }
  return standin::ServeUntilKilled("ledger_standin", ledger.handler(), std::move(options), port);
}
