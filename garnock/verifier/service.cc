/*
 * Turns evidence into signed claims. Attest runs an appraiser over each item, merges the GPU and
 * CPU results into one set of claims and signs it. CoSign runs Attest again with the proposal's
 * node, nonce, key and remaining lifetime, compares the outcome and signs the proposal. The caller
 * passes the time in, so one call works from a single instant.
 */
#include "garnock/verifier/service.h"

#include <algorithm>

#include <fmt/format.h>

#include "attestation/binding.h"
#include "attestation/token.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace garnock {
namespace {

// How far a co-signed issue time and expiry may stray from this verifier's own.
constexpr base::Duration kCoSignSlack = base::kSecond * 60;

// An absent list becomes an empty one, so the two compare equal.
std::vector<std::string> sorted(const std::optional<std::vector<std::string>>& v) {
  std::vector<std::string> out = v.value_or(std::vector<std::string>{});
  std::sort(out.begin(), out.end());
  return out;
}

// Issued and Expires are left out because two verifiers' clocks differ; CoSign checks them
// separately with a slack.
bool sameStatement(const attestation::Claims& a, const attestation::Claims& b) {
  return a.NodeID == b.NodeID && a.Nonce == b.Nonce && a.Measurement == b.Measurement && a.GPU == b.GPU &&
         a.CPU == b.CPU && a.Class == b.Class && a.E2EKey == b.E2EKey && sorted(a.Devices) == sorted(b.Devices);
}

base::Duration abs(base::Duration d) { return d < base::Duration() ? -d : d; }

}  // namespace

base::Result<std::pair<attestation::Claims, attestation::Sig>> VerifierService::Attest(
    const base::Context& ctx, const std::string& nodeID, const std::string& nonce, const std::string& e2eKey,
    const std::vector<attestation::Evidence>& evidence, base::Time now, base::Duration ttl) const {
  if (nodeID.empty() || nonce.empty()) return base::Error("node and nonce required");
  // With a limit of 10 minutes, an hour asked becomes 10 minutes.
  if (MaxTTL > base::Duration() && ttl > MaxTTL) ttl = MaxTTL;

  // GPU evidence first: the CPU evidence is bound to the digest of exactly those items.
  std::vector<const attestation::Evidence*> order;
  std::vector<attestation::Evidence> gpuItems;
  for (const attestation::Evidence& e : evidence) {
    if (e.Kind == attestation::kKindNvidiaGPU) {
      order.push_back(&e);
      gpuItems.push_back(e);
    }
  }
  for (const attestation::Evidence& e : evidence) {
    if (e.Kind != attestation::kKindNvidiaGPU) order.push_back(&e);
  }
  const std::string binding = attestation::CPUBinding(nonce, attestation::GPUDigest(gpuItems), e2eKey);

  std::optional<attestation::Appraisal> gpu, cpu;
  for (const attestation::Evidence* e : order) {
    auto appraiser = std::find_if(Appraisers.begin(), Appraisers.end(),
                                  [&](const auto& a) { return a && a->Kind() == e->Kind; });
    if (appraiser == Appraisers.end()) return base::Error(fmt::format("evidence kind {} not supported", base::Quote(e->Kind)));
    // The nonce alone goes to GPU evidence; other kinds must match the binding, which also covers
    // the GPU items and the key commitment.
    const std::string& expected = e->Kind == attestation::kKindNvidiaGPU ? nonce : binding;
    auto a = (*appraiser)->Appraise(ctx, *e, expected, now);
    if (!a) return a.error().wrap(e->Kind);
    // A later appraisal of the same side replaces the earlier one whole, its devices and NotAfter
    // included.
    if (a->VouchesForGPU()) gpu = std::move(*a);
    else if (a->VouchesForCPU()) cpu = std::move(*a);
    else return base::Error(e->Kind + ": appraisal vouches for nothing");
  }
  if (!gpu || !cpu) return base::Error("need both GPU and CPU evidence");
  // The CPU side must state a measurement, and that one goes into the claims. The GPU side may
  // leave it empty, but a value it gives has to match.
  if (cpu->Measurement.empty() || (!gpu->Measurement.empty() && gpu->Measurement != cpu->Measurement)) {
    return base::Error("measurements missing or disagree");
  }
  base::Time expires = now + ttl;
  // A zero NotAfter sets no bound. With an hour asked and bounds 2 and 4 minutes away, the claims
  // expire after 2 minutes.
  for (const attestation::Appraisal* a : {&*gpu, &*cpu}) {
    if (!a->NotAfter.IsZero() && a->NotAfter < expires) expires = a->NotAfter;
  }
  // Also refuses a ttl of zero or less.
  if (expires <= now) return base::Error("evidence already expired");
  std::vector<std::string> devices = gpu->Devices;
  devices.insert(devices.end(), cpu->Devices.begin(), cpu->Devices.end());
  if (devices.empty()) return base::Error("no hardware identifiers proved");

  attestation::Claims claims{.NodeID = nodeID,
                             .Nonce = nonce,
                             .Measurement = cpu->Measurement,
                             .GPU = gpu->GPU,
                             .CPU = cpu->CPU,
                             .Devices = std::move(devices),
                             .Class = e2eKey.empty() ? attestation::kClassConfidential : attestation::kClassSecret,
                             .E2EKey = e2eKey,
                             .Issued = now,
                             .Expires = expires};
  auto sig = attestation::Sign(claims, ID, Key);
  if (!sig) return sig.error();
  return std::pair{std::move(claims), std::move(*sig)};
}

base::Result<attestation::Sig> VerifierService::CoSign(const base::Context& ctx,
                                                       const std::vector<attestation::Evidence>& evidence,
                                                       base::Time now, const attestation::Claims& proposed) const {
  // A difference of exactly 60 seconds either way still passes.
  if (abs(proposed.Issued - now) > kCoSignSlack) {
    return base::Error("proposed issue time is not near this verifier's clock");
  }
  if (proposed.Expires - now <= base::Duration()) return base::Error("proposed claims already expired");
  // The ttl is the proposal's remaining lifetime, so this verifier's own expiry equals the
  // proposed one unless MaxTTL or a NotAfter shortens it.
  auto own = Attest(ctx, proposed.NodeID, proposed.Nonce, proposed.E2EKey, evidence, now, proposed.Expires - now);
  if (!own) return own.error();
  if (!sameStatement(own->first, proposed)) {
    return base::Error("this verifier's appraisal differs from the proposed claims");
  }
  // For a proposal of 30 minutes, a limit of 29 minutes just passes, while 28 minutes 59 seconds
  // is refused.
  if (proposed.Expires > own->first.Expires + kCoSignSlack) {
    return base::Error("proposed expiry is later than this verifier allows");
  }
  // Signs the proposal, not its own claims, so that the signatures of several verifiers cover the
  // same claims.
  return attestation::Sign(proposed, ID, Key);
}

}  // namespace garnock
