/*
 * Keeps a table in memory of made keys, grouped by the Bearer key that made them, and answers the
 * routes that list, make, rename and revoke them. Each handler first takes the caller's key, then
 * any note from the body, and only then locks the table, so no body is read under the lock. A
 * caller reaches only its own group, so another caller's id answers 404 like an unknown one. The
 * table lives as long as the handlers that share it.
 */
#include "testing/gateway/keys.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_loose.h"
#include "testing/gateway/reply.h"
namespace standin::gateway {
namespace keyroutes {

using base::http::Request;
using base::http::ResponseWriter;
using nlohmann::json;

struct Made {
  std::string id, note;
};

struct Book {
  std::mutex mu;
  // Counts over all owners and never goes down, so an id is not used again after its key is
  // revoked.
  int made = 0;
  std::map<std::string, std::vector<Made>> byOwner;  // the caller's key: the keys it made

  // The pointer goes into the owner's vector, so it holds only while mu is held and no key of that
  // owner is added or erased. An owner not seen before gets an empty entry.
  Made* find(const std::string& owner, const std::string& id) {
    for (Made& m : byOwner[owner]) {
      if (m.id == id) return &m;
    }
    return nullptr;
  }
};

// The caller's key, or empty after answering 401.
std::string owner(ResponseWriter& w, const Request& r) {
  std::string key = bearer(r);
  if (key.empty()) fail(w, 401, "missing api key");
  return key;
}

// A body that is no JSON object, or a note that is missing or not a string, comes out empty, which
// the callers turn into a 400.
std::string noteOf(Request& r) {
  auto doc = base::json::ParseLoose(r.ReadBody(1 << 20).value_or(""));
  if (!doc.is_object() || !doc.contains("note") || !doc["note"].is_string()) return "";
  return doc["note"].get<std::string>();
}

}  // namespace keyroutes

void installKeys(base::http::Mux& mux) {
  using namespace keyroutes;
  auto book = std::make_shared<Book>();
  mux.Handle("GET /v1/keys", [book](ResponseWriter& w, Request& r) {
    const std::string who = owner(w, r);
    if (who.empty()) return;
    std::lock_guard lock(book->mu);
    json keys = json::array();
    for (const Made& m : book->byOwner[who]) keys.push_back({{"id", m.id}, {"note", m.note}});
    reply(w, 200, json{{"keys", keys}});
  });
  mux.Handle("POST /v1/keys", [book](ResponseWriter& w, Request& r) {
    const std::string who = owner(w, r);
    if (who.empty()) return;
    const std::string note = noteOf(r);
    if (note.empty()) return fail(w, 400, "note required");
    std::lock_guard lock(book->mu);
    const std::string n = std::to_string(++book->made);
    book->byOwner[who].push_back({"k" + n, note});
    reply(w, 200, json{{"id", "k" + n}, {"note", note}, {"key", "sk-made-" + n}});
  });
  mux.Handle("POST /v1/keys/{id}/note", [book](ResponseWriter& w, Request& r) {
    const std::string who = owner(w, r);
    if (who.empty()) return;
    const std::string note = noteOf(r);
    if (note.empty()) return fail(w, 400, "note required");
    std::lock_guard lock(book->mu);
    Made* m = book->find(who, r.PathValue("id"));
    if (m == nullptr) return fail(w, 404, "no such key");
    m->note = note;
    reply(w, 200, json{{"id", m->id}, {"note", m->note}});
  });
  mux.Handle("DELETE /v1/keys/{id}", [book](ResponseWriter& w, Request& r) {
    const std::string who = owner(w, r);
    if (who.empty()) return;
    const std::string id = r.PathValue("id");
    std::lock_guard lock(book->mu);
    auto& mine = book->byOwner[who];
    auto gone = std::erase_if(mine, [&](const Made& m) { return m.id == id; });
    if (gone == 0) return fail(w, 404, "no such key");
    reply(w, 200, json{{"revoked", id}});
  });
  mux.Handle("POST /v1/keys/revoke-others", [book](ResponseWriter& w, Request& r) {
    const std::string who = owner(w, r);
    if (who.empty()) return;
    std::lock_guard lock(book->mu);
    // The count is taken before the clear, which would leave 0 to report.
    const size_t n = book->byOwner[who].size();
    book->byOwner[who].clear();
    reply(w, 200, json{{"revoked", n}});
  });
}

}  // namespace standin::gateway
