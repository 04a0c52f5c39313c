/*
 * Joins ML-KEM-768 and X25519 into one exchange by running both and concatenating their outputs,
 * ML-KEM first. Shares are split at fixed offsets after a single check of the total length. If
 * either half fails, the whole operation fails, so no caller gets a secret built from one
 * algorithm alone.
 */
#include "base/crypto/x25519mlkem768.h"

#include "base/crypto/hash.h"
#include "base/crypto/x25519.h"

namespace base::crypto {

// Each copy owns its strings and so wipes its own; share is public and is left alone.
X25519MLKEM768Keys::~X25519MLKEM768Keys() {
  Wipe(mlkemDecapsulationKey);
  Wipe(x25519Private);
}

X25519MLKEM768Keys X25519MLKEM768GenerateKey() {
  MLKEM768Keys mlkem = MLKEM768GenerateKey();
  X25519MLKEM768Keys keys;
  keys.x25519Private = RandomBytes(kX25519KeySize);
  // A 32-byte private key always has a public key.
  keys.share = std::move(mlkem.encapsulationKey) + *X25519PublicOf(keys.x25519Private);
  keys.mlkemDecapsulationKey = std::move(mlkem.decapsulationKey);
  return keys;
}

Result<KEMEncapsulation> X25519MLKEM768Encapsulate(std::string_view clientShare) {
  if (clientShare.size() != kX25519MLKEM768ClientShareSize) {
    return Error("x25519mlkem768: client share must be 1216 bytes");
  }
  std::string_view ek = clientShare.substr(0, kMLKEM768EncapsulationKeySize);
  std::string_view peerX = clientShare.substr(kMLKEM768EncapsulationKeySize);
  auto m = MLKEM768Encapsulate(ek);
  if (!m) return m.error().wrap("x25519mlkem768");
  std::string ephemeral = RandomBytes(kX25519KeySize);
  auto ownX = X25519PublicOf(ephemeral);
  auto ssX = X25519(ephemeral, peerX);
  // Both uses of the scalar are over, so it goes before any of the returns below.
  Wipe(ephemeral);
  if (!ownX) return ownX.error().wrap("x25519mlkem768");
  if (!ssX) {
    Wipe(m->sharedSecret);
    return ssX.error().wrap("x25519mlkem768");
  }
  KEMEncapsulation out;
  out.ciphertext = std::move(m->ciphertext) + *ownX;
  // Adding two named strings builds a third, so both halves still sit in their own buffers and are
  // wiped separately.
  out.sharedSecret = m->sharedSecret + *ssX;
  Wipe(m->sharedSecret);
  Wipe(*ssX);
  return out;
}

Result<std::string> X25519MLKEM768Decapsulate(const X25519MLKEM768Keys& keys, std::string_view serverShare) {
  if (serverShare.size() != kX25519MLKEM768ServerShareSize) {
    return Error("x25519mlkem768: server share must be 1120 bytes");
  }
  auto ssM = MLKEM768Decapsulate(keys.mlkemDecapsulationKey, serverShare.substr(0, kMLKEM768CiphertextSize));
  if (!ssM) return ssM.error().wrap("x25519mlkem768");
  // 1120 - 1088 leaves 32 bytes, so the peer key always passes X25519's length check.
  auto ssX = X25519(keys.x25519Private, serverShare.substr(kMLKEM768CiphertextSize));
  if (!ssX) {
    Wipe(*ssM);
    return ssX.error().wrap("x25519mlkem768");
  }
  std::string ss = *ssM + *ssX;
  Wipe(*ssM);
  Wipe(*ssX);
  return ss;
}

}  // namespace base::crypto
