// The operator's side of sealed and root-signed models: sealModel encrypts a model file
// under a new data key and returns the catalog fields that go with it; addRootManifest has
// the offline root sign the file's manifest into those fields. Both run on the operator's
// machine, without a controller, for the "seal" and "manifest" commands.
//
//   auto fields = sealModel("m.gguf", "m.smf", "llama-70b", kekShares);
//   if (fields && !root.empty()) ok = addRootManifest(*fields, "root.pem", "r1.txt,r2.txt");
//   // {"encrypted":true,"file":"m.smf","name":"llama-70b","plain_sha256":...,"wrapped_dek":...}
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace garnock {

// Seals `in` into the new file `out` (never over an existing one; on failure the file it
// created is removed again, and an existing one is left alone) and returns "name", "file", "sha256" and "size" of the sealed file,
// "encrypted", "plain_sha256" and "wrapped_dek" (bytes). The master key rebuilt from the
// shares and the data key are wiped on every way out.
base::Result<nlohmann::ordered_json> sealModel(const std::string& in, const std::string& out, const std::string& model,
                                               const std::vector<std::string>& kekShares);

// Adds "manifest": the manifest of the fields' "name", "sha256", "size" (and, when
// "encrypted" is true, "plain_sha256"), signed by the root in `rootPath` whose key the
// comma-separated share files rebuild.
base::Result<void> addRootManifest(nlohmann::ordered_json& fields, const std::string& rootPath,
                                   std::string_view rootShareFiles);

}  // namespace garnock
