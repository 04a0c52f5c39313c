// Accepting a node's attestation token: enough trusted verifiers signed claims about this
// node, answering its fresh nonce, with a sane lifetime, an allowed software measurement,
// hardware no other node holds, and a large enough deposit behind it. An accepted token
// becomes the node's current record and raises its trust to "tee" while it is valid.
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "attestation/token.h"
#include "base/crypto/hpke.h"
#include "base/log.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"

namespace garnock {
namespace {

constexpr int64_t kTokenLimit = 65536;
// How far the verifiers' clocks may run ahead of ours.
constexpr base::Duration kClockSkew = base::kSecond * 60;

// One failed test: the HTTP status to answer with, and a reason that goes both to the caller and
// into the log.
struct refusal {
  int status;
  std::string why;
};

}  // namespace

// Returns the node whose current record names the device, or an empty string when none does. Only
// records that attestCur points to and that are valid at t count, so an expired record no longer
// blocks its hardware. The caller must hold mu.
std::string Controller::deviceHolderLocked(const std::string& device, base::Time t) const {
  for (const auto& [node, ref] : attestCur) {
    auto rec = attestRefs.find(ref);
    if (rec == attestRefs.end() || !rec->second.validAt(t) || !rec->second.Claims.Devices) continue;
    for (const std::string& d : *rec->second.Claims.Devices) {
      if (d == device) return node;
    }
  }
  return "";
}

// Parses the token before taking the lock, runs every test in check, then spends the nonce and
// stores the record. A refusal leaves the nonce in place, so the node can still answer it with
// another token until it expires.
void Controller::attestSubmit(base::http::ResponseWriter& w, base::http::Request& r) {
  if (!attestEnabled()) return base::http::WriteError(w, "attestation is not enabled", 404);
  attestation::Token tok;
  auto body = r.ReadBody(kTokenLimit);
  if (refusedTooLarge(w, body)) return;
  if (!body || !base::json::Decode(*body, tok)) return base::http::WriteError(w, "bad token", 400);
  const std::string node = r.PathValue("id");
  const base::Time now = Now();
  const attestation::Claims& c = tok.Claims;

  // Held from the first test to the save, so two submissions cannot both spend one nonce or both
  // claim the same device.
  std::lock_guard lock(mu);
  // Each test in turn; the first that fails is the answer, and nothing has changed.
  auto check = [&]() -> std::optional<refusal> {
    if (c.NodeID != node) return refusal{403, "token is for another node"};
    if (c.Class != attestation::kClassConfidential && c.Class != attestation::kClassSecret) {
      return refusal{400, "class must be confidential or secret"};
    }
    if (c.Class == attestation::kClassSecret) {
      if (c.E2EKey.empty()) return refusal{400, "secret needs the key users encrypt to"};
      if (!tok.KeyCommitted() || (tok.E2E->KEM != base::crypto::kHPKEKEMX25519 && tok.E2E->KEM != base::crypto::kHPKEKEMXWing)) {
        return refusal{400, "the public key is not the one the token commits to"};
      }
    }
    if (c.GPU.empty() || c.CPU.empty() || !c.Devices || c.Devices->empty()) {
      return refusal{400, "evidence must name the gpu, the cpu tee and the devices"};
    }
    // Without a positive AttestMaxTTL the limit is one hour. At 12:00 a token issued at 12:00:30
    // and expiring at 13:00:30 passes: it starts within the 60 s skew and lasts exactly one hour.
    const base::Duration maxTTL = AttestMaxTTL > base::Duration() ? AttestMaxTTL : base::kHour;
    if (c.Issued > now + kClockSkew || c.Expires <= now || c.Expires - c.Issued > maxTTL ||
        c.Expires - now > maxTTL + kClockSkew) {
      return refusal{400, "token lifetime is not acceptable"};
    }
    auto n = nonces.find(node);
    if (n == nonces.end() || n->second.Nonce != c.Nonce || now > n->second.Exp) {
      return refusal{403, "nonce is not fresh"};
    }
    // Signatures are counted against the verifiers configured now.
    const attestation::VerifierKeys keys(AttestVerifiers.begin(), AttestVerifiers.end());
    if (int signers = tok.Signers(keys); signers < AttestQuorum) {
      return refusal{403, fmt::format("{} of {} verifier signatures", signers, AttestQuorum)};
    }
    // A revoked measurement stays in the map with Revoked filled in, so finding it is not enough.
    auto m = measurements.find(c.Measurement);
    if (m == measurements.end() || !m->second.Revoked.empty()) {
      return refusal{403, "software measurement is not allowed"};
    }
    for (const std::string& d : *c.Devices) {
      // A device held by this same node is no conflict, which lets a node renew while its earlier
      // record is still valid.
      if (std::string holder = deviceHolderLocked(d, now); !holder.empty() && holder != node) {
        return refusal{409, "a hardware device in this token is already held by another node"};
      }
    }
    if (MinTEEDeposit > 0) {
      auto owner = owners.find(node);
      // A node without an owner, or whose owner has no account, ends at accounts.end() and is
      // refused like one with too small a deposit.
      auto acct = owner == owners.end() ? accounts.end() : accounts.find(owner->second);
      if (acct == accounts.end() || acct->second->Deposit.Total() < MinTEEDeposit) {
        return refusal{402, fmt::format("confidential nodes need a deposit of at least {:.0f} credits", MinTEEDeposit)};
      }
    }
    return std::nullopt;
  };
  if (auto no = check()) {
    base::log::Warn("attestation refused", {{"node", node}, {"why", no->why}});
    return base::http::WriteError(w, no->why, no->status);
  }

  // Spent only on acceptance, so the same token cannot be submitted twice.
  nonces.erase(node);
  AttestRecord rec{.Ref = c.Ref(), .Claims = c, .Since = c.Issued, .Until = c.Expires, .Sigs = tok.Sigs};
  if (c.Class == attestation::kClassSecret) rec.E2E = tok.E2E;
  // Copied out first, because rec is moved into the map on the next line and ref is still needed
  // for attestCur, the log and the answer.
  const std::string ref = rec.Ref;
  attestRefs[ref] = std::move(rec);
  attestCur[node] = ref;
  // A failed save is only logged: the record stands in memory and the node still gets its answer.
  if (auto saved = saveLocked(); !saved) base::log::Error("saving controller state failed", {{"err", saved.error()}});
  base::log::Info("node attested", {{"node", node}, {"class", c.Class}, {"until", c.Expires}, {"ref", ref}});
  nlohmann::ordered_json out;
  out["class"] = c.Class;
  out["ref"] = ref;
  out["until"] = c.Expires;
  writeJSONResp(w, out);
}

}  // namespace garnock
