// The node's side of the install-request folder it shares with the client core. When an
// engine an assignment needs is missing, the node writes a request file ("need-engine-"
// and the engine ID, or "need-sdcpp") holding the time of the request; the client installs
// the engine and deletes the request, or writes the matching "failed-" file with its error.
// The node looks on every pass of its assignment loop, first for the program, then for
// the failure file, then at its time limit:
//
//   auto [ready, fail] = specInstallFor(installDir, engineDir, since, now, spec);
//
// The node never deletes a request itself; a request the client deleted without leaving
// the program behind is written again while the limit lasts.
#pragma once

#include <string>
#include <utility>

#include "base/time.h"
#include "fit/engine_spec.h"

namespace garnock {

// One engine's request names and limit.
struct installAsk {
  std::string need;     // the request file's name
  std::string failed;   // the client's failure file's name
  base::Duration limit;
  std::string notConfigured;  // the failure without an install-request folder
  std::string late;           // the failure at the limit
};

// (ready, failure text) of one pass for an engine whose program is `present`.
std::pair<bool, std::string> installFor(const std::string& installDir, bool present, base::Time& since,
                                        base::Time now, const installAsk& ask);

// Whether `path` exists and is not a folder.
bool programAt(const std::string& path);

// A described engine: ready once its program is in `engineDir`; asks the client and waits
// up to 3 hours.
std::pair<bool, std::string> specInstallFor(const std::string& installDir, const std::string& engineDir,
                                            base::Time& since, base::Time now, const fit::EngineSpec& spec);

}  // namespace garnock
