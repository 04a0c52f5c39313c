// The commands that use models: "models" (or "list") names every model the user can ask
// for, "run" chats with one, "presets" lists the saved presets and "create" imports a
// GGUF file or a Modelfile into the running client.
//
// A name runs on this computer when the local library has it and the network offers no
// model of the same ID, or when it is written "local/<name>"; otherwise it goes to the
// gateway with the account key.
//
//   auto sender = client::cliSender(store, *runner, "qwen3:8b");
//   auto answer = client::chatOnce(ctx, *sender, "qwen3:8b", messages, &presets, std::cout);
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "client/api/presets.h"
#include "client/clibase/cli_gateway.h"
#include "client/clibase/running_client.h"
#include "client/engines/local_runner.h"
#include "client/models/local_model.h"
#include "client/platform/platform.h"
#include "client/settings/store.h"

namespace client {

struct cliLocal {
  bool local = false;
  LocalModel model{};
};
cliLocal cliLocalModel(Store& store, LocalRunner& runner, const std::string& name);

// Sends one chat completion request (the JSON bytes) and hands back the answer as it streams:
// through the running client of the store's folder when there is one, else to the local
// engine or the network itself.
using chatSender = std::function<base::Result<LocalAnswer>(const base::Context& ctx, const std::string& body)>;
base::Result<chatSender> cliSender(Store& store, LocalRunner& runner, const std::string& name);

// Streams the answer of `messages` to `out` piece by piece and returns it whole; `presets`
// may be null. A broken stream fails with what arrived kept in the output.
base::Result<std::string> chatOnce(const base::Context& ctx, const chatSender& send, const std::string& model,
                                   const nlohmann::json& messages, PresetStore* presets, std::ostream& out);

// Whether "run" reads its input as a console (a terminal chat) rather than as a file or
// pipe holding the question: standard input on a terminal. Tests replace it.
std::function<bool(std::istream&)>& cliInputIsConsole();

int cliModels(Store& store, std::ostream& out, std::ostream& err);
int cliRun(Store& store, const std::vector<std::string>& args, std::istream& in, std::ostream& out,
           std::ostream& err);
int cliPresets(Store& store, std::ostream& out);
int cliCreate(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Hands the file to the running client as a blob unless it has it already; the file is
// read from disk twice (hash, then body), never held whole. Returns "sha256:<hex>".
base::Result<std::string> uploadBlob(const RunningClient& c, const std::string& path, std::ostream& out);

}  // namespace client
