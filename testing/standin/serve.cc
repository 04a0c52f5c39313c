#include "testing/standin/serve.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace standin {

int ServeUntilKilled(std::string_view program, base::http::Handler handler, base::http::ServerOptions options,
                     int port, std::string_view host) {
  base::http::Server srv(std::move(handler), std::move(options));
  if (auto ok = srv.Listen(std::string(host) + ":" + std::to_string(port)); !ok) {
    std::fprintf(stderr, "%.*s: %s\n", int(program.size()), program.data(), ok.error().message().c_str());
    return 1;
  }
  std::printf("%u\n", unsigned(srv.port()));
  std::fflush(stdout);
  for (;;) pause();
}

}  // namespace standin
