// botsync_relay_standin: the stand-in bot-sync relay as a program. It listens on
// 127.0.0.1, prints the port on its first line of output and serves until it is killed.
//
//   -token T            the bearer token every request must carry (default empty: none)
//   -tls -ca-out FILE   HTTPS under a fresh authority whose certificate goes to FILE
#include <cstdio>
#include <string>
#include <vector>

#include "base/flag.h"
#include "testing/botsync_relay/relay.h"
#include "testing/standin/authority.h"
#include "testing/standin/serve.h"

int main(int argc, char** argv) {
  base::flag::FlagSet fs("botsync_relay_standin", base::flag::ErrorPolicy::kExitOnError);
  auto& port = fs.Int("port", 0, "port on 127.0.0.1 (0: any free one)");
  auto& token = fs.String("token", "", "the bearer `token` of every request");
  auto& tls = fs.Bool("tls", false, "serve HTTPS under a fresh authority");
  auto& caOut = fs.String("ca-out", "", "`file` that receives the authority's certificate (PEM)");
  (void)fs.Parse(std::vector<std::string>(argv + 1, argv + argc));

  base::http::ServerOptions options;
  if (tls) {
    auto config = standin::NewTLSForProgram("bot-sync relay", caOut);
    if (!config) {
      std::fprintf(stderr, "botsync_relay_standin: %s\n", config.error().message().c_str());
      return 1;
    }
    options.tls = std::move(*config);
  }
  standin::botsync_relay::Relay relay{std::string(token)};
  return standin::ServeUntilKilled("botsync_relay_standin", relay.handler(), std::move(options), int(port));
}
