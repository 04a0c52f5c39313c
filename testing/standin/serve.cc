#include "testing/standin/serve.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/flag.h"
#include "testing/standin/authority.h"

namespace standin {

int ServeUntilKilled(std::string_view program, base::http::Handler handler, base::http::ServerOptions options,
                     int port, std::string_view host) {
  base::http::Server srv(std::move(handler), std::move(options));
  if (auto ok = srv.Listen(std::string(host) + ":" + std::to_string(port)); !ok) {
    std::fprintf(stderr, "%.*s: %s\n", int(program.size()), program.data(), ok.error().message().c_str());
    return 1;
  }
  std::printf("%u\n", unsigned(srv.port()));
  // Standard output to a pipe is buffered in full, so without the flush the parent would wait for
  // a port line that never leaves this process.
  std::fflush(stdout);
  // pause returns after a handled signal, hence the loop; staying in this frame also keeps srv
  // alive.
  for (;;) pause();
}

int ServeTokenStandin(std::string_view program, std::string_view authority, int argc, char** argv,
                      const std::function<base::http::Handler(std::string token)>& handlerFor) {
  base::flag::FlagSet fs(std::string(program), base::flag::ErrorPolicy::kExitOnError);
  auto& port = fs.Int("port", 0, "port on 127.0.0.1 (0: any free one)");
  auto& token = fs.String("token", "", "the bearer `token` of every request");
  auto& tls = fs.Bool("tls", false, "serve HTTPS under a fresh authority");
  auto& caOut = fs.String("ca-out", "", "`file` that receives the authority's certificate (PEM)");
  (void)fs.Parse(std::vector<std::string>(argv + 1, argv + argc));

  base::http::ServerOptions options;
  if (tls) {
    // This comes before listening, so the certificate file is written by the time the port is
    // printed and a test that has read the port can load it. Without -tls, -ca-out has no effect.
    auto config = NewTLSForProgram(authority, caOut);
    if (!config) {
      std::fprintf(stderr, "%.*s: %s\n", int(program.size()), program.data(), config.error().message().c_str());
      return 1;
    }
    options.tls = std::move(*config);
  }
  return ServeUntilKilled(program, handlerFor(std::string(token)), std::move(options), int(port));
}

}  // namespace standin
