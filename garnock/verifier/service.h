// The attestation verifier: appraises a node's evidence with the appraisers it was given,
// turns the results into claims and signs them with its own key. The first verifier a node
// asks sets the claims (Attest); each later one appraises the same evidence itself and
// co-signs exactly those claims when its own appraisal agrees (CoSign).
//
//   garnock::VerifierService v{.ID = "v1", .Key = key, .Appraisers = {snp, nvidia}, .MaxTTL = base::kHour};
//   base::http::Server srv(v.Handler());
//
// The service keeps no state but the per-address rate limit of its handler.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "attestation/claims.h"
#include "attestation/evidence.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "base/time.h"

namespace garnock {

struct VerifierService {
  std::string ID;  // the name the controller lists this verifier under
  std::string Key;  // 64-byte Ed25519 private key
  // In the order SEV-SNP, TDX, NVIDIA; an item goes to the first of its kind.
  std::vector<std::shared_ptr<attestation::Appraiser>> Appraisers;
  base::Duration MaxTTL{};  // 0: no limit of its own
  std::function<base::Time()> Now{};  // the handler's clock; empty: the system clock

  // Appraises the evidence for the node's nonce and signs the claims it proves, valid for
  // at most `ttl`.
  base::Result<std::pair<attestation::Claims, attestation::Sig>> Attest(
      const base::Context& ctx, const std::string& nodeID, const std::string& nonce, const std::string& e2eKey,
      const std::vector<attestation::Evidence>& evidence, base::Time now, base::Duration ttl) const;
  // Signs `proposed` when this verifier's own appraisal of the evidence proves the same and
  // its times are within what this verifier would give.
  base::Result<attestation::Sig> CoSign(const base::Context& ctx, const std::vector<attestation::Evidence>& evidence,
                                        base::Time now, const attestation::Claims& proposed) const;
  // GET /v1/info and POST /v1/attest, with a fresh rate limit on the same clock.
  base::http::Handler Handler() const;
};

}  // namespace garnock
