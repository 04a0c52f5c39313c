// Data keys of sealed models and their wrapping under the controller's master key.
//
// Every sealed model has its own 32-byte data key. The catalog stores it wrapped: a 12-byte
// random nonce and the AES-256-GCM encryption of the key (48 bytes with its tag) under the
// master key, with the model's catalog name in the additional data, so a wrapped key copied
// into another entry does not open.
//
//   std::string dek = artifact::NewDEK();
//   auto wrapped = artifact::WrapDEK(kek, dek, "llama-70b");       // 60 bytes
//   auto again = artifact::UnwrapDEK(kek, *wrapped, "llama-70b");  // == dek
//   artifact::Wipe(dek);
//
// Whoever holds a master or data key in plain wipes it as soon as it is done with it.
#pragma once

#include <string>
#include <string_view>

#include "base/crypto/aes_gcm.h"
#include "base/error.h"

namespace artifact {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kWrappedDEKSize = 60;

// A sealed file or wrapped key that does not authenticate. It never says which check
// failed: a wrong key, a damaged chunk, a cut file and a changed header read the same.
inline const base::Error& ErrCorrupt = base::Sentinel("encrypted weights corrupt, truncated or tampered with");

// The AES-256-GCM instance every sealed file and wrapped key uses; "key must be 32 bytes"
// for any other length.
base::Result<base::crypto::AESGCM> NewCipher(std::string_view key);

// 32 bytes from the secure random source.
std::string NewDEK();

// The 60-byte wrapped form of `dek` under `kek`, bound to `model`.
base::Result<std::string> WrapDEK(std::string_view kek, std::string_view dek, std::string_view model);
// The data key inside `wrapped`: ErrCorrupt when it is too short to hold a nonce,
// "wrapped key does not open for model \"NAME\"" when the key or the name is not the one
// it was wrapped with.
base::Result<std::string> UnwrapDEK(std::string_view kek, std::string_view wrapped, std::string_view model);

// Overwrites key bytes with zeros and empties the buffer.
void Wipe(std::string& key);

}  // namespace artifact
