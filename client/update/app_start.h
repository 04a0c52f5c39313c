// Starting another program of the system that must outlive this one: the successor app
// that takes over, a newer bundle, the app named by a finished move.
//
//   if (auto r = client::start(app, {"--hidden"}); !r) log::Warn(...);
//
// The program runs with its own folder as working folder, in a process group of its own,
// without a tie to this process, which does not wait for it.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace client {

base::Result<void> start(const std::string& program, const std::vector<std::string>& args);

}  // namespace client
