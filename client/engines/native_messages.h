// Anthropic messages answered by an engine that speaks that form itself, passed through
// unchanged: models of Ollama's own store that the client's engine could not start while a
// real Ollama ran (that Ollama serves them), and models of the MLX engine, which this build
// never has.
//
//   if (auto m = client::mlxModel(runner, name, shown)) {
//     return client::mlxMessages(w, r, request, *m, runner->Dir);  // answers completely
//   }
//
// The pass-through also records a first-turn request with tools per model in
// "cc-prewarm", so that the model's prompt prefix can be warmed up later, and asks the
// engine afterwards to keep the model loaded for 30 minutes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "base/http/request.h"
#include "client/engines/local_runner.h"
#include "client/models/local_model.h"

namespace client {

// The local model whose messages requests go to such an engine, or none. `shownName`
// gives the name a model is listed under (with "local/" in front when a network model of
// the same name differs); unless `name` asks for "local/" itself, the model is taken only
// when its listed name is the name asked for, ignoring case. `runner` may be absent.
std::optional<LocalModel> mlxModel(LocalRunner* runner, std::string_view name,
                                   const std::function<std::string(const LocalModel&)>& shownName);

// Answers the request through the engine: 503 when there is no engine to take it, 502
// when it cannot be sent, otherwise the engine's status, Content-Type, Cache-Control and
// body as it streams. `dataDir` holds the prompt-prefix records (none when empty).
void mlxMessages(base::http::ResponseWriter& w, base::http::Request& r, nlohmann::json request,
                 const LocalModel& model, const std::string& dataDir);

// Keeps the request for a later warm-up of the model when it is the first turn of a
// conversation with tools, unless the kept one has more tools.
void recordPrewarm(const std::string& dataDir, const std::string& model, const nlohmann::json& request);
// "cc-prewarm/<safe name>.json" of the data folder.
std::string prewarmFile(const std::string& dataDir, const std::string& model);

// A POST of a JSON body to an Ollama-style server; any status but 200 is an error.
base::Result<void> ollamaPost(const base::Context& ctx, const std::string& base, std::string_view path,
                              const std::string& body);
// Asks the server to keep the model loaded for `keepAlive` ("30m").
base::Result<void> ollamaKeepAlive(const base::Context& ctx, const std::string& base, const std::string& model,
                                   std::string_view keepAlive);

}  // namespace client
