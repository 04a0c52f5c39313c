// The node's capability probe: runs every engine build's own tools one after another and
// describes the machine in a Descriptor (backends with their devices and benchmark, the
// hardware class, the measured roles, host facts). `serve` registers the result; `garnock
// probe` prints it.
//
//   Descriptor d = probeAll(ctx, "", engines.engines(), "/models/ref.gguf");
//
// It never fails as a whole: every problem becomes a "fail" status of one backend.
#pragma once

#include <map>
#include <string>

#include "base/context.h"
#include "garnock/records/records.h"

namespace garnock {

Descriptor probeAll(const base::Context& ctx, const std::string& name, const std::map<std::string, std::string>& engines,
                    const std::string& refModel);

// The names this build reports for its platform, as in "linux" and "amd64".
std::string platformOS();
std::string platformArch();

}  // namespace garnock
