/*
 * Answers the sync protocol from maps in memory and lets a test inject faults and read back what
 * was asked. A request passes through the handler in a fixed order: body read, control paths,
 * recording, token check, split of the path into room and rest, fault lookup, and then
 * State::serve. The handler and the Relay's own methods work on one shared State, so a test in the
 * same process sees what HTTP clients changed. The mutex in State covers the rooms and the
 * recorded requests.
 */
#include "testing/botsync_relay/relay.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/json_loose.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace standin::botsync_relay {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using nlohmann::json;

constexpr int64_t kBodyLimit = int64_t(64) << 20;

void answer(ResponseWriter& w, int status, std::string_view body, std::string_view type = "") {
  if (!type.empty()) w.header().Set("Content-Type", type);
  w.WriteHeader(status);
  if (!body.empty()) (void)w.Write(body);
}

std::string hexSHA256(std::string_view data) { return base::HexEncode(base::crypto::SHA256(data)); }

}  // namespace

namespace rooms {

struct Entry {
  uint64_t seq = 0;
  std::string cipherHash;
  std::string blobBase64;
};

struct Room {
  std::map<std::string, std::string> chunks;
  std::vector<Entry> log;  // kept in seq, cipher hash order
  std::vector<std::string> handoffs;
};

// serve returns its result in this form instead of writing it, so the handler can still add a
// fault's text to the body, and the room lock is released before the response is written.
struct Answer {
  int status;
  std::string body;
  std::string type;
};

}  // namespace rooms

using namespace rooms;

struct Relay::State {
  std::string token;
  mutable std::mutex mu;
  std::map<std::string, Room> rooms;
  standin::Scripts faults;
  std::vector<Recorded> requests;

  // The relay's own answer to `method` on `rest`, the path after the room.
  Answer serve(Request& r, const std::string& room, const std::string& rest, const std::string& body) {
    std::lock_guard lock(mu);
    // The first request that names a room creates it, even a read. The reference is used under the
    // lock taken above.
    Room& rm = rooms[room];
    const std::string& m = r.method();
    if (rest == "/has" && m == "POST") {
      auto doc = base::json::ParseLoose(body);
      // The object test has to come first: indexing another kind of JSON value by key can throw.
      // On an object a missing key reads as null, fails the array test and gives 400.
      if (!doc.is_object() || !doc["hashes"].is_array()) return {400, "bad hashes\n", ""};
      json have = json::object();
      for (const auto& h : doc["hashes"]) {
        // Unknown hashes and entries that are not strings are left out rather than reported as
        // false; a hash listed twice gives one key.
        if (h.is_string() && rm.chunks.contains(h.get<std::string>())) have[h.get<std::string>()] = true;
      }
      return {200, json{{"have", have}}.dump(), "application/json"};
    }
    if (rest.starts_with("/chunks/")) {
      const std::string hash = rest.substr(8);
      if (m == "PUT") {
        if (hexSHA256(body) != hash) return {400, "the body is not that chunk\n", ""};
        rm.chunks[hash] = body;
        return {200, "", ""};
      }
      if (m == "GET") {
        auto it = rm.chunks.find(hash);
        if (it == rm.chunks.end()) return {404, "no such chunk\n", ""};
        return {200, it->second, "application/octet-stream"};
      }
      return {405, "method not allowed\n", ""};
    }
    if (rest == "/log" && m == "GET") {
      auto after = base::ParseUint(r.query().Get("after"));
      if (!after) return {400, "bad after\n", ""};
      json list = json::array();
      for (const Entry& e : rm.log) {
        // Strictly above, so a client passes the last seq it holds: after=5 skips all entries with
        // seq 5 and starts at the next higher one.
        if (e.seq > *after) list.push_back({{"seq", e.seq}, {"cipher_hash", e.cipherHash}, {"blob", e.blobBase64}});
      }
      return {200, json{{"entries", list}}.dump(), "application/json"};
    }
    if (rest == "/log" && m == "POST") {
      auto doc = base::json::ParseLoose(body);
      // The unsigned test turns away negative and fractional numbers before the value is read as
      // uint64_t.
      if (!doc.is_object() || !doc["seq"].is_number_unsigned() || !doc["cipher_hash"].is_string() ||
          !doc["blob"].is_string()) {
        return {400, "bad entry\n", ""};
      }
      Entry e{doc["seq"].get<uint64_t>(), doc["cipher_hash"].get<std::string>(), doc["blob"].get<std::string>()};
      auto blob = base::Base64Decode(e.blobBase64);
      // The hash is taken over the decoded bytes, while the log keeps the base64 text as it came
      // and hands that back on GET.
      if (!blob || hexSHA256(*blob) != e.cipherHash) return {400, "the blob is not that entry\n", ""};
      // This must stay the order the log is kept in: the binary search relies on it, and GET
      // returns entries in stored order without sorting.
      auto at = std::lower_bound(rm.log.begin(), rm.log.end(), e, [](const Entry& a, const Entry& b) {
        return a.seq != b.seq ? a.seq < b.seq : a.cipherHash < b.cipherHash;
      });
      if (at == rm.log.end() || at->cipherHash != e.cipherHash) rm.log.insert(at, std::move(e));
      return {200, "", ""};
    }
    if (rest == "/handoff" && m == "POST") {
      auto doc = base::json::ParseLoose(body);
      if (!doc.is_object() || !doc["target"].is_string()) return {400, "bad target\n", ""};
      rm.handoffs.push_back(doc["target"].get<std::string>());
      return {200, "", ""};
    }
    return {404, "not found\n", ""};
  }
};

