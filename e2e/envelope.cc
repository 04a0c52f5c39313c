/*
 * Turns an envelope to and from JSON and builds the byte strings that the sender and the node must
 * derive identically: the HPKE info, the associated data and the exporter contexts. One byte of
 * difference in any of them leaves the two sides with different keys or a request that does not
 * open.
 */
#include "e2e/envelope.h"

#include <string>

#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/crypto/hpke.h"
#include "base/encoding.h"
#include "e2e/labels.h"

namespace e2e {

nlohmann::ordered_json Envelope::ToJSON() const {
  nlohmann::ordered_json o;
  o["v"] = V;
  o["kem"] = KEM;
  o["ref"] = Ref;
  o["enc"] = base::json::Bytes(Enc);
  o["ct"] = base::json::Bytes(CT);
  return o;
}

void Envelope::ReadJSON(const base::json::Reader& r) {
  r.get("v", V);
  // Read into a wider integer first, so that 65536 is refused and not cut to 0 by the 16-bit
  // field.
  uint64_t kem = 0;
  if (r.get("kem", kem)) {
    if (kem > 0xffff) {
      r.member("kem").fail("not a 16-bit KEM identifier");
    } else {
      KEM = uint16_t(kem);
    }
  }
  r.get("ref", Ref);
  r.getBytes("enc", Enc);
  r.getBytes("ct", CT);
}

std::string EncID(const Envelope& env) { return base::HexEncode(base::crypto::SHA256(env.Enc).substr(0, 16)); }

base::Result<Suite> SuiteFor(int version) {
  switch (version) {
    case 1: return Suite{base::crypto::kHPKEAEADAES128GCM, 16};
    case 2: return Suite{base::crypto::kHPKEAEADAES256GCM, 32};
    default: return ErrNotAccepted;
  }
}

std::string InfoFor(int version, std::string_view ref) {
  std::string info(kInfoLabel);
  info += std::to_string(version);
  info += '\0';
  info.append(ref);
  return info;
}

std::string RequestAAD(std::string_view ref, std::string_view model, std::string_view path) {
  std::string aad(ref);
  // The zero byte keeps neighbours apart: without it "a" with "bc" and "ab" with "c" would give
  // the same text.
  aad += '\0';
  aad.append(model);
  aad += '\0';
  aad.append(path);
  return aad;
}

std::string ResponseKeyContext(int version) {
  return std::string(kInfoLabel) + std::to_string(version) + std::string(kResponseKeySuffix);
}

std::string ResponseNonceContext(int version) {
  return std::string(kInfoLabel) + std::to_string(version) + std::string(kResponseNonceSuffix);
}

}  // namespace e2e
