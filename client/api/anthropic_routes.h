// The Anthropic messages form of the local model API, for coding tools that speak it:
// a request is translated into a chat completion for the router, and the answer, whole
// or streamed, back into an Anthropic message or its event stream. The token count is
// estimated here from the request's text and reaches no engine.
//
//   client::registerAnthropicRoutes(router, presets, mux);   // the page server's table
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/http/mux.h"
#include "client/api/presets.h"
#include "client/api/router.h"

namespace client {

void anthropicMessages(Router& router, PresetStore& presets, base::http::ResponseWriter& w, base::http::Request& r);
void anthropicCountTokens(base::http::ResponseWriter& w, base::http::Request& r);

// The chat-completions request of a messages request. Never fails.
nlohmann::json anthropicToOpenAI(const nlohmann::json& request, bool stream);
// A string as it is; the "text" of the text blocks of a list, run together; else "".
std::string textOf(const nlohmann::json& value);
// "msg_" and the time in nanoseconds since the Unix epoch.
std::string msgID();
// The rough token count of the request's system text, messages and tools.
int64_t anthropicTokens(const nlohmann::json& request);

// "POST /v1/messages" and "POST /v1/messages/count_tokens".
void registerAnthropicRoutes(Router& router, PresetStore& presets, base::http::Mux& mux);

}  // namespace client