Relay::Relay(std::string token) : s_(std::make_shared<State>()) { s_->token = std::move(token); }

void Relay::AddFault(Fault f) { s_->faults.Add(std::move(f)); }

// Returns a copy made under the lock, so the caller can go through it while the handler records
// more.
std::vector<Recorded> Relay::Requests() const {
  std::lock_guard lock(s_->mu);
  return s_->requests;
}

void Relay::ResetRequests() {
  std::lock_guard lock(s_->mu);
  s_->requests.clear();
}

// Looks the room up with find, not [], so asking about an unknown room gives 0 and does not create
// it.
size_t Relay::Chunks(const std::string& room) const {
  std::lock_guard lock(s_->mu);
  auto it = s_->rooms.find(room);
  return it == s_->rooms.end() ? 0 : it->second.chunks.size();
}

size_t Relay::Entries(const std::string& room) const {
  std::lock_guard lock(s_->mu);
  auto it = s_->rooms.find(room);
  return it == s_->rooms.end() ? 0 : it->second.log.size();
}

std::vector<std::string> Relay::Handoffs(const std::string& room) const {
  std::lock_guard lock(s_->mu);
  auto it = s_->rooms.find(room);
  return it == s_->rooms.end() ? std::vector<std::string>{} : it->second.handoffs;
}

base::http::Handler Relay::handler() {
  // The handler holds its own reference to the state and so keeps working after the Relay it came
  // from is destroyed.
  auto s = s_;
  return [s](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(kBodyLimit);
    if (!body) return answer(w, 413, "body too large\n");
    // The three control calls are answered ahead of the recording and the token check, so they
    // need no token and do not show up in the list of requests.
    if (r.path() == "/standin/script" && r.method() == "POST") {
      auto f = standin::ParseScript(*body);
      if (!f) return answer(w, 400, f.error().message() + "\n");
      s->faults.Add(std::move(*f));
      return answer(w, 200, R"({"ok":true})", "application/json");
    }
    if (r.path() == "/standin/requests" && r.method() == "GET") {
      json list = json::array();
      std::lock_guard lock(s->mu);
      for (const auto& rec : s->requests) {
        list.push_back({{"method", rec.method}, {"path", rec.path}, {"query", rec.query}, {"header", rec.header},
                        {"body_size", rec.body.size()}});
      }
      return answer(w, 200, json{{"requests", list}}.dump(), "application/json");
    }
    if (r.path() == "/standin/reset" && r.method() == "POST") {
      std::lock_guard lock(s->mu);
      // Rooms and pending faults stay as they are.
      s->requests.clear();
      return answer(w, 200, R"({"ok":true})", "application/json");
    }

    // Recorded before the token check and the fault lookup, so requests that end in 401, 404 or a
    // fault are listed too. The body is copied because serve still needs it.
    Recorded rec{r.method(), r.path(), r.rawQuery(), {}, *body};
    for (const auto& [name, value] : r.header()) rec.header[name] = value;
    {
      std::lock_guard lock(s->mu);
      s->requests.push_back(std::move(rec));
    }
    const std::string auth(base::TrimSpace(r.header().Get("Authorization")));
    // With an empty token, a request that does send a non-blank Authorization header is refused.
    const bool allowed = s->token.empty() ? auth.empty() : auth == "Bearer " + s->token;
    if (!allowed) return answer(w, 401, "unknown token\n");

    // "/sync/v1/{room}{rest}"
    const std::string& path = r.path();
    if (!path.starts_with("/sync/v1/")) return answer(w, 404, "not found\n");
    // 9 is the length of "/sync/v1/". For "/sync/v1/r1/chunks/ab" the slash is found at 11, giving
    // room "r1" and rest "/chunks/ab". An empty room, or a room with nothing after it, is a 404.
    const size_t slash = path.find('/', 9);
    if (slash == std::string::npos || slash == 9) return answer(w, 404, "not found\n");
    const std::string room = path.substr(9, slash - 9);
    const std::string rest = path.substr(slash);

    std::optional<Fault> f = s->faults.Take(r.method(), rest);
    // A fault without append text replaces the answer and serve is not run, so a faulted PUT
    // stores nothing. With append text the request takes its normal effect and the text is added
    // to the real body, under the relay's own status and type.
    if (f && f->append.empty()) return answer(w, f->status, f->body);
    Answer a = s->serve(r, room, rest, *body);
    if (f) a.body += f->append;
    answer(w, a.status, a.body, a.type);
  };
}

}  // namespace standin::botsync_relay
