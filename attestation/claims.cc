#include "attestation/claims.h"

#include "base/json_write.h"

namespace attestation {

using base::json::Put;
using base::json::PutUnlessEmpty;

nlohmann::ordered_json Claims::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  Put(o, "node_id", NodeID);
  Put(o, "nonce", Nonce);
  Put(o, "measurement", Measurement);
  Put(o, "gpu", GPU);
  Put(o, "cpu", CPU);
  Put(o, "devices", Devices);  // null when absent
  Put(o, "class", Class);
  PutUnlessEmpty(o, "e2e_key", E2EKey);
  Put(o, "issued", Issued);
  Put(o, "expires", Expires);
  return o;
}

void Claims::ReadJSON(const base::json::Reader& r) {
  r.get("node_id", NodeID);
  r.get("nonce", Nonce);
  r.get("measurement", Measurement);
  r.get("gpu", GPU);
  r.get("cpu", CPU);
  r.get("devices", Devices);
  r.get("class", Class);
  r.get("e2e_key", E2EKey);
  r.get("issued", Issued);
  r.get("expires", Expires);
}

nlohmann::ordered_json Sig::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  Put(o, "verifier", Verifier);
  base::json::PutBytes(o, "signature", Signature);
  return o;
}

void Sig::ReadJSON(const base::json::Reader& r) {
  r.get("verifier", Verifier);
  r.getBytes("signature", Signature);
}

}  // namespace attestation
