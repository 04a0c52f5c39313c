/*
 * Keeps posted receipts in memory and serves them back by position, with steering routes that make
 * calls fail, add disputes or wipe the lists. The handler's routes share one State behind a mutex.
 * A receipt post takes that lock twice: first to count itself and draw a told failure, then, after
 * any hold, to judge and store the body. A successful post goes to the raw list, and also becomes
 * a numbered record if it carries a receipt object. MutualTLS decides who may connect at all, and
 * the routes then check the caller's role.
 */
#include "testing/ledger/ledger.h"

#include <algorithm>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/crypto/x509.h"
#include "base/http/mux.h"
#include "base/json_loose.h"
#include "base/strconv.h"
#include "pki/identity.h"
#include "pki/peer.h"

namespace standin::ledger {

namespace {

// Both constants serve as mux patterns and as keys of State::fail, and /standin/fail compares its
// "route" with them, so the three uses must stay the same text.
constexpr const char* kReceiptRoute = "POST /v1/attestations";
constexpr const char* kRecordsRoute = "GET /v1/records";

struct failing {
  int status = 0;
  int count = 0;
};

struct record {
  std::string requestID, nodeID, time;
  int64_t in = 0, out = 0;
};

struct dispute {
  std::string requestID, nodeID;
};

}  // namespace

// Shared by the route lambdas, which may run on several threads. Everything they change here is
// read and written under mu.
struct Ledger::State {
  std::mutex mu;
  Options o;
  std::map<std::string, failing> fail;  // route -> what its next calls get
  // Raw bodies as posted, including JSON that holds no receipt, so this list can be longer than
  // records and its positions are not record cursors.
  std::vector<std::string> received;
  std::vector<record> records;
  std::vector<dispute> disputes;
  int64_t posts = 0;
  int inFlight = 0;
  int maxInFlight = 0;
  std::set<std::string> remotes;
  // Filled only under refuseRepeats; without it a request ID may be recorded many times.
  std::set<std::string> requestIDs;
  int64_t repeats = 0;

