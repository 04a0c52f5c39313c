// What the provider and the fingerprint command share about calling an OpenAI-compatible
// upstream: where its chat route is, and how an answer's status is named in errors.
#pragma once

#include <string>
#include <string_view>

namespace garnock {

// The base address without its trailing "/"s.
std::string trimSlashes(std::string_view base);
// trimSlashes(base) + "/chat/completions".
std::string chatCompletionsURL(std::string_view base);
// The status code and its reason phrase: "401 Unauthorized"; the code alone when the
// code has no phrase.
std::string statusLine(int status);

}  // namespace garnock
