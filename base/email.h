// E-mail addresses as people type them, reduced to the one form that identifies them.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The address in lower case when the text, trimmed of white space, is exactly one plain
// address ("local@domain": no display name, angle brackets, comment or second address);
// otherwise empty.
std::string NormalizeEmail(std::string_view text);

}  // namespace base
