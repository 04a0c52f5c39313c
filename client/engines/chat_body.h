// What the local engines need from an OpenAI-style request body: the model it names, the
// context window it will fill, and its system messages merged into one first message
// (many chat templates accept a system message only in first place).
//
//   int ctx = client::ctxForBody(body);      // 16384 for a short chat
//   std::string shaped = client::systemFirst(body);
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace client {

// The body's "model" text, or empty.
std::string modelOf(std::string_view body);

// The context size for a chat body: room for the body (a token per 3 bytes) and its
// answer (its "max_tokens" or "max_completion_tokens", 8192 when unset or above 8192),
// with a quarter more, as a power of two from 8192 (65536 with 3 or more tools) up to
// 1048576.
int ctxForBody(std::string_view body);

// The body with its "system" and "developer" messages taken out and their texts, joined
// by a blank line, put into one system message in first place. A body that needs no
// change, or that is not a JSON object with a list of message objects, is returned byte
// for byte.
std::string systemFirst(const std::string& body);

// The plain text of a message's "content": a string as it is, the "text" of the text
// parts of a list joined by "\n", otherwise empty.
std::string msgText(const nlohmann::ordered_json& content);

}  // namespace client
