// HMAC-SHA256 and HKDF-SHA256 (RFC 5869) in its two halves, as HPKE's labelled key
// derivation needs them separately.
//
//   std::string prk = HKDFExtract(salt, ikm);
//   auto okm = HKDFExpand(prk, info, 32);  // fails above 255 * 32 bytes
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::crypto {

inline constexpr size_t kSHA256Size = 32;

std::string HMACSHA256(std::string_view key, std::string_view data);
// The 32-byte pseudorandom key; an empty salt stands for 32 zero bytes, as RFC 5869 says.
std::string HKDFExtract(std::string_view salt, std::string_view ikm);
// `length` bytes of output keying material, at most 255 * 32.
Result<std::string> HKDFExpand(std::string_view prk, std::string_view info, size_t length);

}  // namespace base::crypto
