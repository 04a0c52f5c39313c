// tembra-cli: the client core's command line from a terminal. It runs the core of its own
// install with its own arguments and ends with the core's code.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "client/launcher/core_path.h"
#include "client/launcher/interrupts.h"
#include "client/launcher/run_core.h"

int main(int argc, char** argv) {
  using namespace client::launcher;
  auto own = OwnPath();
  if (!own) {
    fmt::print(stderr, "tembra: {}\n", own.error().message());
    return 1;
  }
  const std::string core = CorePath(*own);

  // An empty argument is still an argument; only a bare `tembra` asks for help.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.empty()) args.push_back("help");

  const sigset_t atDefault = IgnoreInterrupts();
  auto code = RunCore(core, args, atDefault);
  if (!code) {
    fmt::print(stderr, "tembra: cannot start {}: {}\n", core, code.error().message());
    return 1;
  }
  return *code;
}
