// Secret sharing over GF(2^8), byte by byte, for keys that no one keeper may hold alone:
// the offline root's seed and the controller's master key.
//
// Split makes n shares of which any k rebuild the secret; fewer than k give bytes that
// look random, not an error, so a caller that can recognise the secret (rootKey compares
// the derived public key with the root certificate) must check what Combine returns.
//
//   auto shares = pki::Split(seed, 5, 3);   // "1-3fa0...", "2-...", ..., "5-..."
//   auto again = pki::Combine({(*shares)[4], (*shares)[0], (*shares)[2]});
//
// A share's text is its index (1 to 255, decimal), "-", and its bytes in lower-case hex.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace pki {

// Multiplication and inverse in GF(2^8) with the polynomial x^8 + x^4 + x^3 + x + 1.
uint8_t gmul(uint8_t a, uint8_t b);
uint8_t ginv(uint8_t a);  // a^254; ginv(0) is 0

// n shares of `secret`, any `threshold` of which rebuild it; 2 <= threshold <= n <= 255.
base::Result<std::vector<std::string>> Split(const std::string& secret, int shares, int threshold);

// The secret behind at least two share texts (surrounding white space ignored).
base::Result<std::string> Combine(const std::vector<std::string>& shares);

}  // namespace pki
