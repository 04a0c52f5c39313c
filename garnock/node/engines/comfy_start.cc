/*
 * Answers each start with the same error, whatever the arguments, and launches nothing.
 */
#include "garnock/node/engines/comfy_start.h"

namespace garnock {

base::Result<std::unique_ptr<engineProc>> startComfy(const std::string&, int, bool, const Assignment&) {
  return base::Error("the ComfyUI adapter is not available in this build");
}

}  // namespace garnock
