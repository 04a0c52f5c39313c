// ECDSA public keys on the NIST curves P-256 and P-384, and the verification of signatures
// whose (r, s) travel as plain big-endian numbers (the JOSE form, and a TEE report's form
// once its byte order is turned round).
//
//   auto key = base::crypto::ECPublicKey::FromPoint(ECCurve::P384, x, y);  // 48 bytes each
//   bool ok = key->Verify(SHA384(message), sig.substr(0, 48), sig.substr(48));
//
// A key is made only from a point that lies on its curve. Copies share one key.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::crypto {

enum class ECCurve { P256, P384 };

// "P-256", "P-384".
std::string_view ECCurveName(ECCurve curve);
// The size of a coordinate, of r and of s: 32 for P-256, 48 for P-384.
size_t ECCoordinateSize(ECCurve curve);

class ECPublicKey {
 public:
  // From the affine coordinates as big-endian bytes of exactly the curve's coordinate size.
  // A point off the curve, or a coordinate outside the field, is refused.
  static Result<ECPublicKey> FromPoint(ECCurve curve, std::string_view x, std::string_view y);

  ECCurve curve() const;
  // The coordinates, big-endian, each of the curve's coordinate size.
  const std::string& x() const;
  const std::string& y() const;

  // True when (r, s), unsigned big-endian numbers of any length, is a valid signature of
  // `digest` under this key. A number wider than the curve's order never verifies.
  bool Verify(std::string_view digest, std::string_view r, std::string_view s) const;

  friend bool operator==(const ECPublicKey& a, const ECPublicKey& b) {
    return a.curve() == b.curve() && a.x() == b.x() && a.y() == b.y();
  }

  struct Impl;
  const Impl& impl() const { return *p_; }

 private:
  explicit ECPublicKey(std::shared_ptr<const Impl> p) : p_(std::move(p)) {}
  std::shared_ptr<const Impl> p_;
};

}  // namespace base::crypto
