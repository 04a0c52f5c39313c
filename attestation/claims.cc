#include "attestation/claims.h"

#include <algorithm>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/json_write.h"
#include "base/strings.h"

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

std::string Claims::Canonical() const {
  Claims copy = *this;
  // The writer escapes an invalid byte as \ufffd, but a checker decodes that to the character
  // U+FFFD, which the writer then leaves raw. Replacing the bytes first gives the signer the
  // same bytes as every checker of the decoded claims.
  for (std::string* s : {&copy.NodeID, &copy.Nonce, &copy.Measurement, &copy.GPU, &copy.CPU, &copy.Class,
                         &copy.E2EKey}) {
    *s = base::ToValidUTF8(*s);
  }
  if (copy.Devices) {
    for (std::string& d : *copy.Devices) d = base::ToValidUTF8(d);
    // std::string compares its characters as unsigned bytes, which is the order both sides use.
    std::sort(copy.Devices->begin(), copy.Devices->end());
  }
  return base::json::Canonical(copy.ToJSON());
}

std::string Claims::Ref() const {
  return base::HexEncode(base::crypto::SHA256(Canonical())).substr(0, 32);
}

bool Claims::ValidAt(base::Time t) const { return Issued <= t && t < Expires; }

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
