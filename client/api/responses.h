// The OpenAI Responses form of the local model API. A request is translated into a chat
// completion for the router and the answer back into a Responses answer or its event
// stream. Nothing is stored: each request carries the whole conversation, and one that
// points to an earlier response is refused.
//
//   client::registerResponsesRoutes(router, presets, mux);   // on both listeners
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/http/mux.h"
#include "client/api/presets.h"
#include "client/api/router.h"
#include "client/engines/local_answer.h"

namespace client {

// The chat-completions request of a Responses request. Never fails.
nlohmann::json responsesChat(const nlohmann::json& request, bool stream);
// One message's content in the chat form: a string when it is all text, else the parts.
nlohmann::json responsesContent(const nlohmann::json& content);
// The prefix and 24 hex digits of 12 random bytes.
std::string respID(std::string_view prefix);

void v1Responses(Router& router, PresetStore& presets, base::http::ResponseWriter& w, base::http::Request& r);
// Writes the whole event stream of one answer; the caller closes `answer` afterwards.
void responsesStream(base::http::ResponseWriter& w, LocalAnswer& answer, const std::string& id,
                     const std::string& model, int64_t createdAt);

// "POST /v1/responses".
void registerResponsesRoutes(Router& router, PresetStore& presets, base::http::Mux& mux);

}  // namespace client
