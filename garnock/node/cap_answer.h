// The limit a gateway may put on the length of an encrypted request's answer.
//
// The gateway cannot read an end-to-end request, so it states the most output tokens it
// will pay for in "X-Duvra-Max-Tokens" and the node, after opening the envelope, holds
// the request to it before the engine sees it:
//
//   auto toEngine = garnock::capAnswer(opened.body, r.header().Get("X-Duvra-Max-Tokens"));
//
// "max_tokens" is set to the limit when it is missing, not a positive number or above it;
// "max_completion_tokens" only when present and not within the limit. A capped body is
// written again as a generic map (members in name order at every level, numbers as
// doubles in their shortest form); anything that is not a positive decimal limit or not
// a JSON object passes through byte for byte. An object that cannot be held to the limit
// (nested deeper than the loose bound, or with a number no double holds) gives nothing,
// and the request is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace garnock {

std::optional<std::string> capAnswer(std::string_view body, std::string_view maxTokens);

}  // namespace garnock
