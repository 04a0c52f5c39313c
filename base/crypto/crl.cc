/*
 * Parses a DER revocation list with OpenSSL and copies its serial numbers into a set, so that a
 * lookup need not walk the list. The parsed list is kept for the signature check, and copies of a
 * CRL share both, read-only. Revokes does not look at the signature, so callers check SignedBy
 * themselves.
 */
#include "base/crypto/crl.h"

#include <set>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "base/crypto/openssl_internal.h"

namespace base::crypto {

struct CRL::Parsed {
  std::unique_ptr<X509_CRL, ossl::Deleter<X509_CRL, X509_CRL_free>> crl;
  std::set<std::string> serials;  // big-endian magnitudes
};

Result<CRL> CRL::Parse(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* end = p + der.size();
  auto out = std::make_shared<Parsed>();
  // On success d2i_X509_CRL moves p past the bytes it read, which is how the comparison with end
  // finds trailing data.
  out->crl.reset(d2i_X509_CRL(nullptr, &p, long(der.size())));
  if (!out->crl) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    char buf[256] = "malformed";
    if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
    return Errorf("x509: malformed revocation list: {}", buf);
  }
  if (p != end) return Error("x509: trailing data after revocation list");
  STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(out->crl.get());
  // For a list without entries the stack may be null; its count is then -1 and the loop does not
  // run.
  for (int i = 0; i < sk_X509_REVOKED_num(revoked); i++) {
    const ASN1_INTEGER* serial = X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(revoked, i));
    std::unique_ptr<BIGNUM, ossl::Deleter<BIGNUM, BN_free>> bn(ASN1_INTEGER_to_BN(serial, nullptr));
    if (!bn) continue;
    // BN_bn2bin writes no leading zeros, so 00 80 is stored as 80 and zero as an empty string, the
    // same forms Revokes reduces to.
    std::string bytes(size_t(BN_num_bytes(bn.get())), '\0');
    BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(bytes.data()));
    out->serials.insert(std::move(bytes));
  }
  return CRL(std::move(out));
}

bool CRL::SignedBy(const Certificate& issuer) const {
  EVP_PKEY* key = X509_get0_pubkey(issuer.parsed().x509.get());
  bool ok = key != nullptr && X509_CRL_verify(p_->crl.get(), key) == 1;
  // A failed check leaves entries in the thread's OpenSSL error queue, where a later call could
  // mistake them for its own.
  ERR_clear_error();
  return ok;
}

bool CRL::Revokes(std::string_view serial) const {
  // Serials compare as numbers: leading zero bytes say nothing.
  while (!serial.empty() && serial.front() == '\0') serial.remove_prefix(1);
  return p_->serials.contains(std::string(serial));
}

}  // namespace base::crypto
