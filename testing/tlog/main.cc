// tlog_standin: the stand-in transparency log as a program. It listens on 127.0.0.1,
// prints the port on its first line of output and serves plain HTTP until it is killed.
#include <cstdio>
#include <string>
#include <vector>

#include "base/flag.h"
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
  (void)fs.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (indexKey != "index" && indexKey != "Index") {
    std::fprintf(stderr, "tlog_standin: -index-key must be index or Index\n");
    return 2;
  }

  standin::tlog::Log log({.token = token,
                          .indexKey = indexKey,
                          .first = first,
                          .failStatus = int(status),
                          .failCount = int(count),
                          .hold = hold});
  return standin::ServeUntilKilled("tlog_standin", log.handler(), {}, port);
}
