/*
 * Converts the body of each kind of journal entry to a JSON object and back. Nested records such
 * as the manifest, a message or the usage are written by their own toJSON, so a change to their
 * layout shows up here as well. The keys are the stored format: toJSON and ReadJSON must use the
 * same ones, and a renamed key is no longer found in entries already written.
 */
#include "agent/task/journal_records.h"

#include <nlohmann/json.hpp>

namespace agent {

using nlohmann::ordered_json;

// Leaves `out` as it was when get yields no value or the mask is too wide, so a caller sets its
// default beforehand.
void readTaint(const base::json::Reader& r, std::string_view key, TaintMask& out) {
  // Read into 64 bits first, so that a value too wide for the mask is seen and refused instead of
  // being cut: 4294967295 is taken, while 4294967296 would otherwise become 0.
  uint64_t v = 0;
  if (!r.get(key, v)) return;
  if (v > UINT32_MAX) return r.member(key).fail("a taint mask has 32 bits");
  out.bits = uint32_t(v);
}

// A braced list of pairs that each start with a string becomes an object, here
// {"text":...,"step":...}, with the keys in the order given.
ordered_json Notice::toJSON() const { return ordered_json{{"text", text}, {"step", step}}; }
void Notice::ReadJSON(const base::json::Reader& r) {
  r.get("text", text);
  r.get("step", step);
}

ordered_json GrantUse::toJSON() const {
  ordered_json o;
  o["name"] = name;
  o["caps"] = caps;
  o["chunks"] = chunks;
  o["bytes"] = bytes;
  return o;
}
void GrantUse::ReadJSON(const base::json::Reader& r) {
  r.get("name", name);
  r.get("caps", caps);
  r.get("chunks", chunks);
  r.get("bytes", bytes);
}

// The manifest sits under its own key beside the snapshot; its members are not spread over the top
// level of the body.
ordered_json startBody::toJSON() const { return ordered_json{{"manifest", manifest.toJSON()}, {"snapshot", snapshot}}; }
void startBody::ReadJSON(const base::json::Reader& r) {
  r.get("manifest", manifest);
  r.get("snapshot", snapshot);
}

ordered_json claimBody::toJSON() const { return ordered_json{{"holder", holder}}; }
void claimBody::ReadJSON(const base::json::Reader& r) { r.get("holder", holder); }

// Message::toJSON does not write Cut, so a message read back from the journal no longer tells
// whether the reply hit the length limit.
ordered_json modelBody::toJSON() const { return ordered_json{{"message", message.toJSON()}, {"usage", usage.toJSON()}}; }
void modelBody::ReadJSON(const base::json::Reader& r) {
  r.get("message", message);
  r.get("usage", usage);
}

ordered_json intentBody::toJSON() const {
  ordered_json o;
  o["call_id"] = call_id;
  o["command"] = command;
  if (!tool.empty()) o["tool"] = tool;
  return o;
}
void intentBody::ReadJSON(const base::json::Reader& r) {
  r.get("call_id", call_id);
  r.get("command", command);
  r.get("tool", tool);
}

// The call ID, result and snapshot are always there; the rest appear only when set. A missing
// number and a 0 therefore mean the same, and a reader cannot tell them apart.
ordered_json toolBody::toJSON() const {
  ordered_json o;
  o["call_id"] = call_id;
  o["result"] = result.ToJSON();
  o["snapshot"] = snapshot;
  if (!notice.empty()) o["notice"] = notice;
  if (!remember.empty()) o["remember"] = remember;
  if (tokens) o["tokens"] = tokens;
  if (event_seq) o["event_seq"] = event_seq;
  if (!event_nonce.empty()) o["event_nonce"] = event_nonce;
  // The three flags are written only as true; a missing key stands for false.
  if (fetched) o["fetched"] = true;
  if (fetch_wrote) o["fetch_wrote"] = true;
  if (mcp_call) o["mcp_call"] = true;
  if (taint.bits) o["taint"] = taint.bits;
  if (!call_sig.empty()) o["call_sig"] = call_sig;
  return o;
}
void toolBody::ReadJSON(const base::json::Reader& r) {
  r.get("call_id", call_id);
  r.get("result", result);
  r.get("snapshot", snapshot);
  r.get("notice", notice);
  r.get("remember", remember);
  r.get("tokens", tokens);
  r.get("event_seq", event_seq);
  r.get("event_nonce", event_nonce);
  r.get("fetched", fetched);
  r.get("fetch_wrote", fetch_wrote);
  r.get("mcp_call", mcp_call);
  // Goes through readTaint rather than r.get because the mask is stored as a bare integer and
  // needs the width check.
  readTaint(r, "taint", taint);
  r.get("call_sig", call_sig);
}

// Both bounds are written even when 0, so a page that starts at 0 still says so.
ordered_json pageBody::toJSON() const {
  return ordered_json{{"from", from}, {"to", to}, {"summary", summary}, {"usage", usage.toJSON()}};
}
void pageBody::ReadJSON(const base::json::Reader& r) {
  r.get("from", from);
  r.get("to", to);
  r.get("summary", summary);
  r.get("usage", usage);
}

ordered_json blockedBody::toJSON() const { return ordered_json{{"call_id", call_id}, {"reason", reason}}; }
void blockedBody::ReadJSON(const base::json::Reader& r) {
  r.get("call_id", call_id);
  r.get("reason", reason);
}

ordered_json resolveBody::toJSON() const { return ordered_json{{"call_id", call_id}, {"decision", decision}}; }
void resolveBody::ReadJSON(const base::json::Reader& r) {
  r.get("call_id", call_id);
  r.get("decision", decision);
}

ordered_json doneBody::toJSON() const {
  ordered_json o;
  o["reason"] = reason;
  if (!text.empty()) o["text"] = text;
  return o;
}
void doneBody::ReadJSON(const base::json::Reader& r) {
  r.get("reason", reason);
  r.get("text", text);
}

ordered_json workspaceBody::toJSON() const { return ordered_json{{"snapshot", snapshot}}; }
void workspaceBody::ReadJSON(const base::json::Reader& r) { r.get("snapshot", snapshot); }

}  // namespace agent
