// The local engine runner of a command: "pull", "rm", "cp", "models", "run", and later
// "connect" and "launch" work on the data folder's models without a running client.
//
//   auto runner = client::cliRunner()(store);
//   auto model = runner->Lookup("qwen3:8b");
//
// Tests replace the factory with one whose `Server` is a built llama-server.
#pragma once

#include <functional>
#include <memory>

#include "client/engines/local_runner.h"
#include "client/settings/store.h"

namespace client {

using cliRunnerFunc = std::function<std::unique_ptr<LocalRunner>(Store&)>;

// The factory every command takes its runner from. By default a runner over the store's
// folder, Ollama's folder of this computer, and the engine installer without a registry.
cliRunnerFunc& cliRunner();

}  // namespace client
