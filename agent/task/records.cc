/*
 * Writes and reads the conversation and manifest records, and checks the ranges of the sampling
 * options. Manifest gathers the smaller records and builds its JSON from their toJSON results,
 * leaving out optional members that are empty. Reading does no range check: ModelOptions::Check is
 * a separate step that a caller has to run after ReadJSON. Key order in the output follows the
 * order of the assignments.
 */
#include "agent/task/records.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace agent {

using nlohmann::ordered_json;

void ToolFunction::ReadJSON(const base::json::Reader& r) {
  r.get("name", name);
  r.get("arguments", arguments);
}

// ToolFunction has no toJSON of its own; its two members are written here. The arguments stay a
// string and are not parsed, so {"a":1} goes out as "{\"a\":1}" and text that is not valid JSON is
// carried too.
ordered_json ToolCall::toJSON() const {
  ordered_json o;
  o["id"] = id;
  o["type"] = type;
  o["function"] = ordered_json{{"name", function.name}, {"arguments", function.arguments}};
  return o;
}

void ToolCall::ReadJSON(const base::json::Reader& r) {
  r.get("id", id);
  r.get("type", type);
  r.get("function", function);
}

// Content is written even when empty, as in a message that holds only tool calls. Cut is not
// written.
ordered_json Message::toJSON() const {
  ordered_json o;
  o["role"] = role;
  o["content"] = content;
  if (!tool_calls.empty()) {
    ordered_json calls = ordered_json::array();
    for (const auto& c : tool_calls) calls.push_back(c.toJSON());
    o["tool_calls"] = std::move(calls);
  }
  if (!tool_call_id.empty()) o["tool_call_id"] = tool_call_id;
  return o;
}

void Message::ReadJSON(const base::json::Reader& r) {
  r.get("role", role);
  r.get("content", content);
  r.get("tool_calls", tool_calls);
  r.get("tool_call_id", tool_call_id);
}

ordered_json Usage::toJSON() const {
  return ordered_json{
      {"prompt_tokens", prompt_tokens}, {"completion_tokens", completion_tokens}, {"total_tokens", total_tokens}};
}

// With 120 prompt and 30 completion tokens and no total, the total becomes 150. A total other than
// 0 is kept even if it differs from the sum. The sum must come after both parts are read.
void Usage::ReadJSON(const base::json::Reader& r) {
  r.get("prompt_tokens", prompt_tokens);
  r.get("completion_tokens", completion_tokens);
  r.get("total_tokens", total_tokens);
  // Servers that count the two parts do not all send their sum.
  if (total_tokens == 0) total_tokens = prompt_tokens + completion_tokens;
}

// Options that are not given pass. The limits themselves are allowed: a temperature of 1.5 passes
// and 1.6 fails. The first option out of range, in the order of the table, is the one reported.
base::Result<void> ModelOptions::Check() const {
  struct bound {
    const char* key;
    // A reference to the member, so the table copies no option; it lives only during the call.
    const std::optional<double>& value;
    double low, high;
  };
  const bound bounds[] = {
      {"temperature", temperature, 0, 1.5}, {"top_p", top_p, 0.05, 1}, {"top_k", top_k, 0, 200}, {"min_p", min_p, 0, 1}};
  for (const auto& b : bounds) {
    if (b.value && (*b.value < b.low || *b.value > b.high)) {
      return base::Errorf("model_options: {} {} out of [{}, {}]", b.key, *b.value, b.low, b.high);
    }
  }
  return {};
}

ordered_json ModelOptions::toJSON() const {
  // Starts as an object because a default ordered_json is null: with no option set this must give
  // {} and not null.
  ordered_json o = ordered_json::object();
  // Tests whether the option was given, not its value, so a temperature of 0 is written.
  if (temperature) o["temperature"] = *temperature;
  if (top_p) o["top_p"] = *top_p;
  if (top_k) o["top_k"] = *top_k;
  if (min_p) o["min_p"] = *min_p;
  if (no_thinking) o["no_thinking"] = true;
  return o;
}

