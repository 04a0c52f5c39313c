/*
 * Converts the messages between a hive host and its dispatcher to and from JSON. ToJSON builds
 * what is sent and ReadJSON fills a struct from what is received; the few types with both must use
 * the same keys in each. Binary fields go through the Bytes helpers on both sides, because JSON
 * strings hold only text. Choosing Put or PutUnlessEmpty decides whether an empty field is still
 * seen by the receiver, so swapping them changes the protocol. SealAAD stands apart: it gives the
 * bytes that tie a sealed box to its place.
 */
#include "agent/hive/protocol.h"

#include "base/json_write.h"

namespace agent {

using base::json::Put;
using base::json::PutBytes;
using base::json::PutBytesUnlessEmpty;
using base::json::PutUnlessEmpty;
using nlohmann::ordered_json;

namespace {

// std::map iterates in key order, so equal maps give equal JSON. The values may be raw bytes, but
// the keys are written as they are and must be valid UTF-8.
ordered_json bytesMap(const std::map<std::string, std::string>& m) {
  ordered_json o = ordered_json::object();
  for (const auto& [k, v] : m) o[k] = base::json::Bytes(v);
  return o;
}

}  // namespace

// Both the sealing and the opening side must build exactly these bytes, or the box won't open. For
// "t1" and "status" they are "hive", NUL, "t1", NUL, "status", 14 bytes in all. The separators
// keep the pairs "ab", "c" and "a", "bc" apart, provided that neither part contains a NUL.
std::string SealAAD(std::string_view id, std::string_view purpose) {
  std::string out = "hive";
  // Pushed as a character, because appending the literal "\0" as a C string would add nothing.
  out.push_back('\0');
  out.append(id);
  out.push_back('\0');
  out.append(purpose);
  return out;
}

// gvisor, gpu and slots are stated even when false or zero, so the dispatcher needn't guess
// between "no" and "not reported".
ordered_json HostFacts::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "gvisor", GVisor);
  PutUnlessEmpty(o, "rootfs", Rootfs);
  Put(o, "gpu", GPU);
  PutUnlessEmpty(o, "cgroup_cpu_max", CPUMax);
  PutUnlessEmpty(o, "cgroup_mem_max", MemMax);
  Put(o, "slots", Slots);
  PutUnlessEmpty(o, "caps", Caps);
  return o;
}

// The two cgroup limits have longer keys than their fields, so a renamed field must not change the
// key.
void HostFacts::ReadJSON(const base::json::Reader& r) {
  r.get("gvisor", GVisor);
  r.get("rootfs", Rootfs);
  r.get("gpu", GPU);
  r.get("cgroup_cpu_max", CPUMax);
  r.get("cgroup_mem_max", MemMax);
  r.get("slots", Slots);
  r.get("caps", Caps);
}

ordered_json enrollBody::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "public", Public);
  Put(o, "facts", Facts);
  Put(o, "protocol", Protocol);
  return o;
}

void enrollReply::ReadJSON(const base::json::Reader& r) {
  r.get("id", ID);
  // The token is binary, unlike the text fields around it.
  r.getBytes("token", Token);
  r.get("state", State);
  r.get("why", Why);
}

ordered_json helloBody::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "public", Public);
  Put(o, "facts", Facts);
  return o;
}

void helloReply::ReadJSON(const base::json::Reader& r) {
  r.get("refusal", Refusal);
  r.get("nonce", Nonce);
}

ordered_json GuestEvidence::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "kind", Kind);
  // Written even when empty, so the key is present for every kind of evidence.
  PutBytes(o, "quote", Quote);
  Put(o, "guest_key", GuestKey);
  return o;
}

ordered_json attestBody::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "nonce", Nonce);
  Put(o, "evidence", Evidence);
  return o;
}

ordered_json ReleaseReport::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "state", State);
  PutUnlessEmpty(o, "hash", Hash);
  return o;
}

// Unlike in enrollBody, public and protocol may be left out here, while facts and running are sent
// with each poll.
ordered_json pollBody::ToJSON() const {
  ordered_json o = ordered_json::object();
  PutUnlessEmpty(o, "public", Public);
  Put(o, "facts", Facts);
  Put(o, "running", Running);
  PutUnlessEmpty(o, "protocol", Protocol);
  PutUnlessEmpty(o, "release", Release);
  return o;
}

// Box and hook are each left out when empty, so a reader sees from the keys which of them the
// event carries.
ordered_json HostEvent::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "seq", Seq);
  PutBytesUnlessEmpty(o, "box", Box);
  PutBytesUnlessEmpty(o, "hook", Hook);
  Put(o, "at", At);
  return o;
}

