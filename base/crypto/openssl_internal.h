// What the OpenSSL-backed files of base/crypto share with each other; never included
// outside base/crypto, so OpenSSL's headers stay out of the public ones.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/crypto/ecdsa.h"
#include "base/crypto/public_key.h"
#include "base/crypto/x509.h"

namespace base::crypto {

namespace ossl {
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
// For a private scalar: cleared before it is freed.
using SecretBNPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using ECGroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using ECPointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
// OpenSSL takes its input as unsigned bytes; ours is held in strings.
inline const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
}  // namespace ossl

struct ECPublicKey::Impl {
  ECCurve curve;
  std::string x, y;
  ossl::PKeyPtr pkey;
};

// An OpenSSL key of the named curve ("P-256", "P-384") from its uncompressed public point
// and, for a key pair, its private scalar. The point must already be checked; a private
// key that only derives secrets may leave it empty.
Result<ossl::PKeyPtr> ecKeyFromData(std::string_view group, const std::string& uncompressed, const BIGNUM* priv);
// The P-256 or P-384 key an OpenSSL key holds; nothing for other keys and curves.
std::optional<ECPublicKey> ECPublicKeyOf(EVP_PKEY* pkey);
// The kind of a subject key and its Ed25519 or ECDSA form.
Result<PublicKey> publicKeyOf(EVP_PKEY* pkey);

struct Certificate::Parsed {
  ossl::X509Ptr x509;
  std::string der;
  KeyKind keyKind = KeyKind::Other;
  std::string ed25519Key;
  std::optional<ECPublicKey> ecKey;
  std::string serial;
  std::string serialDecimal;
  std::string subjectCN, issuerCN;
  Time notBefore, notAfter;
  bool isCA = false;
  int maxPathLen = -1;
  uint32_t keyUsage = 0;
  std::vector<ExtKeyUsage> extKeyUsage;
  std::vector<std::string> uris, dnsNames, ips;
};

}  // namespace base::crypto
