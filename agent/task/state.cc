/*
 * Turns a task's run state into JSON for a snapshot and back, builds the message that carries a
 * tool result, and keeps two bounded histories. saved and ReadJSON must name the same keys with
 * matching types, since a key known to one alone is lost when a state is saved and read back.
 * addNonces and addNotice append at the back and drop from the front, so the newest entries
 * survive.
 */
#include "agent/task/state.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace agent {

using nlohmann::ordered_json;

namespace {

template <typename T>
ordered_json list(const std::vector<T>& items) {
  ordered_json a = ordered_json::array();
  for (const auto& m : items) a.push_back(m.toJSON());
  return a;
}

}  // namespace

// Keys are inserted in this order and ordered_json keeps it, so equal states give the same text.
// Empty lists and unset optionals are skipped, which is why ReadJSON has to accept missing keys.
ordered_json state::saved() const {
  ordered_json o = ordered_json::object();
  if (manifest) o["manifest"] = manifest->toJSON();
  if (!messages.empty()) o["messages"] = list(messages);
  if (!snapshot.empty()) o["snapshot"] = snapshot;
  o["steps"] = steps;
  o["tokens"] = tokens;
  if (!pending.empty()) o["pending"] = list(pending);
  if (!dangling.empty()) o["dangling"] = dangling;
  if (!skipCall.empty()) o["skip_call"] = skipCall;
  if (blocked) o["blocked"] = blocked->toJSON();
  if (done) o["done"] = done->toJSON();
  o["claims"] = claims;
  if (!grants.empty()) o["grants"] = list(grants);
  if (images) o["images"] = images;
  if (speeches) o["speeches"] = speeches;
  // Durations and times are compared with a default value, as zero is what marks them unset.
  if (sleepFor != base::Duration{}) o["sleep_for"] = sleepFor;
  if (!spawns.empty()) o["spawns"] = list(spawns);
  if (children) o["children"] = children;
  if (notices) o["notices"] = notices;
  if (!recent.empty()) o["recent"] = list(recent);
  if (!remembered.empty()) o["remembered"] = remembered;
  if (!summary.empty()) o["summary"] = summary;
  if (pages) o["pages"] = pages;
  if (eventSeq) o["event_seq"] = eventSeq;
  if (!eventNonces.empty()) o["event_nonces"] = eventNonces;
  if (!paged.empty()) o["paged"] = list(paged);
  if (fetches) o["fetches"] = fetches;
  if (fetchWrites) o["fetch_writes"] = fetchWrites;
  if (mcpCalls) o["mcp_calls"] = mcpCalls;
  if (!dangling2.empty()) o["dangle_tool"] = dangling2;
  if (sleepSince != base::Time{}) o["sleep_since"] = sleepSince;
  // Saved as the bare number: web and mcp together give 1 | 4 = 5.
  if (taint.bits) o["taint"] = taint.bits;
  if (!approvedCall.empty()) o["approved_call"] = approvedCall;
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
  r.get("blocked", blocked);
  r.get("done", done);
  r.get("claims", claims);
  r.get("grants", grants);
  r.get("images", images);
  r.get("speeches", speeches);
  r.get("sleep_for", sleepFor);
  r.get("spawns", spawns);
  r.get("children", children);
  r.get("notices", notices);
  r.get("recent", recent);
  r.get("remembered", remembered);
  r.get("summary", summary);
  r.get("pages", pages);
  r.get("event_seq", eventSeq);
  r.get("event_nonces", eventNonces);
  r.get("paged", paged);
  r.get("fetches", fetches);
  r.get("fetch_writes", fetchWrites);
  r.get("mcp_calls", mcpCalls);
  r.get("dangle_tool", dangling2);
  r.get("sleep_since", sleepSince);
  readTaint(r, "taint", taint);
  r.get("approved_call", approvedCall);
  r.get("last_call_sig", lastCallSig);
  r.get("repeat_count", repeatCount);
  r.get("error_streak", errorStreak);
}

// The time-out line, if any, comes first, then the exit code on its own line, then the output
// unchanged, even when it is empty.
Message toolMessage(const std::string& callID, const ExecResult& result) {
  Message m;
  m.role = "tool";
  m.tool_call_id = callID;
  m.content = fmt::format("{}exit code {}\n{}", result.TimedOut ? "timed out\n" : "", result.ExitCode, result.Output);
  return m;
}

void addNonces(state& st, const std::vector<std::string>& nonces) {
  st.eventNonces.insert(st.eventNonces.end(), nonces.begin(), nonces.end());
  // With 199 kept and 3 new there are 202, and the oldest 2 go. The size check must come first:
  // with fewer than 200, end() - 200 would lie before the start.
  if (st.eventNonces.size() > kEventNonces) {
    st.eventNonces.erase(st.eventNonces.begin(), st.eventNonces.end() - kEventNonces);
  }
}

void addNotice(state& st, const std::string& text) {
  // This total is not reduced when recent is trimmed, so it can exceed the list's size.
  ++st.notices;
  st.recent.push_back({text, st.steps});
  if (st.recent.size() > kRecentNotices) st.recent.erase(st.recent.begin(), st.recent.end() - kRecentNotices);
}

}  // namespace agent