void HostEvent::ReadJSON(const base::json::Reader& r) {
  r.get("seq", Seq);
  r.getBytes("box", Box);
  r.getBytes("hook", Hook);
  r.get("at", At);
}

// Bundle and key are present even when empty, but model_key is dropped. ReadJSON below must treat
// the same three fields as bytes.
ordered_json HostTask::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "id", ID);
  PutBytes(o, "bundle", Bundle);
  PutBytes(o, "key", Key);
  Put(o, "reply", Reply);
  PutUnlessEmpty(o, "decision", Decision);
  PutUnlessEmpty(o, "permit", Permit);
  PutBytesUnlessEmpty(o, "model_key", ModelKey);
  PutUnlessEmpty(o, "woken", Woken);
  PutUnlessEmpty(o, "events", Events);
  PutUnlessEmpty(o, "paging", Paging);
  return o;
}

void HostTask::ReadJSON(const base::json::Reader& r) {
  r.get("id", ID);
  r.getBytes("bundle", Bundle);
  r.getBytes("key", Key);
  r.get("reply", Reply);
  r.get("decision", Decision);
  // The first permit comes with the task; a beat's answer can replace it later.
  r.get("permit", Permit);
  r.getBytes("model_key", ModelKey);
  r.get("woken", Woken);
  r.get("events", Events);
  r.get("paging", Paging);
}

void pollReply::ReadJSON(const base::json::Reader& r) {
  r.get("tasks", Tasks);
  r.get("refusal", Refusal);
  r.get("release_report", ReleaseReport);
}

// State and recommended stand in the clear beside the sealed status, so they can be read without
// opening it.
ordered_json beatBody::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "state", State);
  PutBytesUnlessEmpty(o, "status", Status);
  PutUnlessEmpty(o, "recommended", Recommended);
  return o;
}

// Cancel ends the run through watchBeats, and an empty permit leaves the host's current one in
// place.
void beatReply::ReadJSON(const base::json::Reader& r) {
  r.get("cancel", Cancel);
  r.get("permit", Permit);
}

// A missing text_sha256 means that the result had no text. Steps and tokens are stated even at
// zero.
ordered_json ResultClaim::ToJSON() const {
  ordered_json o = ordered_json::object();
  PutUnlessEmpty(o, "text_sha256", TextSHA256);
  PutUnlessEmpty(o, "file_sha256", FileSHA256);
  Put(o, "steps", Steps);
  Put(o, "tokens", Tokens);
  PutUnlessEmpty(o, "model_seconds", ModelSeconds);
  return o;
}

ordered_json resultBody::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "state", State);
  PutBytesUnlessEmpty(o, "status", Status);
  // The result key is present even when empty, whereas an empty status is dropped.
  PutBytes(o, "result", Result);
  PutUnlessEmpty(o, "claim", Claim);
  return o;
}

ordered_json sleepBody::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "seconds", Seconds);
  Put(o, "call", Call);
  PutBytesUnlessEmpty(o, "status", Status);
  // reportSleep relies on empty keys and a zero seen being left out: its second try clears both to
  // get a body that an older dispatcher accepts.
  if (!Keys.empty()) o["keys"] = bytesMap(Keys);
  PutUnlessEmpty(o, "seen", Seen);
  return o;
}

ordered_json waitBody::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "call", Call);
  Put(o, "children", Children);
  PutBytesUnlessEmpty(o, "status", Status);
  return o;
}

ordered_json deferBody::ToJSON() const {
  ordered_json o = ordered_json::object();
  // A point in time, not a duration as in sleepBody.
  Put(o, "until", Until);
  return o;
}

void HostPublic::ReadJSON(const base::json::Reader& r) {
  r.get("id", ID);
  r.get("public", Public);
  r.get("class", Class);
  r.get("free", Free);
  r.get("own", Own);
}

void peersReply::ReadJSON(const base::json::Reader& r) { r.get("hosts", Hosts); }

ordered_json TaskSubmit::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "id", ID);
  PutBytes(o, "bundle", Bundle);
  // Written even for an empty map, as an empty object, unlike the keys of sleepBody.
  o["keys"] = bytesMap(Keys);
  Put(o, "reply", Reply);
  PutUnlessEmpty(o, "tier", Tier);
  PutUnlessEmpty(o, "agent", Agent);
  PutUnlessEmpty(o, "own_wait", OwnWait);
  PutUnlessEmpty(o, "needs", Needs);
  PutUnlessEmpty(o, "deadline", Deadline);
  return o;
}

void childrenReply::ReadJSON(const base::json::Reader& r) {
  r.get("state", State);
  r.get("expired", Expired);
  r.getBytes("result", Result);
}

}  // namespace agent
