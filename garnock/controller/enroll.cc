// The enrolment route: a component proves it holds its key, is admitted by a join token
// or as an identity the controller knows, and gets a certificate for its role.
#include <nlohmann/json.hpp>

#include "base/http/request.h"
#include "base/log.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"
#include "garnock/controller/join_tokens.h"
#include "pki/ca.h"
#include "pki/enroll.h"

namespace garnock {

namespace {
constexpr int64_t kEnrollBodyLimit = 65536;
}  // namespace

void Controller::enroll(base::http::ResponseWriter& w, base::http::Request& r) {
  if (!CA) return base::http::WriteError(w, "enrollment disabled", 404);
  pki::EnrollRequest req;
  auto body = r.ReadBody(kEnrollBodyLimit);
  if (refusedTooLarge(w, body)) return;
  if (!body || !base::json::Decode(*body, req)) return base::http::WriteError(w, "bad request", 400);
  // The signature and the time come before any token is looked at, so a replayed or forged
  // request learns nothing about the tokens.
  if (auto ok = req.Check(Now(), MaxAge); !ok) return base::http::WriteError(w, ok.error().message(), 401);
  const std::string id = pki::ID(req.publicKey);
  base::Result<std::string> how = [&] {
    std::lock_guard lock(mu);
    return admitLocked(id, req.role, req.token);
  }();
  if (!how) {
    base::log::Warn("enrollment refused", {{"role", req.role}, {"id", id}, {"err", how.error()}});
    const int status = how.error().is(ErrIdentityRevoked) ? 403 : 401;
    return base::http::WriteError(w, how.error().message(), status);
  }
  // A one-time token spent above stays spent when the role cannot be issued.
  auto pem = CA->Issue(req.publicKey, req.role, CertTTL);
  if (!pem) return base::http::WriteError(w, pem.error().message(), 400);
  base::log::Info("enrolled", {{"role", req.role}, {"id", id}, {"by", *how}});
  writeJSONResp(w, pki::EnrollResponse{*pem, CA->PEM}.ToJSON());
}

}  // namespace garnock
