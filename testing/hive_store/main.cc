// hive_store_standin: the stand-in blob store of the hive dispatcher as a program. It
// listens on 127.0.0.1, prints the port on its first line of output and serves until it is
// killed.
//
//   -token T            the bearer token every request must carry (default empty)
//   -tls -ca-out FILE   HTTPS under a fresh authority whose certificate goes to FILE
#include <cstdio>
#include <string>
#include <vector>

#include "base/flag.h"
#include "testing/hive_store/hive_store.h"
#include "testing/standin/authority.h"
#include "testing/standin/serve.h"

int main(int argc, char** argv) {
  base::flag::FlagSet fs("hive_store_standin", base::flag::ErrorPolicy::kExitOnError);
  auto& port = fs.Int("port", 0, "port on 127.0.0.1 (0: any free one)");
  auto& token = fs.String("token", "", "the bearer `token` of every request");
  auto& tls = fs.Bool("tls", false, "serve HTTPS under a fresh authority");
  auto& caOut = fs.String("ca-out", "", "`file` that receives the authority's certificate (PEM)");
  (void)fs.Parse(std::vector<std::string>(argv + 1, argv + argc));

  base::http::ServerOptions options;
  if (tls) {
    auto config = standin::NewTLSForProgram("hive store", caOut);
    if (!config) {
      std::fprintf(stderr, "hive_store_standin: %s\n", config.error().message().c_str());
      return 1;
    }
    options.tls = std::move(*config);
  }
  standin::hive_store::HiveStore store{std::string(token)};
  return standin::ServeUntilKilled("hive_store_standin", store.handler(), std::move(options), int(port));
}
