/*
 * Carries signed bytes and their signature through JSON as base64, so bytes that aren't valid text
 * survive unchanged.
 */
#include "artifact/signed.h"

#include "base/json_write.h"

namespace artifact {

nlohmann::ordered_json Signed::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  base::json::PutBytes(o, "body", Body);
  base::json::PutBytes(o, "signature", Signature);
  return o;
}

// The keys must match those ToJSON writes, or a document won't round-trip.
void Signed::ReadJSON(const base::json::Reader& r) {
  r.getBytes("body", Body);
  r.getBytes("signature", Signature);
}

}  // namespace artifact
