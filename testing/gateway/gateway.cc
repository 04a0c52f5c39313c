/*
 * Builds one HTTP handler that answers account, key and model requests with fixed or simply
 * derived data, and lets a test put a queued script in place of an answer. handler() registers the
 * routes on a mux and wraps it: control paths go straight through, polls and replies go to the
 * desk unless scripted, and other requests take a script, are recorded with their body, and are
 * then routed as a rebuilt request or answered from the script. The routes share one State behind
 * one mutex, and a release wakes the streams and answers that wait on its condition variable.
 */
#include "testing/gateway/gateway.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/http/mux.h"
#include "base/http/url.h"
#include "base/json_loose.h"
#include "testing/gateway/apishare.h"
#include "testing/gateway/embeddings.h"
#include "testing/gateway/hive.h"
#include "testing/gateway/keys.h"
#include "testing/gateway/media.h"
#include "testing/gateway/reply.h"
#include "testing/gateway/square.h"

namespace standin::gateway {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using nlohmann::json;

// One queued answer for a path. An empty or unknown `action` gives the plain answer built from the
// status, content type, fields and body; "stream" and the embeddings faults use only part of
// these. `count` is the number of uses left, and a negative one is never used up.
struct Script {
  std::string path;
  int status = 200;
  std::string body;
  std::string contentType;
  std::string action;
  int64_t delayMS = 0;
  int count = 1;
  std::map<std::string, std::string> header;  // more answer fields
  bool hold = false;                          // "stream" held as by X-Standin-Hold
};

// Eight bits mean that the first digest byte must be zero, which about one nonce in 256 meets, so
// a client needs few tries.
constexpr int kTrialBits = 8;

// Counts the zero bits before the first one bit: the bytes 00 1f give 8 + 3 = 11. The inner loop
// ends because it is entered only with a nonzero byte.
int leadingZeros(std::string_view digest) {
  int n = 0;
  for (unsigned char c : digest) {
    if (c == 0) {
      n += 8;
      continue;
    }
    while ((c & 0x80) == 0) {
      ++n;
      c <<= 1;
    }
    return n;
  }
  return n;
}

}  // namespace

// Handlers hold this through a shared pointer, so it outlives the Gateway object if they do. `mu`
// guards the fields that requests change; `caPEM` is set in the constructor, before there is a
// handler, and is read without the lock.
struct Gateway::State {
  std::string caPEM;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Script> scripts;
  json requests = json::array();
  // Only grows. A waiter notes the count first and then waits for a higher total, so releases are
  // not used up and one can free several waiters.
  int64_t released = 0;
  std::set<std::string> retired;               // keys a merge moved away
  std::map<std::string, std::string> tenants;  // keys handed out with their tenant
  std::set<std::string> challenges;            // trial challenges not yet answered
  int trials = 0;
  // The join route: the controller, its CA and the one-time tokens still to hand out.
  std::string controller;
  std::string controllerCA;
  std::deque<std::string> joinTokens;
  json models = json::array({{{"id", "stand-in-model"}}});  // what "/v1/models" lists
  providerDesk desk;
  mediaDesk media;
  hiveDesk hive;

  // Takes `mu` itself, so a caller must not hold it yet. A key without an entry gets a derived
  // name: "sk-a" belongs to "acct-sk-a".
  std::string tenantOf(const std::string& key) {
    std::lock_guard lock(mu);
    auto it = tenants.find(key);
    return it != tenants.end() ? it->second : "acct-" + key;
  }
  bool isRetired(const std::string& key) {
    std::lock_guard lock(mu);
    return retired.contains(key);
  }

  // Only looks, so deciding where a request goes uses up no script.
  bool scripted(const std::string& path) {
    std::lock_guard lock(mu);
    return std::any_of(scripts.begin(), scripts.end(), [&](const Script& s) { return s.path == path; });
  }

