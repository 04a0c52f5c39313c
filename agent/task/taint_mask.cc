/*
 * Lists the names of the set taint bits in a fixed table order, and joins them with commas.
 */
#include "agent/task/taint_mask.h"

namespace agent {

std::vector<std::string> TaintMask::Strings() const {
  static const std::pair<TaintMask, const char*> names[] = {
      {kTaintWeb, "web"}, {kTaintWebhook, "webhook"}, {kTaintMCP, "mcp"}, {kTaintExternal, "external"}};
  std::vector<std::string> out;
  for (const auto& [bit, name] : names) {
    if (has(bit)) out.emplace_back(name);
  }
  return out;
}

std::string TaintMask::String() const {
  std::string out;
  // No comma goes before the first name, as out is still empty then.
  for (const auto& n : Strings()) out += (out.empty() ? "" : ",") + n;
  return out;
}

}  // namespace agent
