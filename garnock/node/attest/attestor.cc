// One attestation of the node, and its repetition for the life of the node.
#include "garnock/node/attest/attestor.h"

#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "attestation/binding.h"
#include "attestation/token.h"
#include "attestation/verifier_wire.h"
#include "base/http/client.h"
#include "base/log.h"

namespace garnock {
namespace {

// Serves twice in attestLoop: as the wait after a failed attempt and as the shortest wait after a
// successful one.
constexpr base::Duration kRetryAfter = base::kSecond * 60;

struct nonceAnswer {
  std::string nonce;
  void ReadJSON(const base::json::Reader& r) { r.get("nonce", nonce); }
};

struct acceptedAnswer {
  std::string ref;
  base::Time until;
  void ReadJSON(const base::json::Reader& r) {
    r.get("ref", ref);
    r.get("until", until);
  }
};

std::string withoutTrailingSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

base::Result<std::pair<std::string, base::Time>> NodeAttestor::Once(const base::Context& ctx) const {
  const std::string nodeURL = Controller + "/v1/nodes/" + NodeID + "/attest";
  nonceAnswer n;
  if (auto ok = attestGet(ctx, *Client, nodeURL + "/nonce", n); !ok) return ok.error().wrap("nonce");
  // The evidence below is bound to the nonce, so an empty one ends the attempt before any evidence
  // is gathered.
  if (n.nonce.empty()) return base::Error("nonce: the controller answered without a nonce");

  auto gpu = GPU(ctx, attestation::GPUNonceFor(n.nonce));
  if (!gpu) return gpu.error().wrap("gpu evidence");

  // A fresh pair for this attempt; with E2EKEM 0 there is no key and the commitment stays an empty
  // string.
  std::optional<e2e::GeneratedKey> key;
  std::string commitment;
  if (E2EKEM != 0) {
    auto k = e2e::GenerateKey(E2EKEM);
    if (!k) return k.error();
    commitment = k->pub.Hash();
    key = std::move(*k);
  }

  // The GPU evidence has to exist by now: its digest goes, with the nonce and the key commitment,
  // into the data the CPU report covers.
  const std::string data =
      attestation::ReportData(attestation::CPUBinding(n.nonce, attestation::GPUDigest({*gpu}), commitment));
  auto cpu = CPU(data);
  if (!cpu) return cpu.error().wrap("cpu evidence");

  const base::Duration ttl = TTL > base::Duration() ? TTL : base::kHour;
  attestation::AttestRequest req{.NodeID = NodeID,
                                 .Nonce = n.nonce,
                                 .Evidence = {*gpu, *cpu},
                                 .TTLSeconds = int64_t(ttl.seconds()),
                                 .E2EKey = commitment};
  attestation::Token token;
  bool signedOnce = false;
  std::optional<base::Error> last;
  for (const std::string& v : Verifiers) {
    const std::string address = withoutTrailingSlash(v);
    attestation::AttestResponse resp;
    if (auto ok = attestPost(ctx, *Plain, address + "/v1/attest", req.ToJSON(), resp); !ok) {
      base::log::Warn("verifier did not sign", {{"verifier", address}, {"err", ok.error()}});
      // One verifier's failure does not end the attempt; its error is kept for the case that none
      // signs.
      last = ok.error();
      continue;
    }
    // The token has one set of claims for all its signatures, so the first signer's claims are
    // sent to each later verifier as Proposed.
    if (!signedOnce) {
      token.Claims = resp.Claims;
      req.Proposed = resp.Claims;
      signedOnce = true;
    }
    token.Sigs.push_back(resp.Sig);
  }
  if (!signedOnce) {
    return base::Error("no verifier signed: " + (last ? last->message() : std::string("no verifier configured")),
                       last.value_or(base::Error("no verifier configured")));
  }
  if (key) token.E2E = key->pub;

  acceptedAnswer accepted;
  if (auto ok = attestPost(ctx, *Client, nodeURL, token.ToJSON(), accepted); !ok) return ok.error().wrap("controller");
  // Reached only once the controller has taken the token; a refusal returns above and the new key
  // pair is dropped unused.
  if (key && OnKey) OnKey(std::move(key->priv), std::move(key->pub), accepted.ref, accepted.until);
  return std::pair{accepted.ref, accepted.until};
}

void attestLoop(const base::Context& ctx, const base::Clock& clock, const attestAttempt& once) {
  for (;;) {
    base::Duration wait = kRetryAfter;
    if (auto got = once(ctx); !got) {
      if (ctx.Err()) return;  // the node is stopping: the attempt was cut short, not failed
      base::log::Warn("attestation failed", {{"err", got.error()}});
    } else {
      base::log::Info("attested", {{"ref", got->first}, {"until", got->second}});
      // With an hour left the wait is 20 minutes; with 30 seconds left a third would be 10, so the
      // minute applies, as it does when the end has already passed.
      wait = std::max(kRetryAfter, (got->second - clock.Now()) / 3);
    }
    // Sleep returns true when ctx ended during the wait, which ends the loop without another
    // attempt.
    if (clock.Sleep(ctx, wait)) return;
  }
}

void NodeAttestor::Loop(const base::Context& ctx) const {
  attestLoop(ctx, *Clock, [this](const base::Context& c) { return Once(c); });
}

}  // namespace garnock
