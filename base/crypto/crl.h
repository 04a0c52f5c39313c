// Certificate revocation lists (X.509 CRLs): parse one in DER, check who signed it, and look
// up a certificate's serial number in it.
//
//   auto crl = base::crypto::CRL::Parse(body);
//   if (crl && crl->SignedBy(root) && crl->Revokes(cert.serialNumber())) ... revoked ...
//
// The list's own dates are not looked at: callers that care read them elsewhere.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/crypto/x509.h"
#include "base/error.h"

namespace base::crypto {

class CRL {
 public:
  // One DER list; trailing bytes are an error.
  static Result<CRL> Parse(std::string_view der);

  // True when the list's signature verifies with the key of `issuer`.
  bool SignedBy(const Certificate& issuer) const;
  // True when the list names the serial number (big-endian bytes of its magnitude, as
  // Certificate::serialNumber gives it).
  bool Revokes(std::string_view serial) const;

  struct Parsed;

 private:
  explicit CRL(std::shared_ptr<const Parsed> p) : p_(std::move(p)) {}
  std::shared_ptr<const Parsed> p_;
};

}  // namespace base::crypto
