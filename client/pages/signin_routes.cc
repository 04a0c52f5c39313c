// Signing this computer in without an account (a trial) or with an e-mail code.
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/email.h"
#include "client/pages/routes.h"
#include "client/platform/install.h"
#include "client/platform/trial.h"

namespace client {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using nlohmann::json;
using nlohmann::ordered_json;

// Signs this computer in through four local endpoints: a trial, the request for an e-mailed code,
// and the install and rotation that spend such a code. Each handler checks the request, calls the
// platform under a deadline drawn from the request's own context, and answers with JSON or with
// the platform's error. Install and rotation share one body check and hand the key they receive to
// keepAccount before they report success. Each return after a deadline is made calls cancel first.
constexpr base::Duration kTrialLimit = base::kSecond * 90;
constexpr base::Duration kCodeCall = base::kSecond * 30;

std::string field(const json& body, const char* key) {
  // A body that is not an object, a missing member and a member of another type all come back as
  // "", so {"code": 123456} reads as no code at all.
  auto it = body.is_object() ? body.find(key) : body.end();
  return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

// The e-mail address and code of an install or rotation; false once it has answered.
bool emailAndCode(ResponseWriter& w, Request& r, std::string& email, std::string& code) {
  json body;
  if (!readJSON(w, r, body)) return false;
  email = base::NormalizeEmail(field(body, "email"));
  code = std::string(base::TrimSpace(field(body, "code")));
  if (email.empty() || code.empty()) {
    writeErr(w, 400, "an e-mail address and its code are needed");
    return false;
  }
  return true;
}

}  // namespace

void registerSignInRoutes(Server& s, base::http::Mux& mux) {
  mux.Handle("POST /api/trial", [&s](ResponseWriter& w, Request& r) {
    // Only a computer with no stored key may start a trial, and the check comes before any
    // platform call.
    if (!s.store.Key().empty()) return writeErr(w, 409, "这台电脑已经登录过了");
    auto [ctx, cancel] = base::WithTimeout(r.context(), kTrialLimit);
    auto account = startTrial(ctx, *s.platform, s.store);
    cancel();
    if (!account) return writePlatformErr(w, account.error());
    writeJSON(w, 200, ordered_json{{"account", *account}});
  });

  mux.Handle("POST /api/account/code", [&s](ResponseWriter& w, Request& r) {
    json body;
    if (!readJSON(w, r, body)) return;
    const std::string email = base::NormalizeEmail(field(body, "email"));
    if (email.empty()) return writeErr(w, 400, "an e-mail address is needed");
    auto [ctx, cancel] = base::WithTimeout(r.context(), kCodeCall);
    ordered_json req{{"email", email}, {"lang", "zh"}};
    auto sent = s.platform->Do(ctx, "POST", "/v1/email/code", "", &req, nullptr);
    cancel();
    if (!sent) return writePlatformErr(w, sent.error());
    writeJSON(w, 200, ordered_json{{"sent", true}});
  });

  mux.Handle("POST /api/account/install", [&s](ResponseWriter& w, Request& r) {
    std::string email, code;
    if (!emailAndCode(w, r, email, code)) return;
    auto device = s.deviceID();
    if (!device) return writeErr(w, 500, device.error().message());
    auto [ctx, cancel] = base::WithTimeout(r.context(), kCodeCall);
    // Both are read before keepAccount takes the new key, because foldTrial needs the key and
    // account this computer had until now.
    const std::string previousKey = s.store.Key();
    const std::string previousAccount = s.store.Get().Account;
    auto joined = joinAccount(ctx, *s.platform, *device, email, code, machineName());
    if (!joined) {
      cancel();
      return writePlatformErr(w, joined.error());
    }
    if (auto kept = keepAccount(s.store, joined->Key, joined->RecoveryCode, joined->Account, email); !kept) {
      cancel();
      return writeErr(w, 500, kept.error().message());
    }
    ordered_json reply{{"account", joined->Account}, {"email", email}};
    // Runs on what joinAccount left of the same 30 seconds: after a join of 20 seconds, 10 remain.
    // Its text, when there is any, only adds a "trial" member; the account is kept by then.
    if (std::string folded = foldTrial(ctx, *s.platform, joined->Key, previousKey, previousAccount); !folded.empty()) {
      reply["trial"] = folded;
    }
    cancel();
    w.header().Set("Cache-Control", "no-store");
    writeJSON(w, 200, reply);
  });

  mux.Handle("POST /api/account/rotate", [&s](ResponseWriter& w, Request& r) {
    std::string email, code;
    if (!emailAndCode(w, r, email, code)) return;
    auto [ctx, cancel] = base::WithTimeout(r.context(), kCodeCall);
    auto device = s.deviceID();
    if (!device) {
      cancel();
      return writeErr(w, 500, device.error().message());
    }
    auto rotated = s.platform->RotateKey(ctx, email, code, *device);
    cancel();
    if (!rotated) return writePlatformErr(w, rotated.error());
    // The platform has already answered with the rotated key, so a 500 here tells of a failure to
    // keep it on this computer, not of a refused code.
    if (auto kept = keepAccount(s.store, rotated->Key, "", rotated->Account, email); !kept) {
      return writeErr(w, 500, kept.error().message());
    }
    w.header().Set("Cache-Control", "no-store");
    writeJSON(w, 200, ordered_json{{"account", rotated->Account}, {"email", email}});
  });
}

}  // namespace client
