// What the sealed file's writer and its two readers share, and Encrypt with a chosen nonce
// prefix and chunk size.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "artifact/file_stream.h"
#include "base/crypto/aes_gcm.h"
#include "base/error.h"

namespace artifact {

inline constexpr size_t kPrefixSize = 7;
inline constexpr size_t kTagSize = base::crypto::kAESGCMTagSize;

// The big-endian integer in the first four bytes of `s`.
uint32_t be32(std::string_view s);
// The nonce of chunk `index`: the file's prefix, the index and whether it is the last.
std::string chunkNonce(std::string_view prefix, uint32_t index, bool last);

// Encrypt with a chosen prefix and chunk size, so that known-answer tests can compare the
// bytes with another implementation. A prefix must never be used twice under one data key:
// everything else calls Encrypt, which draws it at random.
base::Result<void> encryptWith(const Writer& out, const Reader& in, std::string_view dek, std::string_view prefix,
                               uint32_t chunkSize);

}  // namespace artifact