  // The status a call of `route` is told to get, used up by this call; 0 when none.
  int takeFailure(const std::string& route) {
    // The caller must hold mu, since the count is read and lowered in separate steps. With {503,
    // 2} two calls get 503 and the third gets 0, meaning it proceeds normally.
    auto it = fail.find(route);
    if (it == fail.end() || it->second.count <= 0) return 0;
    --it->second.count;
    return it->second.status;
  }
};

namespace {

// Points into j, so the result is usable only while j lives. The contains check comes first
// because indexing a const object with an absent key is undefined in nlohmann::json.
const nlohmann::json* receiptOf(const nlohmann::json& j) {
  if (!j.is_object() || !j.contains("receipt") || !j["receipt"].is_object()) return nullptr;
  return &j["receipt"];
}

// The receipt's request ID of a posted attestation; empty for another body.
std::string requestIDOf(const nlohmann::json& j) {
  const nlohmann::json* rec = receiptOf(j);
  if (rec == nullptr || !rec->contains("request_id") || !(*rec)["request_id"].is_string()) return "";
  return (*rec)["request_id"].get<std::string>();
}

template <typename T>
T fieldOf(const nlohmann::json& j, const char* key, T fallback) {
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  if constexpr (std::is_same_v<T, std::string>) {
    return it->is_string() ? it->template get<std::string>() : fallback;
  } else {
    return it->is_number_integer() ? it->template get<T>() : fallback;
  }
}

// With TLS every caller has a certificate; a plain stand-in takes any caller.
bool callerIs(base::http::Request& r, const char* role) {
  auto peer = pki::PeerFromState(r.tls());
  return !peer || peer->Role == role;
}

// The cursor value of `key`; 0 when absent or not a number.
int64_t cursor(base::http::Request& r, const char* key) {
  // Negative values also become 0, so from=-3 reads from the start and limit=-1 ends up as the
  // default limit.
  auto v = base::ParseInt(r.query().Get(key));
  return v && *v > 0 ? *v : 0;
}

}  // namespace

// Seeds a failure for receipt posts alone; record reads fail only once /standin/fail says so. A
// failCount of 0 leaves an entry that takeFailure ignores.
Ledger::Ledger(Options o) : s_(std::make_shared<State>()) {
  s_->o = o;
  s_->fail[kReceiptRoute] = {o.failStatus, o.failCount};
}

base::http::Handler Ledger::handler() {
  // The lambdas copy this shared pointer, so the state lives as long as the handler, even if the
  // Ledger is gone.
  auto s = s_;
  base::http::Mux mux;
  mux.Handle(kReceiptRoute, [s](base::http::ResponseWriter& w, base::http::Request& r) {
    // Refused callers return before the counters, so they do not show up in posts, connections or
    // max_in_flight.
    if (!callerIs(r, "node")) return base::http::WriteError(w, "only nodes post receipts", 403);
    auto body = r.ReadBody(1 << 20);
    base::Duration hold;
    int status = 200;
    {
      std::lock_guard lock(s->mu);
      ++s->posts;
      s->remotes.insert(r.remoteAddr());
      // Raises inFlight and the peak in one step under the lock: a second post arriving while the
      // first is held makes both 2.
      s->maxInFlight = std::max(s->maxInFlight, ++s->inFlight);
      hold = s->o.hold;
      // The failure is drawn on arrival, before the hold, so overlapping posts use up the count in
      // the order they take this lock.
      if (int f = s->takeFailure(kReceiptRoute); f != 0) status = f;
    }
    // Sleeps without the lock; holding it would make posts run one after another and max_in_flight
    // could not pass 1.
    if (hold > base::Duration()) std::this_thread::sleep_for(hold.chrono());
    {
      std::lock_guard lock(s->mu);
      --s->inFlight;
      // An unreadable body is given the same discarded value as bad JSON, so both end in 400. That
      // replaces a told status, though the told failure is already used up.
      nlohmann::json j = body ? base::json::ParseLoose(*body) : nlohmann::json(nlohmann::json::value_t::discarded);
      if (j.is_discarded()) status = 400;
      // Posts that already failed skip this, so a receipt answered 503 does not register its ID
      // and its retry is accepted. Check and storage share one lock, so of two simultaneous posts
      // with the same ID just one is recorded. A body without an ID is not checked.
      if (status < 300 && s->o.refuseRepeats) {
        const std::string id = requestIDOf(j);
        if (!id.empty() && !s->requestIDs.insert(id).second) {
          ++s->repeats;
          status = 409;
        }
      }
      if (status < 300) {
        // Dereferencing body is valid here because a failed read has already set the status to
        // 400.
        s->received.push_back(*body);
        if (const nlohmann::json* rec = receiptOf(j)) {
          s->records.push_back({.requestID = fieldOf<std::string>(*rec, "request_id", ""),
                                .nodeID = fieldOf<std::string>(*rec, "node_id", ""),
                                .time = fieldOf<std::string>(*rec, "time", ""),
                                .in = fieldOf<int64_t>(*rec, "input_tokens", 0),
                                .out = fieldOf<int64_t>(*rec, "output_tokens", 0)});
        }
      }
    }
    if (status < 300) {
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(status);
      (void)w.Write("{\"ok\":true}\n");
      return;
    }
    base::http::WriteError(w, "stand-in ledger answers " + std::to_string(status), status);
  });
  mux.Handle(kRecordsRoute, [s](base::http::ResponseWriter& w, base::http::Request& r) {
    if (!callerIs(r, "controller")) return base::http::WriteError(w, "only the controller reads records", 403);
    const int64_t from = cursor(r, "from"), dfrom = cursor(r, "dfrom");
    int64_t limit = cursor(r, "limit");
    // An absent, zero or unusable limit gives 2000 entries per list.
    if (limit == 0) limit = 2000;
    nlohmann::ordered_json out;
    {
      std::lock_guard lock(s->mu);
      if (int f = s->takeFailure(kRecordsRoute); f != 0) {
        return base::http::WriteError(w, "stand-in ledger answers " + std::to_string(f), f);
      }
      nlohmann::ordered_json records = nlohmann::ordered_json::array();
      // Advances once per listed record, so it is the cursor for the next read: from=1 and limit=1
      // over three records gives next 2. With from at or past the end it stays at from.
      int64_t next = from;
      for (int64_t i = from; i < int64_t(s->records.size()) && i < from + limit; ++i, ++next) {
        const record& rec = s->records[size_t(i)];
        records.push_back({{"index", i},
                           {"request_id", rec.requestID},
                           {"node_id", rec.nodeID},
                           {"input_tokens", rec.in},
                           {"output_tokens", rec.out},
                           {"time", rec.time}});
      }
      nlohmann::ordered_json disputes = nlohmann::ordered_json::array();
      // Disputes page on their own cursor, and the limit applies to each list separately, so one
      // answer can hold up to twice the limit.
      int64_t dnext = dfrom;
      for (int64_t i = dfrom; i < int64_t(s->disputes.size()) && i < dfrom + limit; ++i, ++dnext) {
        const dispute& d = s->disputes[size_t(i)];
        disputes.push_back({{"index", i}, {"request_id", d.requestID}, {"node_id", d.nodeID}});
      }
      // The sizes are totals, not page lengths. After a reset they can be smaller than the
      // reader's cursor, which reveals the reset.
      out = {{"records", records},   {"next", next},       {"size", s->records.size()},
             {"disputes", disputes}, {"dnext", dnext},     {"dsize", s->disputes.size()}};
    }
    w.header().Set("Content-Type", "application/json");
    (void)w.Write(out.dump() + "\n");
  });
  mux.Handle("POST /standin/fail", [s](base::http::ResponseWriter& w, base::http::Request& r) {
    auto body = r.ReadBody(1 << 16);
    auto j = base::json::ParseLoose(body ? *body : std::string());
    if (!j.is_object() || !j.value("status", 0) || j.value("count", -1) < 0) {
      return base::http::WriteError(w, "want {\"status\":S,\"count\":N}", 400);
    }
    const std::string route = j.value("route", std::string(kReceiptRoute));
    if (route != kReceiptRoute && route != kRecordsRoute) {
      return base::http::WriteError(w, "route is \"POST /v1/attestations\" or \"GET /v1/records\"", 400);
    }
    std::lock_guard lock(s->mu);
    // Replaces what was left for this route instead of adding to it, so a count of 0 cancels
    // pending failures.
    s->fail[route] = {j["status"].get<int>(), j["count"].get<int>()};
    w.WriteHeader(204);
  });
  mux.Handle("POST /standin/dispute", [s](base::http::ResponseWriter& w, base::http::Request& r) {
    auto body = r.ReadBody(1 << 16);
    auto j = base::json::ParseLoose(body ? *body : std::string());
    if (!j.is_object() || fieldOf<std::string>(j, "request_id", "").empty()) {
      return base::http::WriteError(w, "want {\"request_id\":R,\"node_id\":N}", 400);
    }
    std::lock_guard lock(s->mu);
    // The request ID is not matched against the records, so a dispute may name a receipt that was
    // not posted. A missing node_id is stored as an empty string.
    s->disputes.push_back({fieldOf<std::string>(j, "request_id", ""), fieldOf<std::string>(j, "node_id", "")});
    w.WriteHeader(204);
  });
  mux.Handle("POST /standin/reset", [s](base::http::ResponseWriter& w, base::http::Request&) {
    std::lock_guard lock(s->mu);
    s->received.clear();
    s->records.clear();
    s->disputes.clear();
    // Without this, receipts posted again after a reset would be refused as repeats. Pending
    // failures, posts, repeats, connections and the in-flight peak are kept.
    s->requestIDs.clear();
    w.WriteHeader(204);
  });
  mux.Handle("GET /standin/received", [s](base::http::ResponseWriter& w, base::http::Request&) {
    nlohmann::ordered_json out;
    {
      std::lock_guard lock(s->mu);
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const auto& b : s->received) list.push_back(base::json::ParseLooseOrdered(b));
      out = {{"received", list},
             {"posts", s->posts},
             {"max_in_flight", s->maxInFlight},
             {"connections", s->remotes.size()},
             {"repeats", s->repeats}};
    }
    w.header().Set("Content-Type", "application/json");
    (void)w.Write(out.dump() + "\n");
  });
  return mux;
}

