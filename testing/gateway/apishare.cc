/*
 * Plays the serving side of a call-sharing exchange for tests: a client long-polls for offered
 * calls and posts each reply back, and both are recorded. Serve handles the client's requests,
 * while the routes added by Install let a test queue offers, set how long a poll is held and wait
 * for recorded progress. Both sides share one State, whose mutex guards the queue and the records.
 * A change to these is followed by a notify, which makes waiting polls and waiting tests check
 * their conditions again.
 */
#include "testing/gateway/apishare.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json_loose.h"

namespace standin::gateway {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using nlohmann::json;

constexpr auto kPollHold = std::chrono::milliseconds(200);  // unless a test sets its own
constexpr auto kLongestWait = std::chrono::seconds(30);
// Limits the text kept per reply to 1 MiB; "bytes" still counts the whole body.
constexpr size_t kKeptBody = 1 << 20;
constexpr std::string_view kReplyPrefix = "/v1/apishare/reply/";

void deskAnswer(ResponseWriter& w, int status, const json& value) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(value.dump() + "\n");
}

// A missing or non-numeric parameter gives 0, a minimum that any count meets, so a condition left
// out never delays the answer.
int64_t numberParam(const Request& r, const char* name) {
  const std::string v = r.query().Get(name);
  return v.empty() ? 0 : std::atoll(v.c_str());
}

}  // namespace

struct providerDesk::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<json> offers;
  json polls = json::array();
  json replies = json::array();
  int open = 0;
  int maxOpen = 0;
  std::chrono::milliseconds hold = kPollHold;

  // The three helpers below take no lock themselves; the caller must hold mu.
  int64_t endedPolls() const {
    return std::count_if(polls.begin(), polls.end(), [](const json& p) { return p.value("ended", false); });
  }
  int64_t endedReplies() const {
    return std::count_if(replies.begin(), replies.end(), [](const json& p) { return p.value("ended", false); });
  }
  // Searches the joined body, so text split across two reads is found, but nothing beyond the kept
  // part is.
  bool anyReplyHas(const std::string& text) const {
    return std::any_of(replies.begin(), replies.end(), [&](const json& p) {
      return p["body"].get_ref<const std::string&>().find(text) != std::string::npos;
    });
  }

  void poll(ResponseWriter& w, Request& r) {
    json claims = base::json::ParseLoose(r.ReadBody(4 << 20).value_or(""));
    size_t index;
    {
      std::lock_guard lock(mu);
      index = polls.size();
      polls.push_back({{"authorization", r.header().Get("Authorization")}, {"claims", claims}, {"ended", false}});
    }
    cv.notify_all();
    // Ends the wait early when the request is cancelled. Passing through mu first means the notify
    // can't fall between the waiter's check and its sleep, where it would be lost.
    auto wake = r.context().OnDone([this] {
      { std::lock_guard lock(mu); }
      cv.notify_all();
    });
    json calls = json::array();
    {
      std::unique_lock lock(mu);
      // Running out of time is no error: the client then gets 200 with an empty "calls".
      cv.wait_for(lock, hold, [&] { return !offers.empty() || r.context().Done(); });
      // One poll takes the whole queue; another poll woken by the same notify finds it empty and
      // goes on waiting.
      for (json& o : offers) calls.push_back(std::move(o));
      offers.clear();
      polls[index]["ended"] = true;
    }
    cv.notify_all();
    deskAnswer(w, 200, json{{"calls", calls}});
  }

  void answerReply(ResponseWriter& w, Request& r) {
    size_t index;
    {
      std::lock_guard lock(mu);
      index = replies.size();
      replies.push_back({{"id", r.path().substr(kReplyPrefix.size())},
                         {"authorization", r.header().Get("Authorization")},
                         {"upstream_status", r.header().Get("X-Upstream-Status")},
                         {"content_type", r.header().Get("Content-Type")},
                         {"body", ""},
                         {"pieces", json::array()},
                         {"bytes", 0},
                         {"ended", false}});
      // Keeps the peak of replies in progress: two overlapping ones leave maxOpen at 2 after both
      // have ended.
      maxOpen = std::max(maxOpen, ++open);
    }
    cv.notify_all();
    std::vector<char> buf(64 << 10);
    for (;;) {
      // Reads without the lock, so a slow body holds up no other request. A failed read ends the
      // record just as a normal end does.
      auto n = r.Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      {
        std::lock_guard lock(mu);
        // Looked up by index each time, since a reply arriving meanwhile may grow the array and
        // move its elements.
        json& rec = replies[index];
        rec["bytes"] = rec["bytes"].get<int64_t>() + int64_t(*n);
        std::string& body = rec["body"].get_ref<std::string&>();
        if (body.size() < kKeptBody) {
          // With 1048000 bytes kept, a read of 2000 adds only 576 to the body, while "bytes" grows
          // by 2000.
          std::string piece(buf.data(), std::min(*n, kKeptBody - body.size()));
          body += piece;
          rec["pieces"].push_back(std::move(piece));
        }
      }
      cv.notify_all();
    }
    {
      std::lock_guard lock(mu);
      replies[index]["ended"] = true;
      --open;
    }
    cv.notify_all();
    w.WriteHeader(204);
  }
};

