// The ComfyUI engine kind's start: the node's front before a running ComfyUI. This build
// has no ComfyUI adapter yet, so the start fails and the supervisor gives up in its usual
// way.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "garnock/node/engines/engine_proc.h"
#include "garnock/records/records.h"

namespace garnock {

base::Result<std::unique_ptr<engineProc>> startComfy(const std::string& base, int port, bool keepModels,
                                                     const Assignment& a);

}  // namespace garnock