  // Takes the oldest script for the path, so several for one path serve in the order they were
  // posted. It is copied before the erase ends its life in the queue. With count 2 the first use
  // leaves 1 and the second reaches 0 and removes it; a count of 0 also serves once, since the
  // test follows the use.
  std::optional<Script> takeScript(const std::string& path) {
    std::lock_guard lock(mu);
    for (auto it = scripts.begin(); it != scripts.end(); ++it) {
      if (it->path != path) continue;
      Script s = *it;
      if (it->count >= 0 && --it->count <= 0) scripts.erase(it);
      return s;
    }
    return std::nullopt;
  }

  // Three events and "[DONE]", each flushed; held before each after the first when the
  // request asks for it.
  // A scripted stream's `events` (its body split at blank lines) replace the three pieces.
  void stream(ResponseWriter& w, Request& r, bool held = false, std::vector<std::string> events = {}) {
    const bool hold = held || r.header().Get("X-Standin-Hold") == "1";
    // Releases given before the stream began do not count for it. With `base` at 5, the second
    // event waits for a total of 6, the third for 7 and the fourth for 8; the first goes out at
    // once.
    int64_t base = 0;
    if (hold) {
      std::lock_guard lock(mu);
      base = released;
    }
    if (events.empty()) {
      for (int i = 0; i < 3; i++) events.push_back("data: " + json{{"piece", i}}.dump() + "\n\n");
      events.push_back("data: [DONE]\n\n");
    }
    w.header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    for (size_t i = 0; i < events.size(); i++) {
      // A wait that fails breaks the connection, so that the caller cannot take the shortened
      // stream for a finished one.
      if (hold && i > 0 && !waitReleased(base + int64_t(i), r.context())) return w.Abort();
      if (!w.Write(events[i]) || !w.Flush()) return;
    }
  }

  // Waits until `n` releases have been given in all, at most 30 s.
  bool waitReleased(int64_t n, const base::Context& ctx) {
    std::unique_lock lock(mu);
    // The wait also ends when the caller's context is done, so the count is tested once more: true
    // means that the release really came.
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return released >= n || ctx.Done(); }) && released >= n;
  }
};

Gateway::Gateway(std::string caPEM) : s_(std::make_shared<State>()) { s_->caPEM = std::move(caPEM); }

