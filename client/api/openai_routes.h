// The OpenAI-style routes of the local model API: the model list (local models, the
// network's and the presets), chat completions (with presets), and the text-completion
// and embedding pass-throughs; all answered through the router, streamed as they come.
// Also `embed`, the embeddings call of the Ollama dialect.
//
//   client::registerOpenAIRoutes(router, presets, mux);   // on each listener's table
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/http/mux.h"
#include "client/api/presets.h"
#include "client/api/router.h"

namespace client {

void v1Models(Router& router, PresetStore& presets, base::http::ResponseWriter& w, base::http::Request& r);
void v1Chat(Router& router, PresetStore& presets, base::http::ResponseWriter& w, base::http::Request& r);
// The pass-through of one local-capable path: no preset is applied.
void v1PassThrough(Router& router, const std::string& path, base::http::ResponseWriter& w, base::http::Request& r);

// `entries` followed by one entry per preset, by name.
nlohmann::ordered_json withPresets(nlohmann::ordered_json entries, PresetStore& presets);

struct embedResult {
  std::string model{};
  std::vector<std::vector<double>> embeddings{};
  int64_t promptTokens = 0;
  int status = 0;  // 0 on success, else the HTTP status to answer with `message`
  std::string message{};
};
// Embeds `input` with the model of the Ollama request, whose num_ctx and keep_alive go
// to a local engine.
embedResult embed(Router& router, const base::Context& ctx, const nlohmann::json& request, const nlohmann::json& input);

// "GET /v1/models", "POST /v1/chat/completions", "POST /v1/completions", "POST /v1/embeddings".
void registerOpenAIRoutes(Router& router, PresetStore& presets, base::http::Mux& mux);

}  // namespace client
