// For the pki tests: a small controller on 127.0.0.1 over real TLS that speaks the
// enrolment, renewal and revocation-list routes as components meet them, with one-time
// tokens, known identities, revocation and a long-polled list.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/crypto/ed25519.h"
#include "base/fs.h"
#include "base/http/mux.h"
#include "base/http/server.h"
#include "base/json.h"
#include "base/strconv.h"
#include "pki/ca.h"
#include "pki/enroll.h"
#include "pki/identity.h"
#include "pki/peer.h"

namespace pki::testing {

namespace http = base::http;

// Handlers run on the server's side and note what they were asked in the public records, where a
// test can read it afterwards. Enrolment turns a token, or an identity already known, into a
// certificate; renewal issues again for the key in the client certificate; the list route answers
// at once or waits on `cv_` until the count moves. AddToken, SetRevoked and AwaitHeld take `mu`
// themselves, so a caller must not hold it.
class TestController {
 public:
  // An empty `bindID` lets any identity use the token. An empty `usedBy` means unused; enroll
  // writes the identity's ID there, and from then on even that identity is refused.
  struct Token {
    std::string role;
    std::string bindID;
    std::string usedBy;
  };

  // The order matters: the CA must exist to issue the controller's own certificate, that identity
  // supplies the TLS settings, and the routes are in place before the server listens. The clock is
  // kept by reference and must outlive the controller.
  explicit TestController(const base::Clock& clock) : clock_(clock) {
    ca = *LoadOrCreateCA(dir_.path(), clock);
    caPEM = ca->PEM;
    std::string key = base::crypto::Ed25519GenerateKey();
    auto pem = ca->Issue(base::crypto::Ed25519PublicOf(key), "controller", base::kHour * 24 * 365);
    identity = *NewIdentity(key, *pem, caPEM, clock);
    mux_.Handle("POST /v1/enroll", [this](http::ResponseWriter& w, http::Request& r) { enroll(w, r); });
    mux_.Handle("POST /v1/renew", [this](http::ResponseWriter& w, http::Request& r) { renew(w, r); });
    mux_.Handle("GET /v1/revoked", [this](http::ResponseWriter& w, http::Request& r) { revokedList(w, r); });
    http::ServerOptions opts;
    // A client certificate is asked for but not demanded, since a component that enrols has none
    // yet. The renewal route turns away callers without one.
    opts.tls = identity->ServerConfig(http::ClientAuth::Request);
    srv_ = std::make_unique<http::Server>(mux_, opts);
    // Port 0 lets the system pick a free port, which url() reads back, so several controllers can
    // run side by side.
    if (!srv_->Listen("127.0.0.1:0")) abort();
  }
  ~TestController() { Stop(); }

  std::string url() const { return fmt::format("https://127.0.0.1:{}/", port_()); }
  void Stop() {
    if (srv_) (void)srv_->Shutdown(base::Duration());
  }

  // Settings and records, all under `mu`.
  std::mutex mu;
  std::shared_ptr<const CA> ca;
  std::string caPEM;
  std::shared_ptr<Identity> identity;
  // 30 days; a change applies to certificates issued from then on.
  base::Duration certTTL = base::kHour * 720;
  std::map<std::string, Token> tokens;       // token text -> token
  std::map<std::string, std::string> known;  // identity ID -> role
  std::vector<std::string> revoked;          // the list as answered
  int64_t version = 0;                       // its count
  int renewStatus = 200;                     // another status refuses renewals
  int listStatus = 200;                      // another status refuses the list
  std::vector<std::string> enrolTokens;      // the token of every enrolment request, in order
  int renewals = 0;
  std::vector<std::string> polls;  // the query of every list request, in order
  int waiting = 0;                 // list requests held by the long poll now

  void AddToken(std::string token, std::string role, std::string bindID = "") {
    std::lock_guard lock(mu);
    tokens[std::move(token)] = Token{std::move(role), std::move(bindID), ""};
  }
  // Replaces the list; the count goes up by one, which answers every held poll.
  void SetRevoked(std::vector<std::string> ids) {
    {
      std::lock_guard lock(mu);
      revoked = std::move(ids);
      version++;
    }
    // Notified after the lock is released, so a woken handler can take `mu` straight away.
    cv_.notify_all();
  }
  // Blocks until the `n`th list request has arrived and one is held by the long poll.
  void AwaitHeld(size_t n) {
    std::unique_lock lock(mu);
    // Both halves are needed: the count tells this poll from earlier ones, and `waiting` shows
    // that a request has reached the wait and not merely arrived.
    cv_.wait(lock, [&] { return polls.size() >= n && waiting >= 1; });
  }

 private:
  uint16_t port_() const { return srv_->port(); }

  static void answer(http::ResponseWriter& w, const nlohmann::ordered_json& v) {
    w.header().Set("Content-Type", "application/json");
    (void)w.Write(base::json::Canonical(v) + "\n");
  }