base::http::Handler Gateway::handler() {
  auto s = s_;
  base::http::Mux mux;
  mux.Handle("POST /standin/script", [s](ResponseWriter& w, Request& r) {
    // Room for an answer past the 1 MiB that some callers cut at.
    auto doc = base::json::ParseLoose(r.ReadBody(8 << 20).value_or(""));
    if (!doc.is_object()) return fail(w, 400, "bad script");
    Script sc;
    sc.path = doc.value("path", "");
    sc.status = doc.value("status", 200);
    sc.body = doc.value("body", "");
    sc.contentType = doc.value("content_type", "");
    sc.action = doc.value("action", "");
    sc.delayMS = doc.value("delay_ms", int64_t(0));
    sc.count = doc.value("count", 1);
    sc.hold = doc.value("hold", false);
    if (doc.contains("header") && doc["header"].is_object()) {
      for (const auto& [name, value] : doc["header"].items()) {
        if (value.is_string()) sc.header[name] = value.get<std::string>();
      }
    }
    // Held over both the removal and the push, so no request finds the path between its old and
    // new script. Scripts with a finite count stay queued and are used before the new one.
    std::lock_guard lock(s->mu);
    // A standing answer (count -1) holds until the next script for its path.
    std::erase_if(s->scripts, [&](const Script& old) { return old.count < 0 && old.path == sc.path; });
    s->scripts.push_back(std::move(sc));
    reply(w, 200, json{{"ok", true}});
  });
  mux.Handle("GET /standin/requests", [s](ResponseWriter& w, Request&) {
    std::lock_guard lock(s->mu);
    reply(w, 200, json{{"requests", s->requests}});
  });
  mux.Handle("POST /standin/release", [s](ResponseWriter& w, Request&) {
    {
      // Counting under the lock keeps a waiter from testing the old total and then falling asleep
      // past the notification.
      std::lock_guard lock(s->mu);
      ++s->released;
    }
    // Wakes all waiters, since they may wait for different totals and each must test its own.
    s->cv.notify_all();
    reply(w, 200, json{{"ok", true}});
  });

  mux.Handle("POST /standin/contribute", [s](ResponseWriter& w, Request& r) {
    auto doc = base::json::ParseLoose(r.ReadBody(1 << 20).value_or(""));
    if (!doc.is_object()) return fail(w, 400, "bad contribute setting");
    std::lock_guard lock(s->mu);
    // A field that is left out keeps its earlier value, while tokens are added behind those still
    // waiting. The answer gives the length of the whole queue.
    if (doc.contains("controller")) s->controller = doc.value("controller", "");
    if (doc.contains("ca_pem")) s->controllerCA = doc.value("ca_pem", "");
    for (const auto& t : doc.value("tokens", json::array())) s->joinTokens.push_back(t.get<std::string>());
    reply(w, 200, json{{"tokens", s->joinTokens.size()}});
  });
  mux.Handle("GET /ca.pem", [s](ResponseWriter& w, Request&) {
    w.header().Set("Content-Type", "application/x-pem-file");
    (void)w.Write(s->caPEM);
  });
  mux.Handle("POST /v1/signup", [](ResponseWriter& w, Request& r) {
    auto doc = base::json::ParseLoose(r.ReadBody(1 << 20).value_or(""));
    if (!doc.is_object() || doc.value("invite_code", "").empty()) return fail(w, 400, "invite code required");
    reply(w, 200, json{{"key", "sk-" + doc.value("account", "")}, {"recovery_code", "rc-signup"}});
  });
  mux.Handle("POST /v1/install", [](ResponseWriter& w, Request& r) {
    auto doc = base::json::ParseLoose(r.ReadBody(1 << 20).value_or(""));
    if (!doc.is_object() || doc.value("code", "") != "123456") return fail(w, 401, "wrong code");
    reply(w, 200, json{{"account", "acct-" + doc.value("email", "")}, {"api_key", "sk-install"}, {"recovery_code", "rc-install"}});
  });
  mux.Handle("POST /v1/recover", [](ResponseWriter& w, Request& r) {
    auto doc = base::json::ParseLoose(r.ReadBody(1 << 20).value_or(""));
    if (!doc.is_object() || doc.value("code", "").empty()) return fail(w, 401, "wrong recovery code");
    reply(w, 200, json{{"api_key", "sk-recovered"}, {"recovery_code", "rc-new"}, {"revoked_keys", {"k1", "k2"}}});
  });
  // The routes that need the account key.
  auto keyed = [](auto answer) {
    // Checks only that some key was sent; which key it is does not matter here. Routes that must
    // refuse a retired key ask isRetired themselves.
    return [answer](ResponseWriter& w, Request& r) {
      if (bearer(r).empty()) return fail(w, 401, "missing api key");
      answer(w, r);
    };
  };
  mux.Handle("POST /v1/contribute", keyed([s](ResponseWriter& w, Request& r) {
               if (s->isRetired(bearer(r))) return fail(w, 401, "invalid api key");
               // Looked up before the lock below, because tenantOf locks the same mutex, which
               // cannot be taken twice by one thread.
               const std::string account = s->tenantOf(bearer(r));
               std::lock_guard lock(s->mu);
               // Tested before a token is taken, so a join refused for want of a controller costs
               // none.
               if (s->controller.empty()) return fail(w, 503, "no controller");
               std::string token;
               if (!s->joinTokens.empty()) {
                 token = s->joinTokens.front();
                 s->joinTokens.pop_front();
               }
               reply(w, 200, json{{"account", account}, {"join_token", token}, {"controller", s->controller},
                                  {"ca_url", "/v1/contribute/ca.pem"}});
             }));
  mux.Handle("GET /v1/contribute/ca.pem", [s](ResponseWriter& w, Request&) {
    std::lock_guard lock(s->mu);
    if (s->controllerCA.empty()) return fail(w, 404, "no controller CA");
    w.header().Set("Content-Type", "application/x-pem-file");
    (void)w.Write(s->controllerCA);
  });
  mux.Handle("POST /v1/trial/claim", keyed([](ResponseWriter& w, Request&) {
               reply(w, 200, json{{"api_key", "sk-claimed"}, {"recovery_code", "rc-claim"}});
             }));
  mux.Handle("POST /v1/keys/recovery-code", keyed([](ResponseWriter& w, Request&) {
               reply(w, 200, json{{"recovery_code", "rc-fresh"}});
             }));
  mux.Handle("POST /v1/account/merge", keyed([s](ResponseWriter& w, Request& r) {
               auto doc = base::json::ParseLoose(r.ReadBody(1 << 20).value_or(""));
               if (!doc.is_object() || doc.value("from_key", "").empty()) return fail(w, 400, "from_key required");
               {
                 std::lock_guard lock(s->mu);
                 // The one lasting effect of a merge: this key now gets 401 from the account and
                 // contribute routes. The amounts in the answer are fixed.
                 s->retired.insert(doc.value("from_key", ""));
               }
               reply(w, 200, json{{"to", "acct-main"}, {"earned", 1.5}, {"purchased", 2}, {"nodes", 1},
                                  {"keys_disabled", 3}, {"gift_left_behind", 0.25}});
             }));
  mux.Handle("GET /v1/account", keyed([s](ResponseWriter& w, Request& r) {
               if (s->isRetired(bearer(r))) return fail(w, 401, "this key was merged away");
               reply(w, 200, json{{"tenant", s->tenantOf(bearer(r))}});
             }));
  mux.Handle("POST /v1/email/code", [](ResponseWriter& w, Request& r) {
    auto doc = base::json::ParseLoose(r.ReadBody(1 << 20).value_or(""));
    if (!doc.is_object() || doc.value("email", "").empty()) return fail(w, 400, "email required");
    reply(w, 200, json{{"sent", true}});
  });
  mux.Handle("POST /v1/key/rotate", [](ResponseWriter& w, Request& r) {
    auto doc = base::json::ParseLoose(r.ReadBody(1 << 20).value_or(""));
    if (!doc.is_object() || doc.value("code", "") != "123456") return fail(w, 401, "wrong code");
    if (doc.value("device", "").empty()) return fail(w, 400, "device required");
    reply(w, 200, json{{"account", "acct-" + doc.value("email", "")}, {"api_key", "sk-rotated"}});
  });
  mux.Handle("GET /v1/trial", [s](ResponseWriter& w, Request&) {
    std::string challenge = base::HexEncode(base::crypto::RandomBytes(16));
    {
      std::lock_guard lock(s->mu);
      // Remembered so that the POST accepts only challenges handed out here.
      s->challenges.insert(challenge);
    }
    reply(w, 200, json{{"challenge", challenge}, {"bits", kTrialBits}});
  });
  mux.Handle("POST /v1/trial", [s](ResponseWriter& w, Request& r) {
    auto doc = base::json::ParseLoose(r.ReadBody(1 << 20).value_or(""));
    if (!doc.is_object()) return fail(w, 400, "bad request");
    const std::string challenge = doc.value("challenge", "");
    const std::string nonce = doc.value("nonce", "");
    // Held from the lookup to the erase, so two requests with the same solution cannot both earn a
    // key. A wrong nonce leaves the challenge open for another try; a right one removes it, and a
    // repeat is then unknown.
    std::lock_guard lock(s->mu);
    if (!s->challenges.contains(challenge)) return fail(w, 400, "unknown challenge");
    if (leadingZeros(base::crypto::SHA256(challenge + ":" + nonce)) < kTrialBits) {
      return fail(w, 403, "the proof of work does not hold");
    }
    s->challenges.erase(challenge);
    const std::string n = std::to_string(++s->trials);
    const std::string key = "sk-tam-trial-" + n;
    // The name grows by one letter with each trial, which keeps tenants distinct: the third key,
    // "sk-tam-trial-3", belongs to "try-xxx".
    s->tenants[key] = "try-" + std::string(size_t(s->trials), 'x');
    reply(w, 200, json{{"api_key", key}});
  });
  mux.Handle("POST /v1/trial/merge", keyed([](ResponseWriter& w, Request& r) {
               auto doc = base::json::ParseLoose(r.ReadBody(1 << 20).value_or(""));
               if (!doc.is_object() || doc.value("from_key", "").empty()) return fail(w, 400, "from_key required");
               reply(w, 200, json{{"merged", true}});
             }));
  mux.Handle("GET /api/search", keyed([](ResponseWriter& w, Request& r) {
               const std::string q = r.query().Get("q");
               reply(w, 200, json{{"q", q}, {"results", json::array({{{"title", "result for " + q}}})}});
             }));
  mux.Handle("/v1/models", keyed([s](ResponseWriter& w, Request&) {
               std::lock_guard lock(s->mu);
               reply(w, 200, json{{"object", "list"}, {"data", s->models}});
             }));
  mux.Handle("POST /standin/models", [s](ResponseWriter& w, Request& r) {
    auto doc = base::json::ParseLoose(r.ReadBody(1 << 20).value_or(""));
    if (!doc.is_object() || !doc.contains("data") || !doc["data"].is_array()) return fail(w, 400, "want {\"data\": [...]}");
    std::lock_guard lock(s->mu);
    s->models = doc["data"];
    reply(w, 200, json{{"ok", true}});
  });
  mux.Handle("/v1/models/{rest...}", keyed([](ResponseWriter& w, Request& r) {
               reply(w, 200, json{{"id", r.PathValue("rest")}, {"object", "model"}});
             }));
  mux.Handle("POST /v1/chat/completions", keyed([s](ResponseWriter& w, Request& r) {
               auto doc = base::json::ParseLoose(r.ReadBody(8 << 20).value_or(""));
               // A body that is no JSON object gets the whole answer too, not an error.
               if (!doc.is_object() || !doc.value("stream", false)) {
                 return reply(w, 200, json{{"object", "chat.completion"},
                                           {"choices", {{{"message", {{"role", "assistant"}, {"content", "hello"}}}}}}});
               }
               s->stream(w, r);
             }));
  // Anthropic's messages form, as coding tools sent straight to the gateway speak it: one
  // fixed whole answer naming the model asked for.
  mux.Handle("POST /v1/messages", keyed([](ResponseWriter& w, Request& r) {
               auto doc = base::json::ParseLoose(r.ReadBody(8 << 20).value_or(""));
               if (!doc.is_object() || !doc.contains("model")) return fail(w, 400, "model required");
               if (doc.value("stream", false)) return fail(w, 400, "the stand-in answers whole messages only");
               reply(w, 200, json{{"id", "msg_standin"}, {"type", "message"}, {"role", "assistant"},
                                  {"model", doc["model"]}, {"content", json::array({{{"type", "text"}, {"text", "hello"}}})},
                                  {"stop_reason", "end_turn"}, {"stop_sequence", nullptr},
                                  {"usage", {{"input_tokens", 3}, {"output_tokens", 1}}}});
             }));
  // Passes no fault: a script that names one is answered in the wrapper below and does not reach
  // this route.
  mux.Handle("POST /v1/embeddings", keyed([](ResponseWriter& w, Request& r) {
               ServeEmbeddings(w, r.ReadBody(16 << 20).value_or(""), "");
             }));
  s->desk.Install(mux);
  s->media.Install(mux);
  s->hive.Install(mux);
  installKeys(mux);
  installSquare(mux);
  // The anonymous heartbeat and the error collector take what they are sent; the record
  // of requests is what tests read.
  mux.Handle("POST /api/client/heartbeat", [](ResponseWriter& w, Request&) { reply(w, 200, json{{"ok", true}}); });
  mux.Handle("POST /telemetry/error", [](ResponseWriter& w, Request&) { reply(w, 202, json{{"ok", true}}); });
  mux.Handle("/", [](ResponseWriter& w, Request&) { fail(w, 404, "not found"); });

  return [s, mux](ResponseWriter& w, Request& r) {
    // Comes first, so control requests are neither recorded nor open to scripts, and a test's own
    // calls do not mix with those it examines.
    if (r.path().starts_with("/standin/")) return mux.ServeHTTP(w, r);
    // Must come before the body is read, since the desk reads a reply as it arrives. Requests
    // served here do not enter `requests`; a scripted path goes on below, where it is recorded and
    // uses up its script.
    if (providerDesk::Owns(r.path()) && !s->scripted(r.path())) return s->desk.Serve(w, r);
    std::optional<Script> sc = s->takeScript(r.path());
    // The body is read here, so it is recorded and a reset comes after the whole request.
    std::string body = r.ReadBody(16 << 20).value_or("");
    int64_t releasedBefore = 0;
    {
      json header = json::object();
      // One spelling for each field name lets a test find a field however the client wrote it.
      for (const auto& [name, value] : r.header()) header[base::http::CanonicalHeaderKey(name)] = value;
      std::lock_guard lock(s->mu);
      // Counted with the record, so a release given once the request is seen is never missed.
      releasedBefore = s->released;
      s->requests.push_back(
          json{{"method", r.method()}, {"path", r.path()}, {"raw_path", r.rawPath()}, {"query", r.rawQuery()},
               {"header", header}, {"body", body}});
    }
    // The body of `r` has been read by now, so the routes get a new request that carries it again,
    // with the same fields.
    auto req = base::http::NewRequest(r.method(), r.target(), body);
    req->header() = r.header();
    if (!sc) return mux.ServeHTTP(w, *req);
    // The delay follows the recording, so a test can see the request while its answer is still
    // held back. It applies to whatever action comes below; when Wait returns true, no answer is
    // sent.
    if (sc->delayMS > 0 && r.context().Wait(base::kMillisecond * sc->delayMS)) return;
    if (sc->action == "reset") return w.Abort();
    if (IsEmbeddingsFault(sc->action)) return ServeEmbeddings(w, body, sc->action);
    if (sc->action == "stream") {
      std::vector<std::string> events;
      // Each event keeps its blank line: "a\n\nb" becomes "a\n\n" and "b", so a last piece without
      // one is still sent. An empty body gives no events, and stream() then sends its own pieces.
      for (size_t at = 0; at < sc->body.size();) {
        size_t end = sc->body.find("\n\n", at);
        end = end == std::string::npos ? sc->body.size() : end + 2;
        events.push_back(sc->body.substr(at, end - at));
        at = end;
      }
      // The script's status, content type and extra fields play no part here: stream() sets its
      // own.
      return s->stream(w, *req, sc->hold, std::move(events));
    }
    if (sc->action == "cut") {
      // The answer begins, then the connection breaks: a stream that ends without its end.
      if (!sc->contentType.empty()) w.header().Set("Content-Type", sc->contentType);
      w.WriteHeader(sc->status);
      (void)w.Write(sc->body);
      (void)w.Flush();
      return w.Abort();
    }
    // A held plain answer waits for one release: the test acts while the caller is waiting.
    if (sc->hold && !s->waitReleased(releasedBefore + 1, r.context())) return w.Abort();
    if (sc->action == "apply") {
      // The route runs for its effects on the shared state, and its answer stays in the recorder
      // and is dropped. This follows the hold above, so the effects of a held request come only
      // after the release.
      base::http::ResponseRecorder served(req.get());
      mux.ServeHTTP(served, *req);
    }
    if (!sc->contentType.empty()) w.header().Set("Content-Type", sc->contentType);
    for (const auto& [name, value] : sc->header) w.header().Set(name, value);
    w.WriteHeader(sc->status);
    (void)w.Write(sc->body);
  };
}

}  // namespace standin::gateway
