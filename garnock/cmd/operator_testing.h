// For the operator commands' tests: a small mutual-TLS controller stand-in on 127.0.0.1
// with its own CA, an enrolment route that admits the operator with the token "TOKEN" (or
// as a key it already knows), answers set per request target, and routes under /v1/ that
// answer with the statuses the operator client has to tell apart.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/crypto/ed25519.h"
#include "base/fs.h"
#include "base/http/handler.h"
#include "base/http/mux.h"
#include "base/http/request.h"
#include "base/http/server.h"
#include "base/json.h"
#include "garnock/cmd/operator_client.h"
#include "pki/ca.h"
#include "pki/enroll.h"
#include "pki/identity.h"

namespace garnock::optest {

namespace http = base::http;

struct seen {
  std::string method, target, contentType, body;
};

// `role` is the role of the stand-in's own certificate; a real controller's is "controller".
class standIn {
 public:
  explicit standIn(const std::string& role = "controller") {
    ca_ = *pki::LoadOrCreateCA(dir.Path("ca"));
    const std::string key = base::crypto::Ed25519GenerateKey();
    identity_ = *pki::NewIdentity(key, *ca_->Issue(base::crypto::Ed25519PublicOf(key), role, base::kHour), ca_->PEM);
    if (!base::fs::WriteAtomic(dir.Path("ca.pem"), ca_->PEM)) abort();
    mux_.Handle("POST /v1/enroll", [this](http::ResponseWriter& w, http::Request& r) { enroll(w, r); });
    mux_.Handle("/v1/{what...}", [this](http::ResponseWriter& w, http::Request& r) { route(w, r); });
    http::ServerOptions opts;
    opts.tls = identity_->ServerConfig(http::ClientAuth::Request);
    srv_ = std::make_unique<http::Server>(mux_, opts);
    if (!srv_->Listen("127.0.0.1:0")) abort();
  }
  ~standIn() { (void)srv_->Shutdown(base::Duration()); }

  std::string url() const { return fmt::format("https://127.0.0.1:{}", srv_->port()); }
  operatorSettings settings(std::string joinToken = "TOKEN") const {
    return {.controller = url(), .ca = dir.Path("ca.pem"), .key = dir.Path("op.key"), .joinToken = joinToken};
  }
  std::vector<seen> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The answer to requests for `target` (path and query as sent).
  void answer(std::string target, int status, std::string body) {
    std::lock_guard lock(mu_);
    canned_[std::move(target)] = {status, std::move(body)};
  }
  // The arguments that point an operator command at the stand-in.
  std::vector<std::string> flags() const {
    return {"-controller", url(), "-ca", dir.Path("ca.pem"), "-key", dir.Path("op.key"), "-join-token", "TOKEN"};
  }
  int enrolments() {
    std::lock_guard lock(mu_);
    return enrolments_;
  }

  base::fs::TempDir dir;

 private:
  void enroll(http::ResponseWriter& w, http::Request& r) {
    auto body = r.ReadBody(65536);
    pki::EnrollRequest req;
    if (!body || !base::json::Decode(*body, req)) return http::WriteError(w, "bad request", 400);
    const std::string id = pki::ID(req.publicKey);
    {
      std::lock_guard lock(mu_);
      ++enrolments_;
      if (req.token == "TOKEN") {
        known_[id] = req.role;
      } else if (known_.count(id) == 0) {
        return http::WriteError(w, "a join token is required", 401);
      }
    }
    auto pem = ca_->Issue(req.publicKey, req.role, base::kHour);
    if (!pem) return http::WriteError(w, pem.error().message(), 500);
    w.header().Set("Content-Type", "application/json");
    (void)w.Write(base::json::Canonical(pki::EnrollResponse{*pem, ca_->PEM}.ToJSON()));
  }

  // Unless an answer was set, the path after /v1/ names the answer: "created", "empty", "forbidden", "long", "big".
  void route(http::ResponseWriter& w, http::Request& r) {
    auto body = r.ReadBody(1 << 20);
    {
      std::lock_guard lock(mu_);
      calls_.push_back({r.method(), r.target(), r.header().Get("Content-Type"), body ? *body : ""});
    }
    std::pair<int, std::string> canned;
    {
      std::lock_guard lock(mu_);
      auto it = canned_.find(r.target());
      if (it != canned_.end()) canned = it->second;
    }
    const std::string what = r.PathValue("what");
    if (canned.first != 0) {
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(canned.first);
      (void)w.Write(canned.second);
    } else if (what == "created") {
      w.WriteHeader(201);
      (void)w.Write(R"({"id":"x1"})");
    } else if (what == "empty") {
      w.WriteHeader(204);
    } else if (what == "forbidden") {
      http::WriteError(w, "  role node may not call this  ", 403);
    } else if (what == "long") {
      http::WriteError(w, std::string(2000, 'x'), 400);
    } else if (what == "big") {
      (void)w.Write(std::string(5000, 'b'));
    } else {
      (void)w.Write(R"({"ok":true})");
    }
  }

  std::shared_ptr<const pki::CA> ca_;
  std::shared_ptr<pki::Identity> identity_;
  http::Mux mux_;
  std::unique_ptr<http::Server> srv_;
  std::mutex mu_;
  std::vector<seen> calls_;
  std::map<std::string, std::string> known_;
  std::map<std::string, std::pair<int, std::string>> canned_;
  int enrolments_ = 0;
};

}  // namespace garnock::optest
