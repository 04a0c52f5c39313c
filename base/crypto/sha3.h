// SHA-3 hashes and the SHAKE extendable-output functions, as ML-KEM and X-Wing use them.
//
// Each call hashes the concatenation of its parts, so callers need not build a buffer:
//   std::string h = SHA3_256({rho, seed});
//   std::string stream = SHAKE128({rho, ij}, 840);
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace base::crypto {

std::string SHA3_256(std::initializer_list<std::string_view> parts);
std::string SHA3_512(std::initializer_list<std::string_view> parts);
// The first `length` bytes of the SHAKE output stream; a longer request over the same input
// begins with the same bytes.
std::string SHAKE128(std::initializer_list<std::string_view> parts, size_t length);
std::string SHAKE256(std::initializer_list<std::string_view> parts, size_t length);

// As above, writing into `out` (which must hold `length` bytes) to spare an allocation.
void SHAKE128Into(std::initializer_list<std::string_view> parts, unsigned char* out, size_t length);
void SHAKE256Into(std::initializer_list<std::string_view> parts, unsigned char* out, size_t length);
void SHA3_256Into(std::initializer_list<std::string_view> parts, unsigned char out[32]);
void SHA3_512Into(std::initializer_list<std::string_view> parts, unsigned char out[64]);

}  // namespace base::crypto
