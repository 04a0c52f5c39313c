// The text of an operating-system error number as messages print it: lower case, as in
// "open node.key: no such file or directory" or "fork/exec /x: permission denied".
#pragma once

#include <string>

namespace base {

std::string ErrnoText(int errnum);

}  // namespace base
