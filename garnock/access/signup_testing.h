// For the tests of sign-up, claims and e-mail codes: a controller with a state file, a
// moved clock and a CA, called in-process as a gateway or an operator presenting its
// certificate, with the saves broken and mended on demand.
//
//   signupRig rig;
//   const std::string code = rig.invite(R"({"credits":5,"uses":1,"ttl":3600000000000,"rpm":60})");
//   auto a = rig.gw("POST", "/v1/signup", R"({"invite_code":")" + code + R"(","account":"alice"})");
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/handler.h"
#include "base/json_loose.h"
#include "base/log_capture.h"
#include "garnock/controller/controller.h"
#include "garnock/test_support/controller_testing.h"

namespace garnock::testing {

struct answer {
  int status = 0;
  std::string body;
  nlohmann::json json() const { return base::json::ParseLoose(body); }
};

class signupRig {
 public:
  signupRig() : tls(false) {
    c = tls.c.get();
    c->StatePath = tls.dir.Path("s.json");
    c->Now = [this] { return now; };
    gateway = tls.member("gateway");
    op = tls.member("operator");
    handler = c->Handler();
  }

  answer call(const std::string& method, const std::string& target, const std::string& body, const component& as) {
    auto req = inProcess(method, target, &as, body);
    base::http::ResponseRecorder w(req.get());
    handler(w, *req);
    return {w.status(), w.body()};
  }
  answer gw(const std::string& method, const std::string& target, const std::string& body = "") {
    return call(method, target, body, gateway);
  }
  answer oper(const std::string& method, const std::string& target, const std::string& body = "") {
    return call(method, target, body, op);
  }

  // Issues an invite and gives its code.
  std::string invite(const std::string& body) {
    answer a = oper("POST", "/v1/invites", body);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.status == 200 ? a.json()["code"].get<std::string>() : "";
  }
  // An account with `gift` and one own key of `rpm`; the key's ID.
  std::string account(const std::string& tenant, double gift, int64_t rpm) {
    std::lock_guard lock(c->mu);
    c->accountLocked(tenant).Gift = gift;
    return c->newAPIKeyLocked(tenant, "public", rpm, "").second.ID;
  }

  // Every later save fails: the state's folder is gone (a read-only folder would not stop
  // root).
  void breakSaves() {
    folder = tls.dir.Path("state");
    ASSERT_TRUE(base::fs::MkdirAll(folder));
    c->StatePath = folder + "/s.json";
    ASSERT_TRUE(base::fs::RemoveAll(folder));
  }
  void mendSaves() { ASSERT_TRUE(base::fs::MkdirAll(folder)); }
  // What memory holds: the state document a save would write now, and every account's
  // log; taken without touching the state file.
  std::string memory() {
    std::lock_guard lock(c->mu);
    const std::string keep = c->StatePath;
    c->StatePath = tls.dir.Path("memory.json");
    EXPECT_TRUE(c->saveLocked());
    c->StatePath = keep;
    auto doc = base::fs::ReadFile(tls.dir.Path("memory.json"));
    std::string out = doc ? *doc : "";
    for (const auto& [tenant, a] : c->accounts) out += "\n" + tenant + " " + a->ToJSON().dump();
    return out;
  }
  // The state file and the account journal as they are on disk.
  std::string files() {
    std::string out;
    for (const char* suffix : {"", ".accounts.jsonl"}) {
      if (auto b = base::fs::ReadFile(c->StatePath + suffix)) out += *b;
    }
    return out;
  }

  base::log::CapturedDefaultLog log;
  tlsRig tls;
  Controller* c = nullptr;
  component gateway, op;
  base::http::Handler handler;
  base::Time now = base::Time::Unix(1765000000);
  std::string folder;
};

}  // namespace garnock::testing
