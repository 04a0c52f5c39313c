// Starting a stand-in program the way tests start the real one.
//
// Every stand-in listens on 127.0.0.1 and prints its port as the first line of its
// output; Start runs it as a child, reads that line and hands back the child with its
// base address. Dropping the Child kills it.
//
//   auto engine = standin::Start(ENGINE_STANDIN, {"-chunks", "20"});
//   if (!engine) ...;
//   client.Get(ctx, engine->url + "/health");
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/proc.h"

namespace standin {

struct Child {
  std::unique_ptr<base::proc::Process> process;
  uint16_t port = 0;
  std::string url{};  // "http://127.0.0.1:<port>"
};

// Fails when the program cannot start or ends before printing a port.
base::Result<Child> Start(const std::string& program, std::vector<std::string> args);
// Start for a fixture that cannot go on without the child: says why on standard error and
// aborts.
Child MustStart(const std::string& program, std::vector<std::string> args);

}  // namespace standin
