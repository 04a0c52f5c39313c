// Hexadecimal and base64 forms of byte strings, as keys, IDs and JSON byte fields use them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Lower-case hexadecimal.
std::string HexEncode(std::string_view bytes);
// Accepts upper and lower case; fails on odd length or a non-hex character.
Result<std::string> HexDecode(std::string_view text);

// Standard alphabet with padding.
std::string Base64Encode(std::string_view bytes);
// Standard alphabet; padding required; whitespace is an error.
Result<std::string> Base64Decode(std::string_view text);

// URL-safe alphabet without padding (RFC 4648 section 5).
std::string Base64URLEncode(std::string_view bytes);
Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace base
