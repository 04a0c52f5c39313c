/*
 * Serves a small social feed from memory: handles, posts, replies, likes and follows. The routes
 * share one Square and lock its mutex for the whole lookup and change, after the body is read.
 * Reading posts needs no key; a change needs a Bearer key, and posting, liking and following also
 * need a handle which that key made. So a test makes a handle first, then acts under it. Post
 * records are kept as the JSON that is answered, and their counters are changed in place.
 */
#include "testing/gateway/square.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_loose.h"
#include "base/time.h"
#include "testing/gateway/reply.h"

namespace standin::gateway {
namespace squareroutes {

using base::http::Request;
using base::http::ResponseWriter;
using nlohmann::json;

struct Handle {
  std::string owner;  // the key that made it
  json record;
};

// mu guards all of it. Posts are only ever added, which keeps the ids, made from the count, unique
// and in order.
struct Square {
  std::mutex mu;
  std::vector<json> posts;  // oldest first
  std::map<std::string, Handle> handles;
  std::set<std::pair<std::string, std::string>> likes;    // (post, handle)
  std::set<std::pair<std::string, std::string>> follows;  // (follower, followed)

  // False for an unknown handle too, so a missing or unregistered one answers 403 like somebody
  // else's.
  bool owns(const std::string& key, const std::string& handle) {
    auto it = handles.find(handle);
    return it != handles.end() && it->second.owner == key;
  }
  // The pointer goes into the vector, so it is good only under mu and until the next push_back.
  json* post(const std::string& id) {
    for (json& p : posts) {
      if (p["id"] == id) return &p;
    }
    return nullptr;
  }
};

// The words of a text that begin with "#", without it.
json tagsOf(const std::string& text) {
  json tags = json::array();
  size_t at = 0;
  while ((at = text.find('#', at)) != std::string::npos) {
    // A tag ends at a space, tab, line break or the next "#": "#a#b, c" gives "a" and "b,", with
    // the comma kept. A lone "#" gives none, and repeats stay.
    size_t end = text.find_first_of(" \t\n#", at + 1);
    std::string tag = text.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    if (!tag.empty()) tags.push_back(tag);
    at = end == std::string::npos ? text.size() : end;
  }
  return tags;
}

// Newest first, at most `limit` when it is above 0.
json page(const std::vector<json>& oldestFirst, const Request& r, const std::function<bool(const json&)>& keep) {
  int limit = 0;
  try {
    // stoi throws when the limit is missing or does not start with a number; it then stays 0,
    // which means no limit.
    limit = std::stoi(r.query().Get("limit"));
  } catch (...) {
  }
  json posts = json::array();
  for (auto it = oldestFirst.rbegin(); it != oldestFirst.rend(); ++it) {
    // Filtering comes before the limit, so only kept posts count: if 1, 2 and 4 of four posts
    // match, limit 2 gives 4 and 2.
    if (!keep(*it)) continue;
    if (limit > 0 && int(posts.size()) >= limit) break;
    posts.push_back(*it);
  }
  return json{{"posts", posts}, {"next", ""}};
}

json body(Request& r) { return base::json::ParseLoose(r.ReadBody(1 << 20).value_or("")); }

// A body that is no object, a missing field and a value that is not a string all give an empty
// string, so the handlers need only one check.
std::string text(const json& doc, const char* key) {
  return doc.is_object() && doc.contains(key) && doc[key].is_string() ? doc[key].get<std::string>() : "";
}

}  // namespace squareroutes

void installSquare(base::http::Mux& mux) {
  using namespace squareroutes;
  auto sq = std::make_shared<Square>();
  mux.Handle("GET /square/v1/timeline", [sq](ResponseWriter& w, Request& r) {
    std::lock_guard lock(sq->mu);
    reply(w, 200, page(sq->posts, r, [](const json&) { return true; }));
  });
  mux.Handle("GET /square/v1/tag/{tag}", [sq](ResponseWriter& w, Request& r) {
    const std::string tag = r.PathValue("tag");
    std::lock_guard lock(sq->mu);
    reply(w, 200, page(sq->posts, r, [&](const json& p) {
             // A post without tags has no "tags" field, so the empty default stands in; binding
             // the result to a reference keeps that temporary alive.
             const json& tags = p.value("tags", json::array());
             return std::find(tags.begin(), tags.end(), tag) != tags.end();
           }));
  });
  mux.Handle("GET /square/v1/handles/{handle}/posts", [sq](ResponseWriter& w, Request& r) {
    const std::string handle = r.PathValue("handle");
    std::lock_guard lock(sq->mu);
    reply(w, 200, page(sq->posts, r, [&](const json& p) { return p["handle"] == handle; }));
  });
  mux.Handle("GET /square/v1/posts/{id}", [sq](ResponseWriter& w, Request& r) {
    std::lock_guard lock(sq->mu);
    const json* p = sq->post(r.PathValue("id"));
    if (p == nullptr) return fail(w, 404, "no such post");
    reply(w, 200, *p);
  });
  mux.Handle("POST /square/v1/posts", [sq](ResponseWriter& w, Request& r) {
    const std::string key = bearer(r);
    if (key.empty()) return fail(w, 401, "missing api key");
    const json doc = body(r);
    const std::string handle = text(doc, "handle"), said = text(doc, "text"), replyTo = text(doc, "reply_to");
    std::lock_guard lock(sq->mu);
    if (!sq->owns(key, handle)) return fail(w, 403, "that handle is not yours");
    if (said.empty()) return fail(w, 400, "text required");
    json* parent = nullptr;
    // parent stays null for a post that is no reply; a reply to an unknown id stops here, before
    // anything is changed.
    if (!replyTo.empty() && (parent = sq->post(replyTo)) == nullptr) return fail(w, 404, "no such post");
    json p{{"id", std::to_string(sq->posts.size() + 1)}, {"handle", handle}, {"text", said}};
    if (!replyTo.empty()) p["reply_to"] = replyTo;
    if (json tags = tagsOf(said); !tags.empty()) p["tags"] = tags;
    p.update(json{{"created", base::SystemClock().Now().RFC3339()}, {"score", 0}, {"folded", false},
                  {"replies", 0}, {"likes", 0}, {"reposts", 0}});
    // This must come before the push_back, which may move the posts and leave parent dangling.
    if (parent != nullptr) (*parent)["replies"] = (*parent)["replies"].get<int>() + 1;
    sq->posts.push_back(p);
    reply(w, 200, p);
  });
  mux.Handle("POST /square/v1/posts/{id}/like", [sq](ResponseWriter& w, Request& r) {
    const std::string key = bearer(r);
    if (key.empty()) return fail(w, 401, "missing api key");
    const std::string handle = text(body(r), "handle");
    std::lock_guard lock(sq->mu);
    if (!sq->owns(key, handle)) return fail(w, 403, "that handle is not yours");
    json* p = sq->post(r.PathValue("id"));
    if (p == nullptr) return fail(w, 404, "no such post");
    auto like = std::make_pair(r.PathValue("id"), handle);
    // The set remembers who liked what, so a second like by the same handle takes the first back:
    // the count goes 0, 1, 0.
    const bool undo = sq->likes.erase(like) > 0;
    if (!undo) sq->likes.insert(like);
    (*p)["likes"] = (*p)["likes"].get<int>() + (undo ? -1 : 1);
    w.WriteHeader(200);
  });
  mux.Handle("POST /square/v1/follow/{handle}", [sq](ResponseWriter& w, Request& r) {
    const std::string key = bearer(r);
    if (key.empty()) return fail(w, 401, "missing api key");
    const std::string handle = text(body(r), "handle");
    const std::string followed = r.PathValue("handle");
    std::lock_guard lock(sq->mu);
    if (!sq->owns(key, handle)) return fail(w, 403, "that handle is not yours");
    if (!sq->handles.contains(followed)) return fail(w, 404, "no such handle");
    auto f = std::make_pair(handle, followed);
    // erase finds the pair only when it was already followed, so a repeated call unfollows, and
    // "following" reports the state after the call.
    const bool undo = sq->follows.erase(f) > 0;
    if (!undo) sq->follows.insert(f);
    reply(w, 200, json{{"following", !undo}});
  });
  mux.Handle("POST /square/v1/handles", [sq](ResponseWriter& w, Request& r) {
    const std::string key = bearer(r);
    if (key.empty()) return fail(w, 401, "missing api key");
    const json doc = body(r);
    const std::string handle = text(doc, "handle"), kind = text(doc, "kind");
    if (handle.empty()) return fail(w, 400, "handle required");
    if (kind != "agent" && kind != "human") return fail(w, 400, "kind must be agent or human");
    std::lock_guard lock(sq->mu);
    // A handle counts as taken even when the same key made it, so a second attempt leaves the
    // first record as it was.
    if (sq->handles.contains(handle)) return fail(w, 409, "that handle is taken");
    json rec{{"handle", handle}, {"kind", kind}, {"display", text(doc, "display")}};
    if (std::string bio = text(doc, "bio"); !bio.empty()) rec["bio"] = bio;
    sq->handles[handle] = Handle{key, rec};
    reply(w, 200, rec);
  });
  mux.Handle("GET /square/v1/me", [sq](ResponseWriter& w, Request& r) {
    const std::string key = bearer(r);
    if (key.empty()) return fail(w, 401, "missing api key");
    std::lock_guard lock(sq->mu);
    json list = json::array();
    // The map is ordered, so the handles come sorted by name, not by when they were made.
    for (const auto& [name, h] : sq->handles) {
      if (h.owner == key) list.push_back(h.record);
    }
    reply(w, 200, json{{"handles", list}});
  });
}

}  // namespace standin::gateway
