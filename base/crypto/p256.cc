/*
 * Converts raw scalars and points to OpenSSL objects and back. Scalars from callers and fresh
 * random candidates pass through the same range check in p256Scalar before use, and the number it
 * returns is cleared when its owner goes out of scope. Peer points arrive as an ECPublicKey, built
 * by P256ParsePublic, and P256ECDH combines one with a scalar.
 */
#include "base/crypto/p256.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include "base/crypto/hash.h"
#include "base/crypto/openssl_internal.h"

namespace base::crypto {
namespace {

const EC_GROUP* p256() {
  // Created on the first call and kept for the life of the process; callers must not free it.
  static const EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  return group;
}

// The scalar as a number, refused unless it lies in [1, n).
Result<ossl::SecretBNPtr> p256Scalar(std::string_view scalar) {
  if (scalar.size() != kP256ScalarSize) return Error("p256: a private key is 32 bytes");
  ossl::SecretBNPtr d(BN_bin2bn(ossl::bytes(scalar), int(scalar.size()), nullptr));
  if (!d) return Error("p256: out of memory");
  // Zero and n would both give the point at infinity, and n + 1 would give the same public key as
  // 1.
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(p256())) >= 0) {
    return Error("p256: invalid private key");
  }
  return d;
}

std::string p256Uncompressed(const EC_POINT* p) {
  std::string out(kP256PublicKeySize, '\0');
  size_t n = EC_POINT_point2oct(p256(), p, POINT_CONVERSION_UNCOMPRESSED, reinterpret_cast<unsigned char*>(out.data()),
                                out.size(), nullptr);
  // The point at infinity encodes to one byte and a failure returns 0; both become the empty
  // string, which p256PublicOf reports as an error.
  if (n != kP256PublicKeySize) out.clear();
  return out;
}

Result<std::string> p256PublicOf(const BIGNUM* d) {
  ossl::ECPointPtr pub(EC_POINT_new(p256()));
  if (!pub || EC_POINT_mul(p256(), pub.get(), d, nullptr, nullptr, nullptr) != 1) {
    // The error queue is per thread, so an entry left here could be mistaken for the failure of a
    // later OpenSSL call.
    ERR_clear_error();
    return Error("p256: cannot compute the public key");
  }
  std::string out = p256Uncompressed(pub.get());
  if (out.empty()) return Error("p256: cannot encode the public key");
  return out;
}

}  // namespace

std::string P256GenerateScalar() {
  // Rejection sampling: the order is just below 2^256, so a retry is all but never needed.
  for (;;) {
    std::string s = RandomBytes(kP256ScalarSize);
    if (p256Scalar(s)) return s;
    Wipe(s);
  }
}

Result<std::string> P256PublicOf(std::string_view scalar) {
  auto d = p256Scalar(scalar);
  if (!d) return d.error();
  return p256PublicOf(d->get());
}

Result<ECPublicKey> P256ParsePublic(std::string_view p) {
  if (p.size() != kP256PublicKeySize || p[0] != 0x04) {
    return Error("p256: a public key is 65 bytes of an uncompressed point");
  }
  return ECPublicKey::FromPoint(ECCurve::P256, p.substr(1, 32), p.substr(33, 32));
}

Result<std::string> P256ECDH(std::string_view scalar, const ECPublicKey& peer) {
  if (peer.curve() != ECCurve::P256) return Error("p256: the peer key is on another curve");
  auto d = p256Scalar(scalar);
  if (!d) return d.error();
  // Deriving needs the scalar only, so the own public point is not computed.
  auto own = ecKeyFromData("P-256", "", d->get());
  if (!own) return own.error();
  ossl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own->get(), nullptr));
  std::string out(32, '\0');
  // Goes in as the buffer's capacity and comes back as the bytes written; a short X coordinate is
  // padded with leading zeros to 32.
  size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.impl().pkey.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 || len != 32) {
    ERR_clear_error();
    return Error("p256: key agreement failed");
  }
  return out;
}

}  // namespace base::crypto
