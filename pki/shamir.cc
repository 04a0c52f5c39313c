/*
 * Hides each secret byte as the constant term of its own random polynomial over GF(2^8). Split
 * evaluates the polynomials at x = 1 to n and writes one text per x; Combine parses such texts and
 * interpolates at x = 0, where the constant term comes back. Both rest on gmul, and Combine
 * divides through ginv.
 */
#include "pki/shamir.h"

#include <fmt/format.h>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace pki {

// Carry-less shift and add: each set bit of `b` adds the matching doubling of `a` by exclusive-or.
// A bit shifted out at the top is folded back as 0x1b, so 0x80 doubled is 0x1b.
uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t p = 0;
  while (b != 0) {
    if (b & 1) p ^= a;
    bool high = a & 0x80;
    a = uint8_t(a << 1);
    if (high) a ^= 0x1b;
    b >>= 1;
  }
  return p;
}

// For non-zero `a`, a^255 is 1, which makes a^254 the inverse.
uint8_t ginv(uint8_t a) {
  uint8_t r = 1;
  for (int i = 0; i < 254; i++) r = gmul(r, a);
  return r;
}

base::Result<std::vector<std::string>> Split(const std::string& secret, int n, int k) {
  if (!(2 <= k && k <= n && n <= 255)) return base::Error("need 2 <= threshold <= shares <= 255");
  std::vector<std::string> ys(size_t(n), std::string(secret.size(), '\0'));
  // coeffs[0] is the secret byte, the others fresh random for every byte.
  std::string coeffs(size_t(k), '\0');
  for (size_t i = 0; i < secret.size(); i++) {
    std::string r = base::crypto::RandomBytes(size_t(k - 1));
    coeffs[0] = secret[i];
    std::copy(r.begin(), r.end(), coeffs.begin() + 1);
    base::crypto::Wipe(r);
    for (int j = 1; j <= n; j++) {
      uint8_t y = 0;
      // Horner's rule, highest coefficient first. With k = 2, secret byte 5 and random coefficient
      // 3, share 1 gets 3 ^ 5 = 6 and share 2 gets 6 ^ 5 = 3.
      for (int c = k - 1; c >= 0; c--) y = gmul(y, uint8_t(j)) ^ uint8_t(coeffs[size_t(c)]);
      ys[size_t(j - 1)][i] = char(y);
    }
  }
  base::crypto::Wipe(coeffs);
  std::vector<std::string> out;
  out.reserve(size_t(n));
  for (int j = 1; j <= n; j++) {
    out.push_back(fmt::format("{}-{}", j, base::HexEncode(ys[size_t(j - 1)])));
    base::crypto::Wipe(ys[size_t(j - 1)]);
  }
  return out;
}

namespace {

struct Share {
  uint8_t x;
  std::string y;
  ~Share() { base::crypto::Wipe(y); }
};

// Three digits at most keep `v` under 1000, so it can't overflow. Leading zeros pass: "007" is 7.
bool parseIndex(std::string_view text, uint8_t& x) {
  if (text.empty() || text.size() > 3) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 255) return false;
  x = uint8_t(v);
  return true;
}

}  // namespace

base::Result<std::string> Combine(const std::vector<std::string>& texts) {
  if (texts.size() < 2) return base::Error("need at least 2 shares");
  std::vector<Share> shares(texts.size());
  bool seen[256] = {};
  for (size_t p = 0; p < texts.size(); p++) {
    std::string_view t = base::TrimSpace(texts[p]);
    size_t dash = t.find('-');
    auto malformed = [&] { return base::Errorf("share {} is malformed", p + 1); };
    if (dash == std::string_view::npos || !parseIndex(t.substr(0, dash), shares[p].x)) return malformed();
    auto y = base::HexDecode(t.substr(dash + 1));
    if (!y) return malformed();
    shares[p].y = std::move(*y);
    if (shares[p].y.size() != shares[0].y.size()) return malformed();
    // Indices must differ, or `den` below would get a factor of 0, which has no inverse.
    if (seen[shares[p].x]) return base::Error("duplicate share");
    seen[shares[p].x] = true;
  }
  // Lagrange weights at x = 0; in GF(2^8) subtraction is exclusive-or.
  std::vector<uint8_t> weights(shares.size());
  // Weights depend on the indices alone, so one set serves every byte. For x = 1 and 2 they are
  // 0xf7 and 0xf6, and the bytes 6 and 3 give 4 ^ 1 = 5.
  for (size_t j = 0; j < shares.size(); j++) {
    uint8_t num = 1, den = 1;
    for (size_t m = 0; m < shares.size(); m++) {
      if (m == j) continue;
      num = gmul(num, shares[m].x);
      den = gmul(den, shares[m].x ^ shares[j].x);
    }
    weights[j] = gmul(num, ginv(den));
  }
  std::string secret(shares[0].y.size(), '\0');
  for (size_t i = 0; i < secret.size(); i++) {
    uint8_t b = 0;
    for (size_t j = 0; j < shares.size(); j++) b ^= gmul(weights[j], uint8_t(shares[j].y[i]));
    secret[i] = char(b);
  }
  return secret;
}

}  // namespace pki