providerDesk::providerDesk() : s_(std::make_shared<State>()) {}

bool providerDesk::Owns(std::string_view path) {
  return path == "/v1/apishare/poll" || (path.starts_with(kReplyPrefix) && path.size() > kReplyPrefix.size());
}

// Any POST path other than the poll is taken as a reply, so callers check Owns first; substr would
// throw on a path shorter than the prefix.
void providerDesk::Serve(ResponseWriter& w, Request& r) {
  if (r.method() != "POST") return deskAnswer(w, 405, json{{"error", {{"message", "method not allowed"}}}});
  if (r.path() == "/v1/apishare/poll") return s_->poll(w, r);
  s_->answerReply(w, r);
}

void providerDesk::Install(base::http::Mux& mux) {
  // The handlers hold their own share of the state, so it outlives the desk if the mux does.
  auto s = s_;
  mux.Handle("POST /standin/apishare/offer", [s](ResponseWriter& w, Request& r) {
    json doc = base::json::ParseLoose(r.ReadBody(16 << 20).value_or(""));
    if (!doc.is_object() && !doc.is_array()) return deskAnswer(w, 400, json{{"error", {{"message", "bad offer"}}}});
    {
      std::lock_guard lock(s->mu);
      if (doc.is_object()) {
        s->offers.push_back(std::move(doc));
      } else {
        for (json& o : doc) s->offers.push_back(std::move(o));
      }
    }
    s->cv.notify_all();
    deskAnswer(w, 200, json{{"ok", true}});
  });
  mux.Handle("POST /standin/apishare/hold", [s](ResponseWriter& w, Request& r) {
    json doc = base::json::ParseLoose(r.ReadBody(1 << 10).value_or(""));
    // An absent "ms" reads as null here and is refused like any other non-integer.
    if (!doc.is_object() || !doc["ms"].is_number_integer()) {
      return deskAnswer(w, 400, json{{"error", {{"message", "bad hold"}}}});
    }
    {
      std::lock_guard lock(s->mu);
      // Affects polls that begin waiting from now on; one already waiting keeps its deadline.
      s->hold = std::chrono::milliseconds(doc["ms"].get<int64_t>());
    }
    deskAnswer(w, 200, json{{"ok", true}});
  });
  mux.Handle("GET /standin/apishare/replies", [s](ResponseWriter& w, Request& r) {
    const int64_t polls = numberParam(r, "polls"), endedPolls = numberParam(r, "ended_polls"),
                  started = numberParam(r, "started"), replies = numberParam(r, "replies"),
                  maxOpen = numberParam(r, "max_open");
    const std::string text = r.query().Get("text");
    std::unique_lock lock(s->mu);
    // All conditions must hold together. After kLongestWait the records are returned as they
    // stand, still with 200, so the test has to check them itself.
    s->cv.wait_for(lock, kLongestWait, [&] {
      return int64_t(s->polls.size()) >= polls && s->endedPolls() >= endedPolls &&
             int64_t(s->replies.size()) >= started && s->endedReplies() >= replies && s->maxOpen >= maxOpen &&
             (text.empty() || s->anyReplyHas(text));
    });
    // Copied under the lock so that the slower dump and write can run after it is released.
    json answer{{"polls", s->polls}, {"replies", s->replies}, {"max_open", s->maxOpen}};
    lock.unlock();
    deskAnswer(w, 200, answer);
  });
}

}  // namespace standin::gateway
