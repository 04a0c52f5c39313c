// The appraiser of NVIDIA GPU evidence: the attestation tokens that NVIDIA's remote
// attestation service issued for a node's GPUs (an overall token and one per GPU, ES384
// JWTs), checked against pinned signing keys and the service's rotating JWK set.
//
//   auto keys = std::make_shared<attestation::jwksKeys>();
//   keys->URL = "https://nras.example/.well-known/jwks.json";
//   attestation::NVIDIAAppraiser gpu;
//   gpu.JWKS = keys;
//   gpu.Issuers = {"https://nras.example"};
//   auto a = gpu.Appraise(ctx, evidence, nonce, now);   // a->Devices: "nvgpu:<ueid>", ...
//
// The key set fetches at most once per MinGap, whatever the tokens name, and holds its lock
// across the fetch so concurrent appraisals wait for one fetch; a waiter gives up, and a
// fetch is cut short, when the request's context ends.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "attestation/context_mutex.h"
#include "attestation/evidence.h"
#include "base/crypto/ecdsa.h"
#include "base/crypto/x509.h"

namespace base::http {
class Client;
}

namespace attestation {

using ECKeys = std::map<std::string, base::crypto::ECPublicKey>;

// The signing keys of a JWK set, fetched and refreshed on demand.
class jwksKeys {
 public:
  std::string URL;
  // Null: a client with an overall time-out of 15 seconds.
  std::shared_ptr<base::http::Client> Client;
  // When set, every fetched key must carry an x5c chain to one of these.
  std::optional<base::crypto::CertPool> Roots;
  base::Duration Refresh{};  // 0 or less: 1 hour
  base::Duration MinGap{};   // 0 or less: 60 seconds

  // The key of `kid`, fetching the set first when the kid is unknown or the set is stale
  // and the last attempt is at least MinGap old. Nothing when no key is known; the
  // context's error when it ends while waiting or fetching.
  base::Result<std::optional<base::crypto::ECPublicKey>> Key(const base::Context& ctx, std::string_view kid,
                                                             base::Time now);
  // One GET of URL, parsed with Roots; Key calls it with the lock held.
  base::Result<ECKeys> fetch(const base::Context& ctx);

 private:
  ContextMutex mu_;
  ECKeys keys_;
  base::Time fetched_{};
  base::Time tried_{};
  std::shared_ptr<base::http::Client> defaultClient_;
};

// The P-384 keys of a JWK set body; with `roots`, only keys whose x5c chain leads there.
base::Result<ECKeys> parseJWKS(std::string_view body, const base::crypto::CertPool* roots);
// Checks that x5c (padded standard base64 DER, the key's certificate first) chains to
// `roots` at the current clock and that its first certificate is for `key`.
base::Result<void> chainHolds(const std::vector<std::string>& x5c, const base::crypto::CertPool& roots,
                              const base::crypto::ECPublicKey& key);

// A claim value a device token must carry: a JSON string, boolean or number.
using ClaimValue = std::variant<std::string, bool, double>;

struct NVIDIAAppraiser : Appraiser {
  ECKeys Keys;                          // pinned signing keys, tried first
  std::shared_ptr<jwksKeys> JWKS;       // for kids that Keys lacks
  std::vector<std::string> Issuers;     // accepted "iss"; empty accepts none
  // Nothing: "measres" "success", "dbgstat" "disabled", "secboot" true.
  std::optional<std::map<std::string, ClaimValue>> Require;
  int64_t MaxDevices = 0;               // 0 or less: 8
  std::string Reference;
  base::Duration ValidFor{};            // 0 or less: 1 hour

  base::Result<Appraisal> Appraise(const base::Context& ctx, const Evidence& evidence, std::string_view expected,
                                   base::Time now) override;
  std::string Kind() const override { return kKindNvidiaGPU; }

  // Checks one token and returns its payload (a JSON object).
  base::Result<nlohmann::json> claims(const base::Context& ctx, std::string_view token, base::Time now);
};

}  // namespace attestation
