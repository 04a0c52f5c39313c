// X25519 Diffie-Hellman (RFC 7748) on raw 32-byte keys, for the KEMs of HPKE.
//
//   std::string sk = RandomBytes(32);
//   std::string pk = *X25519PublicOf(sk);
//   auto shared = X25519(sk, peerPublic);  // fails when the result is all zeros
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::crypto {

inline constexpr size_t kX25519KeySize = 32;

// The public key of a 32-byte private key (the scalar is clamped as RFC 7748 says).
Result<std::string> X25519PublicOf(std::string_view privateKey);
// The shared secret of a private key and a peer's public key. Fails on keys of the wrong
// length and when the result is all zeros (a peer key of small order), so a caller that
// must not fail there tells the two apart by the lengths it passed.
Result<std::string> X25519(std::string_view privateKey, std::string_view peerPublic);

}  // namespace base::crypto
