// engine_standin: the stand-in engine as a program. It listens on 127.0.0.1 (every interface
// with -listen-all, for tests of a loopback check), prints the
// port on its first line of output and serves until it is killed.
#include <unistd.h>

#include <string>
#include <vector>

#include "base/flag.h"
#include "testing/engine/engine.h"
#include "testing/standin/serve.h"

int main(int argc, char** argv) {
  base::flag::FlagSet fs("engine_standin", base::flag::ErrorPolicy::kExitOnError);
  // Each flag is held by reference and shows its default until Parse runs, so the values may be
  // read only after that call.
  auto& port = fs.Int("port", 0, "port on 127.0.0.1 (0: any free one)");
  auto& chunks = fs.Int("chunks", 5, "pieces of text in each completion");
  auto& chunkBytes = fs.Int("chunk-bytes", 4, "bytes of text in each piece");
  auto& delay = fs.Duration("delay", base::Duration(), "pause before each piece of a stream");
  auto& status = fs.Int("status", 0, "answer every model route with this status (0: succeed)");
  auto& breakAfter = fs.Int("break-after", -1, "cut every stream off after this many pieces (-1: never)");
  auto& tokensPerSecond = fs.Float64("tokens-per-second", 0, "generation speed in the timings records (0: none)");
  auto& promptTokens = fs.Int("prompt-tokens", -1, "prompt tokens in /completion's timings (-1: counted from the request)");
  auto& slots = fs.Int("slots", 0, "total_slots of GET /props (0: no /props)");
  auto& listenAll = fs.Bool("listen-all", false, "listen on every interface, not only 127.0.0.1");
  auto& releaseFile = fs.String("release-file", "", "a stream ends (after its pieces) only once this `file` exists");
  (void)fs.Parse(std::vector<std::string>(argv + 1, argv + argc));

  // Braces reject narrowing, hence the explicit int() conversions, and the fields must follow
  // their order in Options. Those left out, such as promptPerSecond, loaded and exitAfter, keep
  // their defaults.
  standin::engine::Options o{.chunks = int(chunks), .chunkBytes = int(chunkBytes), .delay = delay,
                             .failStatus = int(status), .breakAfter = int(breakAfter),
                             .tokensPerSecond = tokensPerSecond, .promptTokens = int(promptTokens),
                             .slots = int(slots)};
  // Without the flag beforeEnd stays empty and streams end straight after their pieces.
  if (const std::string release = releaseFile; !release.empty()) {
    // The path is captured by value because the lambda outlives this block. Each stream looks for
    // the file every 10 ms; if it exists already there is no wait, and removing it holds later
    // streams again.
    o.beforeEnd = [release] {
      while (::access(release.c_str(), F_OK) != 0) ::usleep(10'000);
    };
  }
  // An empty host means every interface.
  return standin::ServeUntilKilled("engine_standin", standin::engine::NewHandler(o), {}, port,
                                   listenAll ? "" : "127.0.0.1");
}
