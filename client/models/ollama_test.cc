/*
 * Starts small local HTTP servers and checks that probeAddr tells a real Ollama from other
 * listeners. Each case sets the two answers and the client's mark, and the port is taken in all of
 * them; a port without a listener comes last.
 */
#include "client/models/ollama.h"

#include <gtest/gtest.h>

#include "base/http/mux.h"
#include "base/http/server.h"
#include "client/system/free_port.h"

namespace client {
namespace {

// A server whose "/api/version" answers `version` and whose "/" answers `root`, with the
// client's own mark when `duvra` is set.
std::unique_ptr<base::http::Server> serve(std::string version, std::string root, bool duvra) {
  base::http::Mux mux;
  auto answer = [duvra](std::string body) {
    return [duvra, body](base::http::ResponseWriter& w, base::http::Request&) {
      if (duvra) w.header().Set("X-Duvra", "1");
      // An empty text stands for a missing page. The mark is set before this, so the 404 carries
      // it too.
      if (body.empty()) return base::http::WriteError(w, "404 page not found", 404);
      (void)w.Write(body);
    };
  };
  mux.Handle("GET /api/version", answer(version));
  mux.Handle("GET /{$}", answer(root));
  auto srv = std::make_unique<base::http::Server>(mux);
  // Port 0 lets the system choose a free port, read back through port().
  EXPECT_TRUE(srv->Listen("127.0.0.1:0"));
  return srv;
}

// The first and third cases send the same version and differ in the mark and the expected answer,
// so the mark alone must decide.
TEST(ProbeAddr, TellsARealOllamaFromOtherServers) {
  struct Case {
    std::string name, version, root;
    bool duvra, ollama;
  } cases[] = {
      {"Ollama's version", R"({"version":"0.5.7"})", "", false, true},
      {"Ollama's root page", "", "Ollama is running", false, true},
      {"this client's own listener", R"({"version":"0.5.7"})", "", true, false},
      {"an empty version", R"({"version":""})", "hello", false, false},
  };
  for (const auto& c : cases) {
    auto srv = serve(c.version, c.root, c.duvra);
    probeResult r = probeAddr(base::Background(), "127.0.0.1:" + std::to_string(srv->port()));
    EXPECT_TRUE(r.taken) << c.name;
    EXPECT_EQ(r.ollama, c.ollama) << c.name;
  }
  probeResult none = probeAddr(base::Background(), "127.0.0.1:" + std::to_string(freePort()));
  EXPECT_FALSE(none.taken);
  EXPECT_FALSE(none.ollama);
}

}  // namespace
}  // namespace client
