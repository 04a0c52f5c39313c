// ML-KEM-768 after FIPS 203, sections 4 to 7. Coefficients are kept in [0, q) and every
// reduction is arithmetic (Barrett with a masked correction), so no branch or memory
// access depends on a secret; the only data-dependent loop, SampleNTT, reads public bytes.
#include "base/crypto/mlkem768.h"

#include <array>
#include <cstdint>
#include <cstring>

#include <openssl/crypto.h>

#include "base/crypto/hash.h"
#include "base/crypto/sha3.h"

namespace base::crypto {
namespace {

constexpr int kN = 256;
constexpr int kK = 3;
constexpr int kEta = 2;  // eta1 and eta2 are both 2 for ML-KEM-768
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr uint32_t kQ = 3329;
constexpr size_t kPolyBytes = 384;                  // ByteEncode12 of one polynomial
constexpr size_t kVecBytes = kPolyBytes * kK;       // 1152
constexpr size_t kC1Bytes = 32 * kDu * kK;          // 960
constexpr size_t kC2Bytes = 32 * kDv;               // 128
constexpr size_t kPRFBytes = 64 * kEta;             // 128
static_assert(kVecBytes + 32 == kMLKEM768EncapsulationKeySize);
static_assert(2 * kVecBytes + 32 + 64 == kMLKEM768DecapsulationKeySize);
static_assert(kC1Bytes + kC2Bytes == kMLKEM768CiphertextSize);

using Poly = std::array<uint16_t, kN>;
using Vec = std::array<Poly, kK>;
using Matrix = std::array<Vec, kK>;

// Keeps the compiler from turning a mask computed from secrets back into a branch.
inline uint32_t barrier(uint32_t x) {
  __asm__("" : "+r"(x));
  return x;
}

// floor(a / q) for every 32-bit a, in constant time: the Barrett estimate with
// m = floor(2^32 / q) is at most one too small, and the correction is masked.
inline uint32_t divQ(uint32_t a) {
  uint32_t t = uint32_t((uint64_t(a) * 1290167u) >> 32);
  uint32_t r = a - t * kQ;  // in [0, 2q)
  return t + (1u ^ ((r - kQ) >> 31));
}

inline uint16_t reduce(uint32_t a) { return uint16_t(a - divQ(a) * kQ); }

// a in [0, 2q) to [0, q).
inline uint16_t csub(uint32_t a) {
  uint32_t r = a - kQ;
  return uint16_t(r + (kQ & (0u - (r >> 31))));
}

inline uint16_t add(uint16_t a, uint16_t b) { return csub(uint32_t(a) + b); }
inline uint16_t sub(uint16_t a, uint16_t b) { return csub(uint32_t(a) + kQ - b); }
inline uint16_t mul(uint16_t a, uint16_t b) { return reduce(uint32_t(a) * b); }

constexpr uint32_t powMod(uint32_t base, uint32_t e) {
  uint32_t r = 1;
  for (; e > 0; --e) r = r * base % kQ;
  return r;
}

constexpr uint32_t bitRev7(uint32_t i) {
  uint32_t r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

struct Tables {
  std::array<uint16_t, 128> zeta{};   // 17^BitRev7(i)
  std::array<uint16_t, 128> gamma{};  // 17^(2 BitRev7(i) + 1)
  constexpr Tables() {
    for (uint32_t i = 0; i < 128; ++i) {
      zeta[i] = uint16_t(powMod(17, bitRev7(i)));
      gamma[i] = uint16_t(powMod(17, 2 * bitRev7(i) + 1));
    }
  }
};
constexpr Tables kTables;

// Algorithm 9.
void ntt(Poly& f) {
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = kTables.zeta[i++];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = mul(zeta, f[j + len]);
        f[j + len] = sub(f[j], t);
        f[j] = add(f[j], t);
      }
    }
  }
}

// Algorithm 10.
void invNTT(Poly& f) {
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = kTables.zeta[i--];
      for (int j = start; j < start + len; ++j) {
        uint16_t t = f[j];
        f[j] = add(t, f[j + len]);
        f[j + len] = mul(zeta, sub(f[j + len], t));
      }
    }
  }
  for (auto& c : f) c = mul(c, 3303);  // 128^-1 mod q
}

