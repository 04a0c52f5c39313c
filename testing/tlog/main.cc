// tlog_standin: the stand-in transparency log as a program. It listens on 127.0.0.1,
// prints the port on its first line of output and serves plain HTTP until it is killed.
// With -signers it also serves the log to readers, its checkpoint signed by those keys.
#include <cstdio>
#include <string>
#include <vector>

#include "base/crypto/ed25519.h"
#include "base/encoding.h"
#include "base/flag.h"
#include "base/strings.h"
#include "testing/standin/serve.h"
#include "testing/tlog/tlog.h"

int main(int argc, char** argv) {
  base::flag::FlagSet fs("tlog_standin", base::flag::ErrorPolicy::kExitOnError);
  auto& port = fs.Int("port", 0, "port on 127.0.0.1 (0: any free one)");
  auto& token = fs.String("token", "", "the only bearer token taken (empty: any)");
  auto& indexKey = fs.String("index-key", "index", "member name of the index in the answer: index or Index");
  auto& first = fs.Int("first", 0, "index of the first statement entered");
  auto& status = fs.Int("status", 0, "status answered to the first -count posts");
  auto& count = fs.Int("count", 0, "how many posts get -status");
  auto& hold = fs.Duration("hold", base::Duration(), "time each post is held before its answer");
  auto& origin = fs.String("origin", "log.test", "the log's origin in its checkpoint");
  auto& time = fs.String("time", "2026-05-01T12:00:00Z", "the checkpoint's time");
  auto& signers = fs.String("signers", "", "name=<Ed25519 seed in hex>,… signing each checkpoint, the log first");
  (void)fs.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (indexKey != "index" && indexKey != "Index") {
    std::fprintf(stderr, "tlog_standin: -index-key must be index or Index\n");
    return 2;
  }

  std::vector<standin::tlog::Options::Signer> signing;
  for (std::string_view pair : base::Split(signers, ",")) {
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto seed = base::HexDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    auto key = seed ? base::crypto::Ed25519KeyFromSeed(*seed) : base::Result<std::string>(seed.error());
    if (!key) {
      std::fprintf(stderr, "tlog_standin: -signers: %s\n", std::string(pair.substr(0, eq)).c_str());
      return 2;
    }
    signing.push_back({std::string(pair.substr(0, eq)), *key});
  }

  standin::tlog::Log log({.token = token,
                          .indexKey = indexKey,
                          .first = first,
                          .failStatus = int(status),
                          .failCount = int(count),
                          .hold = hold,
                          .origin = origin,
                          .time = time,
                          .signers = signing});
  return standin::ServeUntilKilled("tlog_standin", log.handler(), {}, port);
}
