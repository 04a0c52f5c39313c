// One JSON string literal for a text, byte by byte: the five short escapes, \u00XX for the
// other control bytes, everything else as it stands. No UTF-8 check: the texts quoted here
// (model folder names, recognised text, error messages) are passed through untouched.
//
//   JsonQuote("a\"b") == "\"a\\\"b\""
#pragma once

#include <string>
#include <string_view>

namespace speech {

std::string JsonQuote(std::string_view text);

}  // namespace speech
