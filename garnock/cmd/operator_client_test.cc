// The operator client against a small mutual-TLS controller stand-in: its own CA, an
// enrolment route that admits the operator with one token (or as a key it knows), and
// routes that answer with the statuses the client has to tell apart.
#include "garnock/cmd/operator_client.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto/ed25519.h"
#include "base/fs.h"
#include "base/http/handler.h"
#include "base/http/mux.h"
#include "base/http/request.h"
#include "base/http/server.h"
#include "base/json.h"
#include "pki/ca.h"
#include "pki/enroll.h"
#include "pki/identity.h"

namespace garnock {
namespace {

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
    mux_.Handle("/v1/{what}", [this](http::ResponseWriter& w, http::Request& r) { route(w, r); });
    srv_ = std::make_unique<http::Server>(mux_, http::ServerOptions{.tls = identity_->ServerConfig(http::ClientAuth::Request)});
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

  // The last segment names the answer: "created", "empty", "forbidden", "long", "big".
  void route(http::ResponseWriter& w, http::Request& r) {
    auto body = r.ReadBody(1 << 20);
    {
      std::lock_guard lock(mu_);
      calls_.push_back({r.method(), r.target(), r.header().Get("Content-Type"), body ? *body : ""});
    }
    const std::string what = r.PathValue("what");
    if (what == "created") {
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
  int enrolments_ = 0;
};

const nlohmann::ordered_json kBody = {{"b", 1}, {"a", "<x>"}};

TEST(OperatorClient, StatusesAndAnswers) {
  standIn ctl;
  const operatorSettings s = ctl.settings();
  nlohmann::ordered_json out;
  std::string raw;
  struct tc {
    const char* name;
    base::Result<void> got;
    std::string err;  // empty: success
  };
  const std::vector<tc> cases = {
      {"200 decoded", operatorGet(base::Background(), s, "/v1/plain", &out), ""},
      {"201 counts for a call", operatorDo(base::Background(), "PUT", s, "/v1/created", kBody, &out), ""},
      {"201 is no GET answer", operatorGet(base::Background(), s, "/v1/created", &out), "201 Created: {\"id\":\"x1\"}"},
      {"204 without a target", operatorCall(base::Background(), s, "/v1/empty", kBody), ""},
      {"204 with a target", operatorCall(base::Background(), s, "/v1/empty", kBody, &out), "*"},
      {"403 with its words", operatorGet(base::Background(), s, "/v1/forbidden", &out),
       "403 Forbidden: role node may not call this"},
      {"a refusal shows 512 bytes", operatorCall(base::Background(), s, "/v1/long", kBody),
       "400 Bad Request: " + std::string(512, 'x')},
      {"raw up to the limit", operatorGet(base::Background(), s, "/v1/big", &raw, 1000), ""},
  };
  for (const tc& c : cases) {
    if (c.err.empty()) {
      EXPECT_TRUE(c.got) << c.name << ": " << c.got.error().message();
    } else {
      ASSERT_FALSE(c.got) << c.name;
      if (c.err != "*") EXPECT_EQ(c.got.error().message(), c.err) << c.name;
    }
  }
  // The rest of a raw body stays unread; without a limit below it, all of it arrives.
  EXPECT_EQ(raw, std::string(1000, 'b'));
  ASSERT_TRUE(operatorGet(base::Background(), s, "/v1/big", &raw));
  EXPECT_EQ(raw, std::string(5000, 'b'));
  // A JSON answer beyond the limit fails rather than being cut into something else.
  EXPECT_FALSE(operatorGet(base::Background(), s, "/v1/created", &raw, 4));

  // A call sends canonical JSON with its type; a GET sends neither.
  const std::vector<seen> calls = ctl.calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0].method, "GET");
  EXPECT_EQ(calls[0].contentType, "");
  EXPECT_EQ(calls[0].body, "");
  EXPECT_EQ(calls[1].method, "PUT");
  EXPECT_EQ(calls[1].contentType, "application/json");
  EXPECT_EQ(calls[1].body, R"({"b":1,"a":"\u003cx\u003e"})");
  EXPECT_EQ(calls[3].method, "POST");
  // Every call enrols afresh: nothing is kept between calls.
  EXPECT_EQ(ctl.enrolments(), int(cases.size()) + 2);
}

TEST(OperatorClient, TrailingSlashesGiveTheSameURL) {
  standIn ctl;
  for (const std::string tail : {"", "/", "///"}) {
    operatorSettings s = ctl.settings();
    s.controller += tail;
    nlohmann::ordered_json out;
    ASSERT_TRUE(operatorGet(base::Background(), s, "/v1/plain", &out)) << tail;
  }
  for (const seen& c : ctl.calls()) EXPECT_EQ(c.target, "/v1/plain");
}

TEST(OperatorClient, RefusesBeforeItCalls) {
  standIn ctl;
  nlohmann::ordered_json out;

  // No CA file: nothing reaches the controller, and no key is made.
  operatorSettings s = ctl.settings();
  s.ca = ctl.dir.Path("missing.pem");
  EXPECT_FALSE(operatorGet(base::Background(), s, "/v1/plain", &out));
  EXPECT_FALSE(base::fs::Exists(s.key));
  EXPECT_EQ(ctl.enrolments(), 0);

  // A key the controller never saw, without a token: the enrolment's refusal.
  auto r = operatorGet(base::Background(), ctl.settings(""), "/v1/plain", &out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "enroll: 401 Unauthorized: a join token is required");
  EXPECT_TRUE(ctl.calls().empty());

  // Once enrolled, the same key needs no token.
  ASSERT_TRUE(operatorGet(base::Background(), ctl.settings(), "/v1/plain", &out));
  EXPECT_TRUE(operatorGet(base::Background(), ctl.settings(""), "/v1/plain", &out));
}

TEST(OperatorClient, RefusesAPeerThatIsNoController) {
  standIn node("node");
  nlohmann::ordered_json out;
  EXPECT_FALSE(operatorGet(base::Background(), node.settings(), "/v1/plain", &out));
  // Refused in the handshake: no request got through.
  EXPECT_EQ(node.enrolments(), 0);
  EXPECT_TRUE(node.calls().empty());
}

}  // namespace
}  // namespace garnock
