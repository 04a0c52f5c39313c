/*
 * Converts one evidence item to and from its JSON object, passing the blob through the byte
 * helpers so it may hold any bytes.
 */
#include "attestation/evidence.h"

#include "base/json_write.h"

namespace attestation {

nlohmann::ordered_json Evidence::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  base::json::Put(o, "kind", Kind);
  base::json::PutBytes(o, "blob", Blob);
  return o;
}

void Evidence::ReadJSON(const base::json::Reader& r) {
  r.get("kind", Kind);
  r.getBytes("blob", Blob);
}

}  // namespace attestation
