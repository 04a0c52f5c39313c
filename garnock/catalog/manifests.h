// The manifest of a model file, signed by the controller's CA: the compact JSON of
// {"model", "sha256", "size", "encrypted" (only when true), "plain_sha256" (only when
// set)} and the CA's Ed25519 signature over exactly those bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "artifact/signed.h"

namespace pki {
class CA;
}

namespace garnock {

// None when the CA cannot sign.
std::optional<artifact::Signed> signManifest(const pki::CA& ca, const std::string& model, const std::string& sha256,
                                             int64_t size, bool encrypted, const std::string& plainSHA256);

}  // namespace garnock
