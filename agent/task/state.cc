#include "agent/task/state.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace agent {

using nlohmann::ordered_json;

namespace {

ordered_json messagesJSON(const std::vector<Message>& list) {
  ordered_json a = ordered_json::array();
  for (const auto& m : list) a.push_back(m.toJSON());
  return a;
}

}  // namespace

ordered_json state::saved() const {
  ordered_json o = ordered_json::object();
  if (manifest) o["manifest"] = manifest->toJSON();
  if (!messages.empty()) o["messages"] = messagesJSON(messages);
  if (!snapshot.empty()) o["snapshot"] = snapshot;
  o["steps"] = steps;
  o["tokens"] = tokens;
  if (!pending.empty()) {
    ordered_json a = ordered_json::array();
    for (const auto& c : pending) a.push_back(c.toJSON());
    o["pending"] = std::move(a);
  }
  if (!dangling.empty()) o["dangling"] = dangling;
  if (!skipCall.empty()) o["skip_call"] = skipCall;
  if (images) o["images"] = images;
  if (speeches) o["speeches"] = speeches;
  if (!remembered.empty()) o["remembered"] = remembered;
  if (!summary.empty()) o["summary"] = summary;
  if (pages) o["pages"] = pages;
  if (!paged.empty()) o["paged"] = messagesJSON(paged);
  if (fetches) o["fetches"] = fetches;
  if (fetchWrites) o["fetch_writes"] = fetchWrites;
  if (mcpCalls) o["mcp_calls"] = mcpCalls;
  if (!lastCallSig.empty()) o["last_call_sig"] = lastCallSig;
  if (repeatCount) o["repeat_count"] = repeatCount;
  if (errorStreak) o["error_streak"] = errorStreak;
  return o;
}

void state::ReadJSON(const base::json::Reader& r) {
  r.get("manifest", manifest);
  r.get("messages", messages);
  r.get("snapshot", snapshot);
  r.get("steps", steps);
  r.get("tokens", tokens);
  r.get("pending", pending);
  r.get("dangling", dangling);
  r.get("skip_call", skipCall);
  r.get("images", images);
  r.get("speeches", speeches);
  r.get("remembered", remembered);
  r.get("summary", summary);
  r.get("pages", pages);
  r.get("paged", paged);
  r.get("fetches", fetches);
  r.get("fetch_writes", fetchWrites);
  r.get("mcp_calls", mcpCalls);
  r.get("last_call_sig", lastCallSig);
  r.get("repeat_count", repeatCount);
  r.get("error_streak", errorStreak);
}

Message toolMessage(const std::string& callID, const ExecResult& result) {
  Message m;
  m.role = "tool";
  m.tool_call_id = callID;
  m.content = fmt::format("{}exit code {}\n{}", result.timed_out ? "timed out\n" : "", result.exit_code, result.output);
  return m;
}

}  // namespace agent
