/*
 * Keeps blobs and versioned heads in memory and serves them over HTTP, together with the
 * dispatcher's routes. The handler reads the body, answers the steering routes, records what is
 * left, checks the bearer, and then lets a script or the matching serve() answer. All of it works
 * on one shared State, so a test holding the HiveStore sees what the handler does. State's mutex
 * covers blobs, heads and records, and the dispatcher locks its own data.
 */
#include "testing/hive_store/hive_store.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace standin::hive_store {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using nlohmann::json;

// 256 MiB, or 268435456 bytes. A larger body is answered with 413.
constexpr int64_t kBodyLimit = int64_t(256) << 20;

// An empty body is not written at all, which suits the 204 answers.
void answer(ResponseWriter& w, int status, std::string_view body, std::string_view type = "") {
  if (!type.empty()) w.header().Set("Content-Type", type);
  w.WriteHeader(status);
  if (!body.empty()) (void)w.Write(body);
}

void answerJSON(ResponseWriter& w, int status, const json& value) {
  answer(w, status, value.dump(), "application/json");
}

}  // namespace

// Held by shared_ptr from the HiveStore and from each handler, so a handler outlives the object
// that made it, as main.cc needs when it calls handler() on a temporary.
struct HiveStore::State {
  struct StoredHead {
    uint64_t version = 0;
    std::string data;
  };
  std::string token;
  // Guards blobs, heads and requests. The token is set in the constructor, before any handler
  // exists, and is read without it.
  mutable std::mutex mu;
  std::map<std::string, std::string> blobs;
  std::map<std::string, StoredHead> heads;
  standin::Scripts scripts;
  std::vector<Recorded> requests;
  Dispatcher dispatcher;

  // The store's own answer: status and body.
  std::pair<int, std::string> serve(Request& r, const std::string& body) {
    // The dispatcher serves its store under "/hive/store" beside its host routes; a store
    // of its own is served at the root.
    std::string path = r.path();
    // Removes the 11 characters of "/hive/store" and keeps the slash: "/hive/store/blobs/ab"
    // becomes "/blobs/ab".
    if (path.starts_with("/hive/store/")) path.erase(0, 11);
    std::lock_guard lock(mu);
    if (path.starts_with("/blobs/")) {
      std::string id = path.substr(7);
      auto it = blobs.find(id);
      if (r.method() == "PUT") {
        // The ID must be the hash of the content, so putting a blob again can only store the same
        // bytes.
        if (base::HexEncode(base::crypto::SHA256(body)) != id) return {400, "the body is not that blob"};
        blobs[id] = body;
        return {204, ""};
      }
      if (r.method() == "GET") return it == blobs.end() ? std::pair{404, std::string("no such blob")} : std::pair{200, it->second};
      if (r.method() == "HEAD") return {it == blobs.end() ? 404 : 204, ""};
      if (r.method() == "DELETE") {
        if (it == blobs.end()) return {404, "no such blob"};
        blobs.erase(it);
        return {204, ""};
      }
      return {405, "method not allowed"};
    }
    if (path.starts_with("/heads/")) {
      std::string name = path.substr(7);
      // Creates the entry when the name is new, so an unknown head reads as version 0 and a first
      // POST must pass prev=0.
      StoredHead& h = heads[name];
      if (r.method() == "GET") {
        json o{{"version", h.version}};
        if (!h.data.empty()) o["data"] = base::Base64Encode(h.data);
        return {200, o.dump()};
      }
      if (r.method() == "POST") {
        auto prev = base::ParseUint(r.query().Get("prev"));
        if (!prev) return {400, "bad prev"};
        // Compare and swap under the lock: of two writers that both read version 3, the first
        // makes it 4 and the second gets 409.
        if (*prev != h.version) return {409, "the head has moved"};
        h.version++;
        h.data = body;
        return {200, json{{"version", h.version}}.dump()};
      }
      return {405, "method not allowed"};
    }
    return {404, "not found"};
  }
};

HiveStore::HiveStore(std::string token) : s_(std::make_shared<State>()) { s_->token = std::move(token); }

void HiveStore::AddScript(Script s) { s_->scripts.Add(std::move(s)); }

// A copy, so the caller can walk it while requests keep arriving.
std::vector<Recorded> HiveStore::Requests() const {
  std::lock_guard lock(s_->mu);
  return s_->requests;
}

// The reference points into State and is valid as long as this object or one of its handlers
// lives.
Dispatcher& HiveStore::dispatcher() { return s_->dispatcher; }

void HiveStore::ResetRequests() {
  std::lock_guard lock(s_->mu);
  s_->requests.clear();
}

base::http::Handler HiveStore::handler() {
  auto s = s_;
  return [s](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(kBodyLimit);
    if (!body) return answer(w, 413, "body too large");
    // The steering routes come before recording and the bearer check, so they need no token and do
    // not show up among the requests.
    if (r.path() == "/standin/script" && r.method() == "POST") {
      auto sc = standin::ParseScript(*body);
      if (!sc) return answer(w, 400, sc.error().message());
      s->scripts.Add(std::move(*sc));
      return answerJSON(w, 200, json{{"ok", true}});
    }
    if (r.path() == "/standin/requests" && r.method() == "GET") {
      json list = json::array();
      std::lock_guard lock(s->mu);
      for (const auto& rec : s->requests) {
        list.push_back({{"method", rec.method}, {"path", rec.path}, {"query", rec.query}, {"header", rec.header},
                        {"body_size", rec.bodySize}});
      }
      return answerJSON(w, 200, json{{"requests", list}});
    }
    // Other methods and paths get none from steer() and go on as ordinary requests.
    if (r.method() == "POST") {
      if (auto steered = s->dispatcher.steer(r.path(), *body)) return answer(w, steered->first, steered->second);
    }
    if (r.path() == "/standin/reset" && r.method() == "POST") {
      std::lock_guard lock(s->mu);
      s->requests.clear();
      return answerJSON(w, 200, json{{"ok", true}});
    }

    Recorded rec{r.method(), r.path(), r.rawQuery(), {}, body->size(), *body};
    for (const auto& [name, value] : r.header()) rec.header[name] = value;
    {
      // Recorded before the bearer check, so refused requests are listed too. The lock must end
      // with this block, because State::serve takes it again and would deadlock.
      std::lock_guard lock(s->mu);
      s->requests.push_back(std::move(rec));
    }
    // HTTP drops the space at the end of a field, so an empty token arrives as "Bearer".
    const std::string auth(base::TrimSpace(r.header().Get("Authorization")));
    const bool hostRoute = Dispatcher::owns(r.path());
    if (hostRoute) {
      // Host routes follow the dispatcher's rules. Elsewhere the store's token opens everything,
      // and a task's permit does as well.
      if (auto deny = s->dispatcher.authorize(r, s->token)) return answer(w, deny->first, deny->second);
    } else if (auth != base::TrimSpace("Bearer " + s->token) && !s->dispatcher.permits(r)) {
      return answer(w, 401, "unknown token");
    }

    // Taken after the bearer check, so a refused request does not use up a script's count.
    std::optional<Script> sc = s->scripts.Take(r.method(), r.path());
    // Without "append" the script replaces the service: a scripted PUT stores nothing.
    if (sc && sc->append.empty()) return answer(w, sc->status, sc->body);
    auto [status, out] = hostRoute ? s->dispatcher.serve(r, *body) : s->serve(r, *body);
    // With "append" the request took full effect, and just the answer's body grows.
    if (sc) out += sc->append;
    answer(w, status, out);
  };
}

}  // namespace standin::hive_store
