// The verifier's HTTP service: its name and key for operators, and the appraisal route for
// nodes, behind a per-address rate limit.
#include <memory>

#include <nlohmann/json.hpp>

#include "attestation/verifier_wire.h"
#include "base/http/mux.h"
#include "base/http/request.h"
#include "base/json_write.h"
#include "base/log.h"
#include "garnock/controller/api_answers.h"
#include "garnock/verifier/limiter.h"
#include "garnock/verifier/service.h"

namespace garnock {
namespace {

constexpr int64_t kAttestBodyLimit = 1 << 20;
constexpr size_t kMaxEvidence = 8;
// Bounds the appraisers' own fetches (revocation lists, collateral, key sets).
constexpr base::Duration kAppraisalLimit = base::kSecond * 20;

// The caller's address without its port.
std::string callerAddress(const std::string& remote) {
  // Cuts at the last colon, so "[::1]:443" gives "[::1]". With the port left in, each new
  // connection could count as another caller to the limiter.
  auto colon = remote.rfind(':');
  return colon == std::string::npos ? remote : remote.substr(0, colon);
}

}  // namespace

// The routes hold a shared copy of the service, so the handler may outlive the original, and later
// changes to the original's fields do not reach it. One limiter serves all requests, on the same
// clock as the appraisals.
base::http::Handler VerifierService::Handler() const {
  auto self = std::make_shared<const VerifierService>(*this);
  std::function<base::Time()> now = Now ? Now : [] { return base::SystemClock().Now(); };
  auto limiter = std::make_shared<verifierLimiter>(now);
  base::http::Mux mux;
  mux.Handle("GET /v1/info", [self](base::http::ResponseWriter& w, base::http::Request&) {
    nlohmann::ordered_json out;
    out["id"] = self->ID;
    // The public half is the last 32 bytes of a 64-byte key; the first half is never sent. A key
    // of another size gives an empty value.
    out["public_key"] = base::json::Bytes(self->Key.size() == 64 ? self->Key.substr(32) : "");
    writeJSONResp(w, out);
  });
  mux.Handle("POST /v1/attest", [self, limiter, now](base::http::ResponseWriter& w, base::http::Request& r) {
    // Comes before the body is read, so a caller over the limit costs neither the read nor an
    // appraisal.
    if (!limiter->allow(callerAddress(r.remoteAddr()))) return base::http::WriteError(w, "slow down", 429);
    attestation::AttestRequest req;
    auto body = r.ReadBody(kAttestBodyLimit);
    if (refusedTooLarge(w, body)) return;
    if (!body || !base::json::Decode(*body, req) || req.Evidence.empty() || req.Evidence.size() > kMaxEvidence) {
      return base::http::WriteError(w, "bad request", 400);
    }
    auto [ctx, cancel] = base::WithTimeout(r.context(), kAppraisalLimit);
    // Read once, so the whole appraisal is judged at a single instant.
    const base::Time t = now();
    attestation::AttestResponse resp;
    std::optional<base::Error> err;
    // With proposed claims the verifier signs them as they stand and returns them unchanged;
    // otherwise Attest makes the claims itself.
    if (req.Proposed) {
      if (auto sig = self->CoSign(ctx, req.Evidence, t, *req.Proposed); sig) {
        resp = {.Claims = *req.Proposed, .Sig = std::move(*sig)};
      } else {
        err = sig.error();
      }
    } else {
      // Zero or a negative value means one hour; 90 means 90 seconds.
      const base::Duration ttl = req.TTLSeconds > 0 ? base::kSecond * req.TTLSeconds : base::kHour;
      if (auto got = self->Attest(ctx, req.NodeID, req.Nonce, req.E2EKey, req.Evidence, t, ttl); got) {
        resp = {.Claims = std::move(got->first), .Sig = std::move(got->second)};
      } else {
        err = got.error();
      }
    }
    // Errors are kept in err rather than returned from the branches, so both paths reach this and
    // release the timeout.
    cancel();
    const std::string node = req.Proposed ? req.Proposed->NodeID : req.NodeID;
    if (err) {
      base::log::Warn("evidence refused", {{"node", node}, {"why", *err}});
      // 422 marks a well-formed request whose evidence was refused, apart from the 400 for a
      // malformed one.
      return base::http::WriteError(w, err->message(), 422);
    }
    base::log::Info("evidence appraised",
                    {{"node", node}, {"verifier", self->ID}, {"measurement", resp.Claims.Measurement}});
    writeJSONResp(w, resp.ToJSON());
  });
  // The copied mux keeps the service copy and the limiter alive for as long as the handler exists.
  return [mux](base::http::ResponseWriter& w, base::http::Request& r) { mux.ServeHTTP(w, r); };
}

}  // namespace garnock