void ModelOptions::ReadJSON(const base::json::Reader& r) {
  r.get("temperature", temperature);
  r.get("top_p", top_p);
  r.get("top_k", top_k);
  r.get("min_p", min_p);
  r.get("no_thinking", no_thinking);
}

ordered_json MemoryItem::toJSON() const {
  ordered_json o;
  o["text"] = text;
  if (at != base::Time{}) o["at"] = at;
  return o;
}

void MemoryItem::ReadJSON(const base::json::Reader& r) {
  r.get("text", text);
  r.get("at", at);
}

ordered_json FetchSite::toJSON() const {
  ordered_json o;
  o["host"] = host;
  // The header names go out sorted, so the same headers give the same text in whatever order they
  // were added.
  if (!header.empty()) o["header"] = base::json::SortedObject(ordered_json(header));
  return o;
}

void FetchSite::ReadJSON(const base::json::Reader& r) {
  r.get("host", host);
  r.get("header", header);
}

ordered_json TaintPolicy::toJSON() const {
  ordered_json o = ordered_json::object();
  if (!allow_write_hosts.empty()) o["allow_write_hosts"] = allow_write_hosts;
  if (!allow_mcp_tools.empty()) o["allow_mcp_tools"] = allow_mcp_tools;
  if (off) o["off"] = true;
  return o;
}

void TaintPolicy::ReadJSON(const base::json::Reader& r) {
  r.get("allow_write_hosts", allow_write_hosts);
  r.get("allow_mcp_tools", allow_mcp_tools);
  r.get("off", off);
}

// Compares whole entries: with only "shell" in tools, "sh" is not named.
bool Manifest::names(std::string_view word) const {
  return std::find(tools.begin(), tools.end(), word) != tools.end();
}

ordered_json Manifest::toJSON() const {
  ordered_json o;
  o["name"] = name;
  o["model"] = model;
  if (!system.empty()) o["system"] = system;
  o["task"] = task;
  if (max_steps) o["max_steps"] = max_steps;
  if (max_tokens) o["max_tokens"] = max_tokens;
  if (tool_timeout_sec) o["tool_timeout_sec"] = tool_timeout_sec;
  // The member has a trailing underscore because class is a C++ keyword; the JSON key has none.
  if (!class_.empty()) o["class"] = class_;
  if (!tools.empty()) o["tools"] = tools;
  // Options that are present but all unset are still written, as {}, unlike an empty taint policy
  // below.
  if (model_options) o["model_options"] = model_options->toJSON();
  if (!after_check.empty()) o["after_check"] = after_check;
  if (!memory.empty()) {
    ordered_json items = ordered_json::array();
    for (const auto& m : memory) items.push_back(m.toJSON());
    o["memory"] = std::move(items);
  }
  if (!mcp.empty()) o["mcp"] = mcp;
  if (!fetch_sites.empty()) {
    ordered_json sites = ordered_json::array();
    for (const auto& s : fetch_sites) sites.push_back(s.toJSON());
    o["fetch_sites"] = std::move(sites);
  }
  if (!fetch_only.empty()) o["fetch_only"] = fetch_only;
  // A policy that is present but empty is left out like a missing one, so the difference between
  // the two does not survive writing and reading. One with only `off` set counts as not empty and
  // is kept.
  if (taint_policy && !taint_policy->empty()) o["taint_policy"] = taint_policy->toJSON();
  return o;
}

void Manifest::ReadJSON(const base::json::Reader& r) {
  r.get("name", name);
  r.get("model", model);
  r.get("system", system);
  r.get("task", task);
  r.get("max_steps", max_steps);
  r.get("max_tokens", max_tokens);
  r.get("tool_timeout_sec", tool_timeout_sec);
  r.get("class", class_);
  r.get("tools", tools);
  r.get("model_options", model_options);
  r.get("after_check", after_check);
  r.get("memory", memory);
  r.get("mcp", mcp);
  r.get("fetch_sites", fetch_sites);
  r.get("fetch_only", fetch_only);
  r.get("taint_policy", taint_policy);
}

}  // namespace agent
