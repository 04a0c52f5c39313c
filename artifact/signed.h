// A signed document: the exact bytes that were signed and their Ed25519 signature. Model
// manifests travel in this form inside catalog entries and assignments; a verifier checks
// the signature over Body as stored and decodes Body only afterwards.
//
//   artifact::Signed s{.Body = manifestBytes, .Signature = sig};
//   o["manifest"] = s.ToJSON();   // {"body":"<base64>","signature":"<base64>"}
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"

namespace artifact {

struct Signed {
  std::string Body{};       // "body": the signed bytes, base64 in JSON
  std::string Signature{};  // "signature": 64 bytes, base64 in JSON

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const Signed&, const Signed&) = default;
};

}  // namespace artifact
