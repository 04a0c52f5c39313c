// The one-time nonce a node's attestation evidence must answer. Each node holds at most one;
// a new request replaces it, and only an accepted token uses it up.
#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"

namespace garnock {
namespace {

constexpr base::Duration kNonceLife = base::kSecond * 120;
// Nodes that ask and never post would otherwise grow the map without bound.
constexpr size_t kMaxNonces = 10000;

}  // namespace

bool Controller::attestEnabled() const { return AttestQuorum > 0 && !AttestVerifiers.empty(); }

void Controller::attestNonce(base::http::ResponseWriter& w, base::http::Request& r) {
  if (!attestEnabled()) return base::http::WriteError(w, "attestation is not enabled", 404);
  const std::string nonce = base::HexEncode(base::crypto::RandomBytes(16));
  const base::Time exp = Now() + kNonceLife;
  {
    std::lock_guard lock(mu);
    if (nonces.size() > kMaxNonces) nonces.clear();
    nonces[r.PathValue("id")] = nonceRec{.Nonce = nonce, .Exp = exp};
  }
  nlohmann::ordered_json out;
  out["expires"] = exp;
  out["nonce"] = nonce;
  writeJSONResp(w, out);
}

}  // namespace garnock
