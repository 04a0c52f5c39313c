/*
 * Encodes attestations from their own ToJSON, so a new field there reaches the journal without a
 * change here.
 */
#include "receipt/attestation_codec.h"

#include <nlohmann/json.hpp>

namespace receipt::spool {

std::string Codec<receipt::Attestation>::Encode(const receipt::Attestation& a) {
  return base::json::Canonical(a.ToJSON());
}

bool Codec<receipt::Attestation>::Decode(const base::json::Reader& r, receipt::Attestation& out) {
  return r.read(out);
}

}  // namespace receipt::spool
