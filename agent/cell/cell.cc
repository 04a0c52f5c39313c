/*
 * Converts a command's result to JSON and back under the same three keys, writing the time-out
 * flag only when set.
 */
#include "agent/cell/cell.h"

#include <nlohmann/json.hpp>

namespace agent {

nlohmann::ordered_json ExecResult::ToJSON() const {
  nlohmann::ordered_json o;
  o["output"] = Output;
  o["exit_code"] = ExitCode;
  if (TimedOut) o["timed_out"] = true;
  return o;
}

void ExecResult::ReadJSON(const base::json::Reader& r) {
  r.get("output", Output);
  r.get("exit_code", ExitCode);
  r.get("timed_out", TimedOut);
}

}  // namespace agent