  void enroll(http::ResponseWriter& w, http::Request& r) {
    auto body = r.ReadBody(65536);
    EnrollRequest req;
    if (!body || !base::json::Decode(*body, req)) return http::WriteError(w, "bad request", 400);
    // Checked before the records are touched, so a request that fails here leaves no entry in
    // `enrolTokens`.
    if (auto ok = req.Check(clock_.Now(), base::kSecond * 120); !ok) {
      return http::WriteError(w, ok.error().message(), 401);
    }
    std::string id = ID(req.publicKey);
    {
      std::lock_guard lock(mu);
      // Noted before the refusals below, so rejected tokens are listed too, and a request without
      // a token adds an empty string.
      enrolTokens.push_back(req.token);
      if (std::count(revoked.begin(), revoked.end(), id)) return http::WriteError(w, "identity revoked", 403);
      if (!req.token.empty()) {
        auto it = tokens.find(req.token);
        if (it == tokens.end()) return http::WriteError(w, "invalid join token for this role", 401);
        Token& t = it->second;
        if (!t.usedBy.empty()) return http::WriteError(w, "join token already used", 401);
        if (t.role != req.role) return http::WriteError(w, "join token is for another role", 401);
        if (!t.bindID.empty() && t.bindID != id) {
          return http::WriteError(w, "join token is bound to another identity", 401);
        }
        // Set only after the role and binding checks, so a refusal on either leaves the token
        // usable by the right caller.
        t.usedBy = id;
      } else if (known.count(id) == 0 || known[id] != req.role) {
        // Without a token, a known identity may enrol again under the role it already has. The
        // count is tested first because known[id] would insert a missing ID.
        return http::WriteError(w, "a join token is required", 401);
      }
      known[id] = req.role;
    }
    auto pem = ca->Issue(req.publicKey, req.role, certTTL);
    if (!pem) return http::WriteError(w, pem.error().message(), 400);
    answer(w, EnrollResponse{*pem, caPEM}.ToJSON());
  }

  void renew(http::ResponseWriter& w, http::Request& r) {
    auto peer = PeerFromState(r.tls());
    if (!peer) return http::WriteError(w, "client certificate required", 401);
    // Key and role are both taken from the client certificate and the body is not read, so a
    // renewal can't change either.
    auto leaf = base::crypto::Certificate::Parse(r.tls()->peerCertificates.at(0));
    base::Duration ttl;
    {
      std::lock_guard lock(mu);
      // Counted before the status is looked at, so refused renewals are included.
      renewals++;
      if (renewStatus != 200) return http::WriteError(w, "renewal refused", renewStatus);
      // Copied under the lock so that the certificate can be issued without holding it.
      ttl = certTTL;
    }
    auto pem = ca->Issue(leaf->ed25519PublicKey(), peer->Role, ttl);
    if (!pem) return http::WriteError(w, pem.error().message(), 500);
    answer(w, EnrollResponse{*pem, caPEM}.ToJSON());
  }

  void revokedList(http::ResponseWriter& w, http::Request& r) {
    std::unique_lock lock(mu);
    polls.push_back(r.rawQuery());
    if (listStatus != 200) {
      lock.unlock();
      return http::WriteError(w, "unavailable", listStatus);
    }
    int64_t n = version;
    auto after = base::ParseInt(r.query().Get("after"));
    // A caller that has seen the current count waits. With version 3, after=3 is held, while
    // after=2 or a value that doesn't parse is answered at once.
    if (after && *after >= n) {
      // Ends the wait when the request's context is done. Taking and dropping `mu` before the
      // notify keeps the wake-up from falling between the waiter's test of its condition and its
      // sleep, where it would be lost.
      auto wake = r.context().OnDone([this] {
        { std::lock_guard l(mu); }
        cv_.notify_all();
      });
      // Wakes AwaitHeld, which waits on the same variable. `mu` stays held until wait_for releases
      // it, so SetRevoked can't slip in before this request is really waiting.
      waiting++;
      cv_.notify_all();
      // The condition filters out wake-ups meant for others. After 25 seconds without a change the
      // same list is sent again.
      cv_.wait_for(lock, std::chrono::seconds(25), [&] { return version > n || r.context().Done(); });
      waiting--;
      if (r.context().Done()) return;
    }
    // List and count are copied under one lock, so they belong together. `version` is read afresh
    // because it may have passed `n` during the wait.
    RevocationList list{revoked, version};
    lock.unlock();
    answer(w, list.ToJSON());
  }

  base::fs::TempDir dir_;
  const base::Clock& clock_;
  std::condition_variable cv_;
  http::Mux mux_;
  // Declared last and so destroyed first, while the mux, the condition variable and the records
  // its handlers use still exist.
  std::unique_ptr<http::Server> srv_;
};

}  // namespace pki::testing
