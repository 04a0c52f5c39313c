// E-mail addresses as the client takes them from people: the sign-in by e-mail code and
// the command line's "tembra you@example.com".
#pragma once

#include <string>
#include <string_view>

namespace client {

// The address in lower case when the text, trimmed of white space, is exactly one plain
// address ("local@domain": no display name, angle brackets, comment or second address);
// otherwise empty.
std::string normalizeEmail(std::string_view text);

}  // namespace client
