/*
 * Signs a JSON body together with its time and checks both on the receiving side. seal encodes the
 * value once and signs signedBytes over the result; openSigned rebuilds the same bytes from the
 * envelope's raw body and time, so a change to signedBytes breaks envelopes already sealed.
 */
#include "pki/envelope.h"

#include <nlohmann/json.hpp>

#include "base/crypto/ed25519.h"
#include "pki/keyfile.h"

namespace pki {

nlohmann::ordered_json Envelope::ToJSON() const {
  nlohmann::ordered_json o;
  o["body"] = body;
  o["public_key"] = base::json::Bytes(publicKey);
  o["signed"] = signedAt;
  o["signature"] = base::json::Bytes(signature);
  return o;
}

void Envelope::ReadJSON(const base::json::Reader& r) {
  r.get("body", body);
  r.getBytes("public_key", publicKey);
  r.get("signed", signedAt);
  r.getBytes("signature", signature);
}

std::string signedBytes(std::string_view body, base::Time t) {
  std::string out = t.RFC3339();
  out += '\n';
  out.append(body);
  return out;
}

base::Result<void> seal(std::string_view privateKey, const nlohmann::ordered_json& value, base::Time t,
                        Envelope& out) {
  // Cleared first and filled only after signing has succeeded, so each early return leaves it
  // empty.
  out = Envelope{};
  if (privateKey.size() != base::crypto::kEd25519PrivateKeySize) {
    return base::Errorf("ed25519: bad private key length: {}", privateKey.size());
  }
  base::json::Raw body = base::json::Raw::Encode(value);
  auto sig = base::crypto::Ed25519Sign(privateKey, signedBytes(body.bytes(), t));
  if (!sig) return sig.error();
  out.body = std::move(body);
  out.publicKey = std::string(base::crypto::Ed25519PublicOf(privateKey));
  out.signedAt = t;
  out.signature = std::move(*sig);
  return base::Ok();
}

base::Result<std::string> openSigned(base::Time now, base::Duration window, const Envelope& env) {
  static const base::Error& invalid = base::Sentinel("envelope signature invalid");
  if (env.publicKey.size() != base::crypto::kEd25519PublicKeySize) return invalid;
  if (!base::crypto::Ed25519Verify(env.publicKey, signedBytes(env.body.bytes(), env.signedAt), env.signature)) {
    return invalid;
  }
  // Judged only once the signature holds, since the signature covers signedAt. The age is negative
  // for a time ahead of now, hence both bounds; an age equal to the window passes.
  base::Duration age = now - env.signedAt;
  if (age > window || age < -window) {
    return base::Errorf("envelope signed {} ago, outside the {} window", age.Round(base::kSecond).String(),
                        window.String());
  }
  return NodeID(env.publicKey);
}

}  // namespace pki