// h += f * g in the NTT domain (Algorithms 11 and 12).
void mulAcc(Poly& h, const Poly& f, const Poly& g) {
  for (int i = 0; i < 128; ++i) {
    uint16_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    uint16_t c0 = add(mul(a0, b0), mul(mul(a1, b1), kTables.gamma[i]));
    uint16_t c1 = add(mul(a0, b1), mul(a1, b0));
    h[2 * i] = add(h[2 * i], c0);
    h[2 * i + 1] = add(h[2 * i + 1], c1);
  }
}

// ByteEncode_d (Algorithm 5): d bits per coefficient, least significant first.
void encode(const Poly& f, int d, unsigned char* out) {
  uint32_t acc = 0;
  int bits = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= uint32_t(f[i]) << bits;
    bits += d;
    while (bits >= 8) {
      *out++ = uint8_t(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

// ByteDecode_d (Algorithm 6) without the reduction modulo q, which the callers of d = 12
// do or check themselves.
void decode(const unsigned char* in, int d, Poly& f) {
  uint32_t acc = 0;
  int bits = 0;
  uint32_t mask = (1u << d) - 1;
  for (int i = 0; i < kN; ++i) {
    while (bits < d) {
      acc |= uint32_t(*in++) << bits;
      bits += 8;
    }
    f[i] = uint16_t(acc & mask);
    acc >>= d;
    bits -= d;
  }
}

// Compress_d and Decompress_d (section 4.2.1); q is odd, so round(2^d x / q) never ties.
inline uint16_t compress(uint16_t x, int d) { return uint16_t(divQ((uint32_t(x) << d) + kQ / 2) & ((1u << d) - 1)); }
inline uint16_t decompress(uint16_t y, int d) { return uint16_t((uint32_t(y) * kQ + (1u << (d - 1))) >> d); }

// SampleNTT (Algorithm 7) over SHAKE128(rho || j || i). Five blocks give 560 candidates for
// 256 coefficients, which suffices except with negligible probability; then the stream is
// squeezed again, longer, and sampling goes on where it stopped.
void sampleNTT(std::string_view rho, uint8_t j, uint8_t i, Poly& a) {
  const char idx[2] = {char(j), char(i)};
  size_t length = 5 * 168;
  std::string stream = SHAKE128({rho, std::string_view(idx, 2)}, length);
  size_t pos = 0;
  int n = 0;
  while (n < kN) {
    if (pos + 3 > stream.size()) {
      length *= 2;
      stream = SHAKE128({rho, std::string_view(idx, 2)}, length);
    }
    auto c0 = uint8_t(stream[pos]), c1 = uint8_t(stream[pos + 1]), c2 = uint8_t(stream[pos + 2]);
    pos += 3;
    uint16_t d1 = uint16_t(c0 | (uint16_t(c1 & 15) << 8));
    uint16_t d2 = uint16_t((c1 >> 4) | (uint16_t(c2) << 4));
    if (d1 < kQ) a[n++] = d1;
    if (d2 < kQ && n < kN) a[n++] = d2;
  }
}

// SamplePolyCBD_2 (Algorithm 8) over PRF_2(s, b) = SHAKE256(s || b, 128).
void sampleCBD(std::string_view s, uint8_t b, Poly& f) {
  unsigned char buf[kPRFBytes];
  const char nonce = char(b);
  SHAKE256Into({s, std::string_view(&nonce, 1)}, buf, sizeof buf);
  for (int i = 0; i < kN; ++i) {
    uint32_t nib = (buf[i / 2] >> (4 * (i & 1))) & 15;
    uint32_t x = (nib & 1) + ((nib >> 1) & 1);
    uint32_t y = ((nib >> 2) & 1) + ((nib >> 3) & 1);
    f[i] = csub(x + kQ - y);
  }
  OPENSSL_cleanse(buf, sizeof buf);
}

void expandA(std::string_view rho, Matrix& a) {
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j) sampleNTT(rho, uint8_t(j), uint8_t(i), a[i][j]);
}

template <typename T>
void wipe(T& x) {
  OPENSSL_cleanse(&x, sizeof x);
}

std::string_view view(const unsigned char* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// K-PKE.KeyGen (Algorithm 13): writes ek_PKE (1184 bytes) and dk_PKE (1152 bytes).
void pkeKeyGen(std::string_view d, unsigned char* ek, unsigned char* dk) {
  unsigned char g[64];
  const char k = char(kK);
  SHA3_512Into({d, std::string_view(&k, 1)}, g);
  std::string_view rho = view(g, 32), sigma = view(g + 32, 32);
  Matrix a;
  expandA(rho, a);
  Vec s, e;
  uint8_t n = 0;
  for (auto& p : s) sampleCBD(sigma, n++, p);
  for (auto& p : e) sampleCBD(sigma, n++, p);
  for (auto& p : s) ntt(p);
  for (auto& p : e) ntt(p);
  for (int i = 0; i < kK; ++i) {
    Poly t = e[i];
    for (int j = 0; j < kK; ++j) mulAcc(t, a[i][j], s[j]);
    encode(t, 12, ek + i * kPolyBytes);
    encode(s[i], 12, dk + i * kPolyBytes);
  }
  std::memcpy(ek + kVecBytes, g, 32);
  wipe(s);
  wipe(e);
  wipe(g);
}

// K-PKE.Encrypt (Algorithm 14) with coefficients of t already checked or to be reduced.
void pkeEncrypt(std::string_view ek, std::string_view m, std::string_view r, unsigned char* c) {
  const auto* ekb = reinterpret_cast<const unsigned char*>(ek.data());
  Vec t;
  for (int i = 0; i < kK; ++i) {
    decode(ekb + i * kPolyBytes, 12, t[i]);
    for (auto& x : t[i]) x = reduce(x);
  }
  Matrix a;
  expandA(ek.substr(kVecBytes, 32), a);
  Vec y, e1;
  Poly e2;
  uint8_t n = 0;
  for (auto& p : y) sampleCBD(r, n++, p);
  for (auto& p : e1) sampleCBD(r, n++, p);
  sampleCBD(r, n++, e2);
  for (auto& p : y) ntt(p);
  for (int i = 0; i < kK; ++i) {
    Poly u{};
    for (int j = 0; j < kK; ++j) mulAcc(u, a[j][i], y[j]);
    invNTT(u);
    for (int x = 0; x < kN; ++x) u[x] = compress(add(u[x], e1[i][x]), kDu);
    encode(u, kDu, c + i * (32 * kDu));
    wipe(u);
  }
  Poly v{};
  for (int j = 0; j < kK; ++j) mulAcc(v, t[j], y[j]);
  invNTT(v);
  Poly mu;
  decode(reinterpret_cast<const unsigned char*>(m.data()), 1, mu);
  for (int x = 0; x < kN; ++x) v[x] = compress(add(add(v[x], e2[x]), decompress(mu[x], 1)), kDv);
  encode(v, kDv, c + kC1Bytes);
  wipe(y);
  wipe(e1);
  wipe(e2);
  wipe(v);
  wipe(mu);
}

// K-PKE.Decrypt (Algorithm 15): the 32-byte message.
void pkeDecrypt(std::string_view dk, std::string_view c, unsigned char m[32]) {
  const auto* cb = reinterpret_cast<const unsigned char*>(c.data());
  const auto* dkb = reinterpret_cast<const unsigned char*>(dk.data());
  Poly w{};
  for (int i = 0; i < kK; ++i) {
    Poly u, s;
    decode(cb + i * (32 * kDu), kDu, u);
    for (auto& x : u) x = decompress(x, kDu);
    ntt(u);
    decode(dkb + i * kPolyBytes, 12, s);
    for (auto& x : s) x = reduce(x);
    mulAcc(w, s, u);
    wipe(s);
  }
  invNTT(w);
  Poly v;
  decode(cb + kC1Bytes, kDv, v);
  for (int x = 0; x < kN; ++x) w[x] = compress(sub(decompress(v[x], kDv), w[x]), 1);
  encode(w, 1, m);
  wipe(w);
}

Result<void> checkEncapsulationKey(std::string_view ek) {
  if (ek.size() != kMLKEM768EncapsulationKeySize) return Error("ml-kem-768: encapsulation key of the wrong length");
  const auto* b = reinterpret_cast<const unsigned char*>(ek.data());
  for (int i = 0; i < kK; ++i) {
    Poly t;
    decode(b + i * kPolyBytes, 12, t);
    for (uint16_t x : t)
      if (x >= kQ) return Error("ml-kem-768: encapsulation key not valid");
  }
  return Ok();
}

}  // namespace

MLKEM768Keys MLKEM768GenerateKey() {
  std::string seed = RandomBytes(kMLKEM768SeedSize);
  MLKEM768Keys keys = *MLKEM768KeyFromSeed(seed);
  Wipe(seed);
  return keys;
}

Result<MLKEM768Keys> MLKEM768KeyFromSeed(std::string_view seed) {
  if (seed.size() != kMLKEM768SeedSize) return Error("ml-kem-768: seed must be 64 bytes");
  MLKEM768Keys keys;
  keys.encapsulationKey.resize(kMLKEM768EncapsulationKeySize);
  keys.decapsulationKey.resize(kMLKEM768DecapsulationKeySize);
  auto* ek = reinterpret_cast<unsigned char*>(keys.encapsulationKey.data());
  auto* dk = reinterpret_cast<unsigned char*>(keys.decapsulationKey.data());
  // Algorithm 16: dk = dk_PKE || ek || H(ek) || z.
  pkeKeyGen(seed.substr(0, 32), ek, dk);
  std::memcpy(dk + kVecBytes, ek, kMLKEM768EncapsulationKeySize);
  SHA3_256Into({keys.encapsulationKey}, dk + kVecBytes + kMLKEM768EncapsulationKeySize);
  std::memcpy(dk + kVecBytes + kMLKEM768EncapsulationKeySize + 32, seed.data() + 32, 32);
  return keys;
}

Result<KEMEncapsulation> MLKEM768Encapsulate(std::string_view ek) {
  std::string m = RandomBytes(kMLKEM768MessageSize);
  auto r = MLKEM768EncapsulateWith(ek, m);
  Wipe(m);
  return r;
}

Result<KEMEncapsulation> MLKEM768EncapsulateWith(std::string_view ek, std::string_view m) {
  BASE_RETURN_IF_ERROR(checkEncapsulationKey(ek));
  if (m.size() != kMLKEM768MessageSize) return Error("ml-kem-768: message must be 32 bytes");
  // Algorithm 17: (K, r) = G(m || H(ek)).
  unsigned char h[32], g[64];
  SHA3_256Into({ek}, h);
  SHA3_512Into({m, view(h, 32)}, g);
  KEMEncapsulation out;
  out.ciphertext.resize(kMLKEM768CiphertextSize);
  pkeEncrypt(ek, m, view(g + 32, 32), reinterpret_cast<unsigned char*>(out.ciphertext.data()));
  out.sharedSecret.assign(reinterpret_cast<const char*>(g), 32);
  wipe(g);
  return out;
}

Result<std::string> MLKEM768Decapsulate(std::string_view dk, std::string_view c) {
  if (dk.size() != kMLKEM768DecapsulationKeySize) return Error("ml-kem-768: decapsulation key of the wrong length");
  if (c.size() != kMLKEM768CiphertextSize) return Error("ml-kem-768: ciphertext of the wrong length");
  std::string_view dkPKE = dk.substr(0, kVecBytes);
  std::string_view ek = dk.substr(kVecBytes, kMLKEM768EncapsulationKeySize);
  std::string_view h = dk.substr(kVecBytes + kMLKEM768EncapsulationKeySize, 32);
  std::string_view z = dk.substr(kVecBytes + kMLKEM768EncapsulationKeySize + 32, 32);
  unsigned char hk[32];
  SHA3_256Into({ek}, hk);
  if (!ConstantTimeEqual(view(hk, 32), h)) return Error("ml-kem-768: decapsulation key not valid");

  // Algorithm 18: re-encrypt the decrypted message and keep K' only when the ciphertext
  // comes out the same, otherwise the rejection secret J(z || c), chosen by a mask.
  unsigned char m[32], g[64], kbar[32];
  pkeDecrypt(dkPKE, c, m);
  SHA3_512Into({view(m, 32), h}, g);
  SHAKE256Into({z, c}, kbar, 32);
  unsigned char again[kMLKEM768CiphertextSize];
  pkeEncrypt(ek, view(m, 32), view(g + 32, 32), again);
  uint32_t diff = 0;
  for (size_t i = 0; i < kMLKEM768CiphertextSize; ++i) diff |= uint8_t(c[i]) ^ again[i];
  uint32_t reject = barrier(0u - ((diff + 0xff) >> 8));  // all ones when they differ
  std::string ss(32, '\0');
  for (int i = 0; i < 32; ++i) ss[i] = char(g[i] ^ (uint8_t(reject) & (g[i] ^ kbar[i])));
  wipe(m);
  wipe(g);
  wipe(kbar);
  wipe(again);
  return ss;
}

}  // namespace base::crypto
