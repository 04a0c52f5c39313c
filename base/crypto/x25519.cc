/*
 * Runs X25519 on raw byte strings through OpenSSL's EVP interface: each entry point checks
 * lengths, loads the bytes into key objects that free themselves on every return path, and hands
 * back a new 32-byte string or an error.
 */
#include "base/crypto/x25519.h"

#include <memory>

#include <openssl/evp.h>

#include "base/crypto/openssl_internal.h"

namespace base::crypto {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Null when OpenSSL cannot load the bytes; both callers test for that before they use the key.
PKey privateKey(std::string_view raw) {
  return PKey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, ossl::bytes(raw), raw.size()), EVP_PKEY_free);
}

}  // namespace

Result<std::string> X25519PublicOf(std::string_view sk) {
  if (sk.size() != kX25519KeySize) return Error("x25519: private key must be 32 bytes");
  PKey key = privateKey(sk);
  std::string out(kX25519KeySize, '\0');
  size_t len = out.size();
  // len goes in as the room in out and comes back as the bytes written, so a short result is
  // refused too.
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
      len != kX25519KeySize) {
    return Error("x25519: cannot derive the public key");
  }
  return out;
}

Result<std::string> X25519(std::string_view sk, std::string_view peer) {
  if (sk.size() != kX25519KeySize) return Error("x25519: private key must be 32 bytes");
  if (peer.size() != kX25519KeySize) return Error("x25519: public key must be 32 bytes");
  PKey key = privateKey(sk);
  // A peer key of small order still loads here, as its length is right; the derive step below is
  // what refuses it.
  PKey pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, ossl::bytes(peer), peer.size()), EVP_PKEY_free);
  if (!key || !pub) return Error("x25519: bad key");
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), EVP_PKEY_CTX_free);
  std::string out(kX25519KeySize, '\0');
  size_t len = out.size();
  // OpenSSL refuses an all-zero result itself, as RFC 9180 requires of DHKEM.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), pub.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
      len != kX25519KeySize) {
    return Error("x25519: key agreement failed");
  }
  return out;
}

}  // namespace base::crypto
