// The two scanners that read duvra-tts's request body. They are not a JSON parser: the
// client core sends one flat object ({"input":..., "voice":..., "speed":...}), and each
// scanner looks for the first `"name"` anywhere in the body, then a colon, then the value.
// A body that is not JSON at all therefore simply has no member.
//
//   std::optional<std::string> input = JsonStringField(body, "input");
//   double voice = JsonNumberField(body, "voice", 0);
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace speech {

// The member's text with the JSON escapes decoded (\uXXXX, surrogate pairs included, as
// UTF-8); an unterminated string runs to the end of the body. Nothing when there is no
// such member or its value does not start with a double quote somewhere after the colon.
std::optional<std::string> JsonStringField(std::string_view body, std::string_view name);

// The number after the member's colon as strtod reads it (0 when nothing there reads as a
// number, so "5" sent as a string is 0), or `fallback` when there is no such member.
double JsonNumberField(std::string_view body, std::string_view name, double fallback);

}  // namespace speech
