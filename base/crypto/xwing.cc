/*
 * Joins ML-KEM-768 and X25519 into one KEM. The private key is only a seed, and expand rebuilds
 * both component keys from it whenever the public key is derived or a ciphertext opened. Sender
 * and receiver each reach the same two component secrets and pass them to combine, which must get
 * identical inputs on both sides.
 */
#include "base/crypto/xwing.h"

#include "base/crypto/hash.h"
#include "base/crypto/sha3.h"
#include "base/crypto/x25519.h"

namespace base::crypto {
namespace {

// The combiner's domain label, the six bytes \.//^\ .
constexpr std::string_view kLabel = "\\.//^\\";

// The destructor wipes the private halves on every way out, including an error return after expand
// has filled only part of it.
struct Expanded {
  MLKEM768Keys mlkem;
  std::string x25519Private;
  std::string x25519Public;
  ~Expanded() {
    Wipe(mlkem.decapsulationKey);
    Wipe(x25519Private);
  }
};

Result<void> expand(std::string_view sk, Expanded& out) {
  if (sk.size() != kXWingPrivateKeySize) return Error("x-wing: private key must be 32 bytes");
  // Of the 96 bytes, the first 64 seed ML-KEM and the last 32 are the X25519 private key.
  std::string seed = SHAKE256({sk}, 96);
  auto keys = MLKEM768KeyFromSeed(std::string_view(seed).substr(0, 64));
  out.x25519Private = seed.substr(64);
  // Both halves have been used by now. Wiping before `keys` is checked means a failed derivation
  // leaves no seed behind.
  Wipe(seed);
  if (!keys) return keys.error();
  out.mlkem = std::move(*keys);
  auto pub = X25519PublicOf(out.x25519Private);
  if (!pub) return pub.error();
  out.x25519Public = std::move(*pub);
  return Ok();
}

// The first four inputs are 32 bytes each, so no separators are needed to keep them apart; their
// order must not change.
std::string combine(std::string_view ssM, std::string_view ssX, std::string_view ctX, std::string_view pkX) {
  return SHA3_256({ssM, ssX, ctX, pkX, kLabel});
}

}  // namespace

std::string XWingGenerateKey() { return RandomBytes(kXWingPrivateKeySize); }

Result<std::string> XWingPublicOf(std::string_view sk) {
  Expanded e;
  BASE_RETURN_IF_ERROR(expand(sk, e));
  return e.mlkem.encapsulationKey + e.x25519Public;
}

Result<KEMEncapsulation> XWingEncapsulate(std::string_view pk) {
  std::string seed = RandomBytes(kXWingEncapsulationSeedSize);
  auto r = XWingEncapsulateWith(pk, seed);
  Wipe(seed);
  return r;
}

Result<KEMEncapsulation> XWingEncapsulateWith(std::string_view pk, std::string_view seed) {
  if (pk.size() != kXWingPublicKeySize) return Error("x-wing: public key must be 1216 bytes");
  if (seed.size() != kXWingEncapsulationSeedSize) return Error("x-wing: encapsulation seed must be 64 bytes");
  std::string_view pkM = pk.substr(0, kMLKEM768EncapsulationKeySize);
  std::string_view pkX = pk.substr(kMLKEM768EncapsulationKeySize);
  std::string_view ekX = seed.substr(32);
  auto ctX = X25519PublicOf(ekX);
  if (!ctX) return ctX.error().wrap("x-wing");
  // Unlike XWingDecapsulate, this side returns an error when the X25519 step fails.
  auto ssX = X25519(ekX, pkX);
  if (!ssX) return ssX.error().wrap("x-wing");
  auto m = MLKEM768EncapsulateWith(pkM, seed.substr(0, 32));
  if (!m) return m.error().wrap("x-wing");
  KEMEncapsulation out;
  out.sharedSecret = combine(m->sharedSecret, *ssX, *ctX, pkX);
  // 1088 bytes of ML-KEM ciphertext and the 32-byte share make 1120, and XWingDecapsulate splits
  // at the same place.
  out.ciphertext = std::move(m->ciphertext) + *ctX;
  Wipe(m->sharedSecret);
  Wipe(*ssX);
  return out;
}

Result<std::string> XWingDecapsulate(std::string_view sk, std::string_view ct) {
  if (ct.size() != kXWingCiphertextSize) return Error("x-wing: ciphertext must be 1120 bytes");
  Expanded e;
  BASE_RETURN_IF_ERROR(expand(sk, e));
  std::string_view ctM = ct.substr(0, kMLKEM768CiphertextSize);
  std::string_view ctX = ct.substr(kMLKEM768CiphertextSize);
  auto ssM = MLKEM768Decapsulate(e.mlkem.decapsulationKey, ctM);
  if (!ssM) return ssM.error().wrap("x-wing");
  // With keys of the right length the X25519 step fails only on an all-zero result, which
  // X-Wing does not refuse: the combiner then hashes zeros, and the ML-KEM secret keeps
  // the result secret. The share is public, so the difference in path reveals nothing.
  std::string ssX = X25519(e.x25519Private, ctX).value_or(std::string(32, '\0'));
  std::string ss = combine(*ssM, ssX, ctX, e.x25519Public);
  Wipe(*ssM);
  Wipe(ssX);
  return ss;
}

}  // namespace base::crypto