base::Result<base::http::TLSServerConfig> MutualTLS(std::string_view certPEM, std::string_view key,
                                                    std::string_view caPEM) {
  // The key goes first here, while MutualTLS itself takes the certificate first.
  auto id = pki::NewIdentity(key, certPEM, caPEM);
  if (!id) return id.error().wrap("ledger certificate");
  if ((*id)->Self.Role != "ledger") return base::Errorf("ledger certificate is for role {}, want ledger", (*id)->Self.Role);
  base::http::TLSServerConfig tls = (*id)->ServerConfig(base::http::ClientAuth::Require);
  // The identity checks the chain, the one tamsel name and revocation; nodes post
  // receipts and the controller reads them back, nobody else calls.
  tls.verifyPeer = [id = *id, check = std::move(tls.verifyPeer)](const std::vector<std::string>& chain) -> base::Result<void> {
    BASE_RETURN_IF_ERROR(check(chain));
    auto leaf = base::crypto::Certificate::Parse(chain.front());
    if (!leaf) return leaf.error();
    auto peer = pki::PeerOf(*leaf);
    if (!peer) return peer.error();
    if (peer->Role != "node" && peer->Role != "controller") {
      return base::Errorf("ledger: caller is a {}, want node or controller", peer->Role);
    }
    return base::Ok();
  };
  return tls;
}

}  // namespace standin::ledger
