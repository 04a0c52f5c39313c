// The account of this computer: `join` ties it to the account of an e-mail address with a
// code that the platform mails (`tembra you@example.com`, or with the code as the second
// word on a machine without a keyboard), and `status` shows what it is signed in as.
//
//   client::cliJoin(store, {"you@example.com", "123456"}, std::cin, std::cout, std::cerr);
//
// Nothing is stored before the platform installs the computer or rotates its key, except
// the device ID that names this installation to the platform.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "client/settings/store.h"

namespace client {

// `args`: the address (and the code) and the flags "code" and "name", in any order.
int cliJoin(Store& store, const std::vector<std::string>& args, std::istream& in, std::ostream& out,
            std::ostream& err);

int cliStatus(Store& store, std::ostream& out);

}  // namespace client
