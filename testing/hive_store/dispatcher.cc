/*
 * Answers the host and library routes from a table of settings that tests fill. HiveStore's
 * handler asks owns() first, then authorize(), then serve(), while permits() lets a task's own
 * bearer into the blob store. Settings arrive through the setters, called in process or reached by
 * steer(), which turns a JSON body into the same calls. One mutex guards the table. It is not
 * recursive, so code that holds it works on the fields directly and must not call a setter.
 */
#include "testing/hive_store/dispatcher.h"

#include <nlohmann/json.hpp>

#include "agent/seal/seal.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/json_loose.h"
#include "base/strings.h"

namespace standin::hive_store {
namespace {

using nlohmann::json;

// A missing field, another scheme and a bare "Bearer" all give "", so callers cannot tell them
// apart. "Bearer  abc " gives "abc".
std::string bearer(base::http::Request& r) {
  // Kept in a named string because auth is a view into it.
  const std::string header = r.header().Get("Authorization");
  std::string_view auth = base::TrimSpace(header);
  if (!auth.starts_with("Bearer")) return "";
  return std::string(base::TrimSpace(auth.substr(6)));
}

// The zero bytes are added as single characters, so they stay in the string: "host-1" and "enrol"
// give 4+1+6+1+5 = 17 bytes. The host must build the same bytes to open its token.
std::string sealAAD(const std::string& id, const std::string& purpose) {
  return std::string("hive") + '\0' + id + '\0' + purpose;
}

}  // namespace

// Reads no state and so takes no lock. Both prefixes end in a slash, so a bare "/library" falls to
// the blob store.
bool Dispatcher::owns(std::string_view path) {
  return path.starts_with("/hive/v1/host/") || path.starts_with("/library/");
}

// All four change under one lock, so an enrolment under way sees the old set or the new one, not a
// mix.
void Dispatcher::SetEnrolment(std::string hostID, std::string state, std::string why, std::string sealFor) {
  std::lock_guard lock(mu_);
  hostID_ = std::move(hostID), state_ = std::move(state), why_ = std::move(why), sealFor_ = std::move(sealFor);
}

void Dispatcher::AddHostToken(std::string token) {
  std::lock_guard lock(mu_);
  hostTokens_.insert(std::move(token));
}

// Returns a copy in sorted order, which includes the tokens that serve() made for enrolled hosts.
std::vector<std::string> Dispatcher::HostTokens() const {
  std::lock_guard lock(mu_);
  return {hostTokens_.begin(), hostTokens_.end()};
}

void Dispatcher::SetHello(std::string refusal, std::string nonce) {
  std::lock_guard lock(mu_);
  helloRefusal_ = std::move(refusal), nonce_ = std::move(nonce);
}

// Replaces tasks that no poll has fetched yet, but adds to the permits: those of earlier tasks
// stay valid until the same task ID is queued with another one.
void Dispatcher::QueuePoll(std::string tasksJSON) {
  std::lock_guard lock(mu_);
  queued_ = std::move(tasksJSON);
  for (const auto& t : base::json::ParseLoose(queued_)) {
    if (t.contains("permit")) permits_[t.value("id", "")] = t.value("permit", "");
  }
}

void Dispatcher::SetPollAnswer(std::string refusal, bool releaseReport) {
  std::lock_guard lock(mu_);
  pollRefusal_ = std::move(refusal), releaseReport_ = releaseReport;
}

// The permit does two jobs: the beat answer carries it, and permits() accepts it from then on.
void Dispatcher::SetBeatAnswer(bool cancel, std::string permit) {
  std::lock_guard lock(mu_);
  cancel_ = cancel, beatPermit_ = std::move(permit);
}

void Dispatcher::SetPeers(std::string hostsJSON) {
  std::lock_guard lock(mu_);
  peers_ = std::move(hostsJSON);
}

void Dispatcher::SetChild(std::string childID, std::string answerJSON) {
  std::lock_guard lock(mu_);
  children_[std::move(childID)] = std::move(answerJSON);
}

void Dispatcher::RefuseSleepKeys(bool refuse) {
  std::lock_guard lock(mu_);
  refuseSleepKeys_ = refuse;
}

void Dispatcher::PutChunk(std::string id, std::string bytes, std::string cap) {
  std::lock_guard lock(mu_);
  chunks_[std::move(id)] = {std::move(bytes), std::move(cap)};
}

// The answer depends on the route: enrolment wants the store's token, since the host has none of
// its own yet, and the other host routes want a token from hostTokens_.
std::optional<std::pair<int, std::string>> Dispatcher::authorize(base::http::Request& r,
                                                                 const std::string& storeToken) {
  const std::string token = bearer(r);
  std::lock_guard lock(mu_);
  if (r.path().starts_with("/library/")) return std::nullopt;  // each chunk checks its own capability
  if (r.path() == "/hive/v1/host/enroll") {
    if (token != storeToken) return std::pair{401, std::string("this credential admits no machine")};
    return std::nullopt;
  }
  if (!hostTokens_.count(token)) return std::pair{401, std::string("unknown host token")};
  return std::nullopt;
}

// The task must have been queued with a permit. An unknown X-Hive-Task is refused before the beat
// permit is looked at.
bool Dispatcher::permits(base::http::Request& r) {
  std::lock_guard lock(mu_);
  auto it = permits_.find(r.header().Get("X-Hive-Task"));
  if (it == permits_.end()) return false;
  if (it->second == bearer(r)) return true;
  // A permit handed out in a beat answer is good for every task.
  return !beatPermit_.empty() && beatPermit_ == bearer(r);
}

// Expects a request that authorize() let pass. The lock is held throughout, so taking the queue
// and resetting it is one step for concurrent polls.
std::pair<int, std::string> Dispatcher::serve(base::http::Request& r, const std::string& body) {
  const std::string& path = r.path();
  std::lock_guard lock(mu_);
  if (path.starts_with("/library/blobs/")) {
    // 15 is the length of "/library/blobs/": "/library/blobs/c1" looks up "c1".
    auto it = chunks_.find(path.substr(15));
    if (it == chunks_.end()) return {404, "no such chunk"};
    if (bearer(r) != it->second.second) return {403, "that capability is not for this chunk"};
    return {200, it->second.first};
  }
  if (path == "/hive/v1/host/enroll") {
    json req = base::json::ParseLoose(body);
    if (!req.is_object()) return {400, "bad body"};
    auto pub = agent::ParseSealPublic(req.value("public", ""));
    if (!pub) return {400, pub.error().message()};
    const std::string token = base::HexEncode(base::crypto::RandomBytes(16));
    // With sealFor_ set, the associated data names another host than the "id" in the answer, so
    // the host that enrols cannot open the token.
    auto sealed = agent::Seal(*pub, token, sealAAD(sealFor_.empty() ? hostID_ : sealFor_, "enrol"));
    if (!sealed) return {500, sealed.error().message()};
    // Inserted after sealing worked, so a failed enrolment leaves no token behind. The set holds
    // the plain hex text, which the host sends back as its bearer.
    hostTokens_.insert(token);
    json out{{"id", hostID_}, {"token", base::Base64Encode(*sealed)}, {"state", state_}};
    if (!why_.empty()) out["why"] = why_;
    return {200, out.dump()};
  }
  if (path == "/hive/v1/host/hello") return {200, json{{"refusal", helloRefusal_}, {"nonce", nonce_}}.dump()};
  if (path == "/hive/v1/host/attest") return {200, "{}"};
  if (path == "/hive/v1/host/poll") {
    json out{{"tasks", base::json::ParseLoose(queued_)}, {"refusal", pollRefusal_}, {"release_report", releaseReport_}};
    // The next poll gets an empty list. The permits of the tasks handed out remain.
    queued_ = "[]";
    return {200, out.dump()};
  }
  if (path.starts_with("/hive/v1/host/tasks/")) {
    // 20 is the length of "/hive/v1/host/tasks/". For "/hive/v1/host/tasks/t1/beat" rest is
    // "t1/beat", slash is 2 and suffix is "/beat". The task ID is not looked up, so every task
    // gets the same answers.
    std::string_view rest = std::string_view(path).substr(20);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return {404, "not found"};
    std::string_view suffix = rest.substr(slash);
    if (suffix == "/beat") return {200, json{{"cancel", cancel_}, {"permit", beatPermit_}}.dump()};
    // Spliced in as text, so SetPeers must be given valid JSON.
    if (suffix == "/peers") return {200, "{\"hosts\":" + peers_ + "}"};
    if (suffix.starts_with("/children/")) {
      auto it = children_.find(std::string(suffix.substr(10)));
      if (it == children_.end()) return {404, "no such child"};
      return {200, it->second};
    }
    // A sleep without these keys, or whose body is no object, goes on to the plain answer below.
    if (suffix == "/sleep" && refuseSleepKeys_) {
      const json req = base::json::ParseLoose(body);
      for (const char* k : {"keys", "seen"}) {
        if (req.is_object() && req.contains(k)) return {400, std::string("json: unknown field \"") + k + "\""};
      }
    }
    if (suffix == "/result" || suffix == "/sleep" || suffix == "/wait" || suffix == "/defer" || suffix == "/spawn") {
      return {200, "{}"};
    }
  }
  return {404, "not found"};
}

// None tells the handler to go on with the request, while an unknown name under the prefix is
// answered with 404. Takes no lock itself, because the setters do.
std::optional<std::pair<int, std::string>> Dispatcher::steer(std::string_view path, const std::string& body) {
  if (!path.starts_with("/standin/hive/")) return std::nullopt;
  const json in = base::json::ParseLoose(body);
  if (!in.is_object()) return std::pair{400, std::string("the body must be a JSON object")};
  const std::string what(path.substr(14));
  // A missing key or a value of another type counts as "", false or "[]". The contains() test must
  // come first, as indexing a const object with a missing key is undefined.
  auto text = [&](const char* k) { return in.contains(k) && in[k].is_string() ? in[k].get<std::string>() : ""; };
  auto flag = [&](const char* k) { return in.contains(k) && in[k].is_boolean() && in[k].get<bool>(); };
  auto list = [&](const char* k) { return in.contains(k) ? in[k].dump() : std::string("[]"); };
  if (what == "enrolment") {
    // Fields left out are cleared, not kept: a body without "id" replaces the default "host-1"
    // with "".
    SetEnrolment(text("id"), text("state"), text("why"), text("seal_for"));
  } else if (what == "host_token") {
    AddHostToken(text("token"));
  } else if (what == "hello") {
    SetHello(text("refusal"), text("nonce"));
  } else if (what == "queue") {
    // Checked here because QueuePoll walks the elements and a poll hands the list on as it is.
    if (!in.contains("tasks") || !in["tasks"].is_array()) return std::pair{400, std::string("tasks must be a list")};
    QueuePoll(list("tasks"));
  } else if (what == "poll") {
    SetPollAnswer(text("refusal"), flag("release_report"));
  } else if (what == "beat") {
    SetBeatAnswer(flag("cancel"), text("permit"));
  } else if (what == "peers") {
    if (!in.contains("hosts") || !in["hosts"].is_array()) return std::pair{400, std::string("hosts must be a list")};
    SetPeers(list("hosts"));
  } else if (what == "child") {
    SetChild(text("id"), in.contains("answer") ? in["answer"].dump() : "{}");
  } else if (what == "old_sleep") {
    RefuseSleepKeys(flag("refuse"));
  } else if (what == "chunk") {
    // The bytes travel as base64 since a JSON string cannot carry arbitrary binary data.
    auto data = base::Base64Decode(text("data"));
    if (!data) return std::pair{400, std::string("data must be base64")};
    PutChunk(text("id"), *data, text("cap"));
  } else {
    return std::pair{404, std::string("no such stand-in route")};
  }
  return std::pair{200, std::string("{\"ok\":true}")};
}

}  // namespace standin::hive_store
