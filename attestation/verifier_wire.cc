/*
 * Turns the attest request and response into JSON and back, field by field. Each ToJSON and its
 * ReadJSON must use the same key names, or a value one side writes is not found by the other.
 */
#include "attestation/verifier_wire.h"

#include "base/json_write.h"

namespace attestation {

using base::json::Put;
using base::json::PutUnlessEmpty;

nlohmann::ordered_json AttestRequest::ToJSON() const {
  // ordered_json keeps insertion order, so the order of the Put calls is the key order in the
  // output.
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  Put(o, "node_id", NodeID);
  Put(o, "nonce", Nonce);
  Put(o, "evidence", Evidence);
  Put(o, "ttl_seconds", TTLSeconds);
  PutUnlessEmpty(o, "e2e_key", E2EKey);
  PutUnlessEmpty(o, "proposed", Proposed);
  return o;
}

void AttestRequest::ReadJSON(const base::json::Reader& r) {
  r.get("node_id", NodeID);
  r.get("nonce", Nonce);
  r.get("evidence", Evidence);
  r.get("ttl_seconds", TTLSeconds);
  r.get("e2e_key", E2EKey);
  r.get("proposed", Proposed);
}

nlohmann::ordered_json AttestResponse::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  Put(o, "claims", Claims);
  Put(o, "sig", Sig);
  return o;
}

void AttestResponse::ReadJSON(const base::json::Reader& r) {
  r.get("claims", Claims);
  r.get("sig", Sig);
}

}  // namespace attestation
