// Where this program's file is, and the launcher's folder beside it.
#pragma once

#include <string>

#include "base/error.h"

namespace client {

// The running program's file.
base::Result<std::string> selfProgram();

// "bin" in the folder of the running program, where the console launcher "tembra" lies.
base::Result<std::string> launcherDir();

}  // namespace client
