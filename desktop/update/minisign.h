// Detached minisign signatures over desktop installers: the release key is the Base64 of a
// minisign public-key file, and a feed carries each installer's signature as the Base64 of
// its ".minisig" file. Both forms of signature verify: "Ed" over the bytes themselves and
// "ED" over their BLAKE2b-512 digest. The trusted comment is signed too (the global
// signature), so an edited comment fails like an edited installer.
//
//   auto key = desktop::ParseMinisignKey(desktop::UpdatePublicKey());
//   if (key) if (auto ok = desktop::VerifyMinisign(*key, signatureB64, bytes); !ok) ...
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace desktop {

struct MinisignKey {
  std::string id;   // 8 bytes, as the files carry it
  std::string key;  // the 32-byte Ed25519 public key
};

// The Base64 of the two-line key file (comment, then "Ed" + key id + key in Base64).
base::Result<MinisignKey> ParseMinisignKey(std::string_view base64KeyFile);

// Checks `data` against the Base64 of a four-line signature file: untrusted comment,
// signature, trusted comment, global signature.
base::Result<void> VerifyMinisign(const MinisignKey& key, std::string_view base64SigFile, std::string_view data);

}  // namespace desktop
