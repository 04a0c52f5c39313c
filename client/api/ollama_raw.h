// Ollama's generate without the chat template ("raw") or filling the gap before a
// "suffix": sent as a plain text completion, or as the engine's "/infill" for a model on
// this computer, and answered in Ollama's generate form.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/http/handler.h"
#include "base/http/request.h"
#include "client/api/router.h"

namespace client {

// The upstream path ("/infill" or "/v1/completions") and JSON body of a raw or infill
// request.
struct rawRequest {
  std::string path;
  std::string body;
};
rawRequest rawUpstream(const nlohmann::json& request, bool stream);

// The counters one request's chunks share.
struct rawCounters {
  int64_t prompt = 0;
  int64_t generated = 0;
  std::string finish = "stop";
};
// Reads one chunk, or a whole answer, of either form (text completion or infill) into
// `c`; false when it is not JSON. `text` gets the chunk's text.
bool readRawChunk(const std::string& json, rawCounters& c, std::string& text);

void ollamaRawGenerate(Router& router, base::http::ResponseWriter& w, base::http::Request& r,
                       const nlohmann::json& request, const std::string& model, bool stream);

}  // namespace client
