// hub_standin: the model hosts' stand-in as a program (see hub.h). It listens on
// 127.0.0.1, prints the port on its first line of output and serves until killed; the
// storage it redirects LFS files to listens on a port of its own.
//
//   -tls -ca-out FILE   HTTPS under a fresh authority whose certificate goes to FILE
#include <cstdio>
#include <string>
#include <vector>

#include "base/flag.h"
#include "base/fs.h"
#include "base/http/server.h"
#include "testing/hub/hub.h"
#include "testing/standin/authority.h"
#include "testing/standin/serve.h"

int main(int argc, char** argv) {
  base::flag::FlagSet fs("hub_standin", base::flag::ErrorPolicy::kExitOnError);
  auto& port = fs.Int("port", 0, "port on 127.0.0.1 (0: any free one)");
  auto& tls = fs.Bool("tls", false, "serve HTTPS under a fresh authority");
  auto& caOut = fs.String("ca-out", "", "`file` that receives the authority's certificate (PEM)");
  (void)fs.Parse(std::vector<std::string>(argv + 1, argv + argc));

  base::http::ServerOptions options;
  if (tls) {
    auto auth = standin::NewAuthority("model hub");
    if (!auth) {
      std::fprintf(stderr, "hub_standin: %s\n", auth.error().message().c_str());
      return 1;
    }
    options.tls = std::move(auth->tls);
    if (!caOut.empty()) {
      if (auto ok = base::fs::WriteAtomic(caOut, auth->caPEM, 0644); !ok) {
        std::fprintf(stderr, "hub_standin: %s\n", ok.error().message().c_str());
        return 1;
      }
    }
  }
  static standin::Hub hub;
  // The storage the hub hands LFS files to: another origin, under the same authority.
  static base::http::Server storage(hub.storageHandler(), options);
  if (auto ok = storage.Listen("127.0.0.1:0"); !ok) {
    std::fprintf(stderr, "hub_standin: %s\n", ok.error().message().c_str());
    return 1;
  }
  hub.setStorage(std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(storage.port()));
  hub.setScheme(tls ? "https" : "http");
  return standin::ServeUntilKilled("hub_standin", hub.handler(), std::move(options), int(port));
}
