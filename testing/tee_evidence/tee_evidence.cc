/*
 * Makes test keys with OpenSSL and uses them to sign certificates, revocation lists, tokens and
 * SEV-SNP reports. Two signing paths exist: certificates and lists go through signingContext,
 * which hashes with SHA-384 and also handles RSA-PSS, while tokens and reports hash first and call
 * Key::SignDigest, which takes EC keys only and returns raw r and s. VCEKExtensions and
 * SNPReport::Sign must be given the same chip and TCB values if certificate and report are to
 * agree. A failed library call aborts the process through must, so error paths do not release what
 * they hold.
 */
#include "testing/tee_evidence/tee_evidence.h"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/crypto/hash.h"
#include "base/crypto/pem.h"
#include "base/encoding.h"

namespace tee_evidence {

// Owns the OpenSSL key. Copies of a Key share one Impl through a const shared_ptr, so the key is
// freed once, with the last copy. An RSA key leaves curve empty, which is how the EC-only methods
// recognise and refuse it.
struct Key::Impl {
  EVP_PKEY* pkey = nullptr;
  bool pss = false;
  std::optional<base::crypto::ECCurve> curve;
  ~Impl() { EVP_PKEY_free(pkey); }
};

namespace {

// Test builders have no way to recover from a library failure; stop loudly.
[[noreturn]] void fail(const char* what) {
  // Zero means the failure left nothing in OpenSSL's error queue, as when a check of our own
  // fails; the message then ends after `what`.
  unsigned long code = ERR_get_error();
  char buf[256] = "";
  if (code) ERR_error_string_n(code, buf, sizeof buf);
  std::fprintf(stderr, "tee_evidence: %s: %s\n", what, buf);
  std::abort();
}

void must(bool ok, const char* what) {
  if (!ok) fail(what);
}

// Takes over a buffer that an i2d function allocated and frees it. Callers check that len is
// positive first, since a negative one would turn into a huge size here.
std::string der(int len, unsigned char* bytes) {
  std::string out(reinterpret_cast<char*>(bytes), size_t(len));
  OPENSSL_free(bytes);
  return out;
}

// Pads on the left with zeros, so a 47-byte number at width 48 starts with one zero byte. A number
// too wide for the field aborts instead of being cut.
std::string bnFixed(const BIGNUM* n, size_t width) {
  std::string out(width, '\0');
  must(BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), int(width)) == int(width), "bn width");
  return out;
}

// Signs with the key's scheme: SHA-384, with PSS (salt of the digest's length) for RSA.
EVP_MD_CTX* signingContext(const Key& signer) {
  // The caller frees the returned context; pctx belongs to it and must not be freed separately.
  // The digest is SHA-384 even for a P-256 signer.
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  must(md && EVP_DigestSignInit(md, &pctx, EVP_sha384(), nullptr, signer.impl().pkey) == 1, "sign init");
  if (signer.impl().pss) {
    must(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
             EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1 &&
             EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha384()) == 1,
         "pss");
  }
  return md;
}

// Allocates a new value that the caller must free. Anything finer than a second is dropped.
ASN1_TIME* asn1Time(base::Time t) { return ASN1_TIME_set(nullptr, time_t(t.UnixSeconds())); }

}  // namespace

Key Key::P256() {
  auto impl = std::make_shared<Impl>();
  impl->pkey = EVP_EC_gen("P-256");
  must(impl->pkey != nullptr, "P-256 key");
  impl->curve = base::crypto::ECCurve::P256;
  return Key(impl);
}

Key Key::P384() {
  auto impl = std::make_shared<Impl>();
  impl->pkey = EVP_EC_gen("P-384");
  must(impl->pkey != nullptr, "P-384 key");
  impl->curve = base::crypto::ECCurve::P384;
  return Key(impl);
}

// The key itself is a plain 2048-bit RSA key; the pss flag is what makes signingContext choose the
// padding. ecPublic and SignDigest abort on it.
Key Key::RSAPSS() {
  auto impl = std::make_shared<Impl>();
  impl->pkey = EVP_RSA_gen(2048);
  must(impl->pkey != nullptr, "RSA key");
  impl->pss = true;
  return Key(impl);
}

// Unlike the other builders, this reports bad input to the caller: text without a readable private
// key, a key that is not EC, or another curve gives nullopt.
std::optional<Key> Key::FromPEM(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  must(bio != nullptr, "bio");
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (pkey == nullptr) return std::nullopt;
  // Impl takes the key before the checks below, so the early returns free it.
  auto impl = std::make_shared<Impl>();
  impl->pkey = pkey;
  char group[64] = "";
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) {
    return std::nullopt;
  }
  const std::string_view name(group, len);
  // The same curve goes by an SECG or X9.62 name and a NIST name, so both spellings are accepted.
  if (name == "prime256v1" || name == "P-256") {
    impl->curve = base::crypto::ECCurve::P256;
  } else if (name == "secp384r1" || name == "P-384") {
    impl->curve = base::crypto::ECCurve::P384;
  } else {
    return std::nullopt;
  }
  return Key(impl);
}

// No cipher is passed, so the PEM is unencrypted and FromPEM can read it without a passphrase.
std::string Key::privatePEM() const {
  BIO* bio = BIO_new(BIO_s_mem());
  must(bio != nullptr && PEM_write_bio_PrivateKey(bio, p_->pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1,
       "private key PEM");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own memory, so it has to be copied before BIO_free.
  std::string out(data, size_t(n));
  BIO_free(bio);
  return out;
}

base::crypto::ECPublicKey Key::ecPublic() const {
  must(p_->curve.has_value(), "not an EC key");
  // Starting from null makes OpenSSL allocate both numbers, which are freed below once bnFixed has
  // copied them out.
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  must(EVP_PKEY_get_bn_param(p_->pkey, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
           EVP_PKEY_get_bn_param(p_->pkey, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1,
       "EC point");
  size_t w = base::crypto::ECCoordinateSize(*p_->curve);
  auto key = base::crypto::ECPublicKey::FromPoint(*p_->curve, bnFixed(x, w), bnFixed(y, w));
  BN_free(x);
  BN_free(y);
  must(bool(key), "EC import");
  return *key;
}

std::string Key::publicPEM() const {
  unsigned char* out = nullptr;
  int len = i2d_PUBKEY(p_->pkey, &out);
  must(len > 0, "public key DER");
  return base::crypto::PEMEncode("PUBLIC KEY", der(len, out));
}

// Signs the bytes as given, without hashing, so the caller picks the hash. ECDSA uses only as many
// leading bits as the curve's order has: with P-256, a 48-byte SHA-384 digest counts for its first
// 32 bytes.
std::pair<std::string, std::string> Key::SignDigest(std::string_view digest) const {
  must(p_->curve.has_value(), "not an EC key");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(p_->pkey, nullptr);
  size_t len = 0;
  must(ctx && EVP_PKEY_sign_init(ctx) == 1 &&
           EVP_PKEY_sign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1,
       "sign size");
  // The first call gave only the largest possible size. The second sets len to the real one, which
  // varies because DER drops leading zeros, so parsing below must use len and not sig.size().
  std::string sig(len, '\0');
  must(EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1,
       "sign");
  EVP_PKEY_CTX_free(ctx);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
  ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, long(len));
  must(s != nullptr, "signature DER");
  size_t w = base::crypto::ECCoordinateSize(*p_->curve);
  auto out = std::pair{bnFixed(ECDSA_SIG_get0_r(s), w), bnFixed(ECDSA_SIG_get0_s(s), w)};
  ECDSA_SIG_free(s);
  return out;
}

// The issuer's name and the signing key are independent: nothing checks that `signer` is the key
// in `issuer`, so a test can build a chain whose names match but whose signature does not verify.
base::crypto::Certificate MakeCertificate(const CertSpec& spec, const Key& subject, const Key& signer,
                                          const base::crypto::Certificate* issuer) {
  X509* x = X509_new();
  must(x && X509_set_version(x, X509_VERSION_3) == 1, "certificate");
  // Passing through a number drops leading zero bytes, so "\x00\x01" and "\x01" give the same
  // serial.
  BIGNUM* serial = BN_bin2bn(reinterpret_cast<const unsigned char*>(spec.serial.data()), int(spec.serial.size()), nullptr);
  must(serial && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x)) != nullptr, "serial");
  BN_free(serial);
  X509_NAME* name = X509_get_subject_name(x);
  must(X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(spec.commonName.data()),
                                  int(spec.commonName.size()), -1, 0) == 1,
       "subject");
  // The parent is parsed only for its subject name, which is copied, so it can be freed at once.
  // The self-issued branch relies on the common name having been added already.
  if (issuer) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(issuer->der().data());
    X509* parent = d2i_X509(nullptr, &p, long(issuer->der().size()));
    must(parent && X509_set_issuer_name(x, X509_get_subject_name(parent)) == 1, "issuer");
    X509_free(parent);
  } else {
    must(X509_set_issuer_name(x, name) == 1, "issuer");
  }
  ASN1_TIME* nb = asn1Time(spec.notBefore);
  ASN1_TIME* na = asn1Time(spec.notAfter);
  must(nb && na && X509_set1_notBefore(x, nb) == 1 && X509_set1_notAfter(x, na) == 1, "validity");
  ASN1_TIME_free(nb);
  ASN1_TIME_free(na);
  must(X509_set_pubkey(x, subject.impl().pkey) == 1, "public key");
  // Without isCA the certificate carries no basic constraints or key usage at all, unless
  // spec.extensions adds them.
  if (spec.isCA) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                              std::pair{NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      must(ext && X509_add_ext(x, ext, -1) == 1, "CA extension");
      X509_EXTENSION_free(ext);
    }
  }
  // Each value becomes the content of the extension's octet string unchanged, so the caller
  // supplies any DER wrapping. These extensions are marked non-critical. X509_add_ext stores a
  // copy, which is why all three objects are freed here.
  for (const auto& [oid, value] : spec.extensions) {
    ASN1_OBJECT* obj = OBJ_txt2obj(oid.c_str(), 1);
    ASN1_OCTET_STRING* data = ASN1_OCTET_STRING_new();
    must(obj && data && ASN1_OCTET_STRING_set(data, reinterpret_cast<const unsigned char*>(value.data()), int(value.size())) == 1,
         "extension value");
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, data);
    must(ext && X509_add_ext(x, ext, -1) == 1, "extension");
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(data);
    ASN1_OBJECT_free(obj);
  }
  // Signing comes last because the signature covers every field set above.
  EVP_MD_CTX* md = signingContext(signer);
  must(X509_sign_ctx(x, md) > 0, "certificate signature");
  EVP_MD_CTX_free(md);
  unsigned char* out = nullptr;
  int len = i2d_X509(x, &out);
  must(len > 0, "certificate DER");
  X509_free(x);
  // Parsing the encoded bytes back gives callers a certificate that holds exactly what was signed,
  // and stops at once if our own parser rejects it.
  auto cert = base::crypto::Certificate::Parse(der(len, out));
  must(bool(cert), "certificate parse");
  return *cert;
}

std::string CertificatePEM(const base::crypto::Certificate& cert) {
  return base::crypto::PEMEncode("CERTIFICATE", cert.der());
}

// The list is valid for a week from thisUpdate, which also serves as each entry's revocation date.
// With no serials it is a signed list that revokes nothing.
std::string MakeCRL(const base::crypto::Certificate& issuer, const Key& signer, const std::vector<std::string>& serials,
                    base::Time thisUpdate) {
  X509_CRL* crl = X509_CRL_new();
  // The encoded value 1 stands for a version 2 list.
  must(crl && X509_CRL_set_version(crl, 1) == 1, "crl");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(issuer.der().data());
  X509* parent = d2i_X509(nullptr, &p, long(issuer.der().size()));
  must(parent && X509_CRL_set_issuer_name(crl, X509_get_subject_name(parent)) == 1, "crl issuer");
  X509_free(parent);
  ASN1_TIME* last = asn1Time(thisUpdate);
  ASN1_TIME* next = asn1Time(thisUpdate + base::kHour * 24 * 7);
  must(X509_CRL_set1_lastUpdate(crl, last) == 1 && X509_CRL_set1_nextUpdate(crl, next) == 1, "crl dates");
  for (const std::string& s : serials) {
    X509_REVOKED* r = X509_REVOKED_new();
    BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(s.data()), int(s.size()), nullptr);
    ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
    // X509_CRL_add0_revoked takes ownership of r, so only the serial and its number are freed
    // below.
    must(r && serial && X509_REVOKED_set_serialNumber(r, serial) == 1 && X509_REVOKED_set_revocationDate(r, last) == 1 &&
             X509_CRL_add0_revoked(crl, r) == 1,
         "crl entry");
    ASN1_INTEGER_free(serial);
    BN_free(bn);
  }
  ASN1_TIME_free(last);
  ASN1_TIME_free(next);
  // Sorting reorders the entries by serial and so changes the encoded content; it has to happen
  // before the signature.
  X509_CRL_sort(crl);
  EVP_MD_CTX* md = signingContext(signer);
  must(X509_CRL_sign_ctx(crl, md) > 0, "crl signature");
  EVP_MD_CTX_free(md);
  unsigned char* out = nullptr;
  int len = i2d_X509_CRL(crl, &out);
  must(len > 0, "crl DER");
  X509_CRL_free(crl);
  return der(len, out);
}

// The content is the shortest signed form: 127 gives 02 01 7f, but 128 needs a leading zero byte
// and gives 02 02 00 80.
std::string DERInteger(int64_t v) {
  ASN1_INTEGER* n = ASN1_INTEGER_new();
  must(n && ASN1_INTEGER_set_int64(n, v) == 1, "integer");
  unsigned char* out = nullptr;
  int len = i2d_ASN1_INTEGER(n, &out);
  ASN1_INTEGER_free(n);
  must(len > 0, "integer DER");
  return der(len, out);
}

// The signature covers the encoded text, dot included, not the JSON. A P-384 key gives 48 + 48 =
// 96 signature bytes, as ES384 requires; a P-256 key gives 64.
std::string SignJWT(const Key& key, std::string_view headerJSON, std::string_view payloadJSON) {
  std::string input = base::Base64URLEncode(headerJSON) + "." + base::Base64URLEncode(payloadJSON);
  auto [r, s] = key.SignDigest(base::crypto::SHA384(input));
  return input + "." + base::Base64URLEncode(r + s);
}

std::string JWK(std::string_view kid, const base::crypto::ECPublicKey& key, std::string_view use, std::string_view alg,
                const std::vector<base::crypto::Certificate>& x5c) {
  nlohmann::ordered_json j{{"kty", "EC"},
                           {"crv", std::string(base::crypto::ECCurveName(key.curve()))},
                           {"kid", std::string(kid)},
                           {"x", base::Base64URLEncode(key.x())},
                           {"y", base::Base64URLEncode(key.y())}};
  if (!use.empty()) j["use"] = std::string(use);
  if (!alg.empty()) j["alg"] = std::string(alg);
  if (!x5c.empty()) {
    j["x5c"] = nlohmann::ordered_json::array();
    for (const auto& c : x5c) j["x5c"].push_back(base::Base64Encode(c.der()));
  }
  return j.dump();
}

// Joins the texts without parsing them, so a deliberately malformed key reaches the verifier as
// written. An empty list gives {"keys":[]}.
std::string JWKSet(const std::vector<std::string>& jwks) {
  std::string out = "{\"keys\":[";
  for (size_t i = 0; i < jwks.size(); i++) out += (i ? "," : "") + jwks[i];
  return out + "]}";
}

namespace {
// Low byte first; the buffer must already reach at + n. The default policy, 1 << 17 written at
// offset 8, sets byte 10 to 0x02.
void putLE(std::string& buf, size_t at, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; i++) buf[at + i] = char((v >> (8 * i)) & 0xff);
}
}  // namespace

std::string SNPReport::Sign(const Key& vcek) const {
  std::string r(1184, '\0');
  putLE(r, 0, version, 4);
  putLE(r, 8, policy, 8);
  putLE(r, 48, vmpl, 4);
  putLE(r, 52, signatureAlgorithm, 4);
  // Longer values are cut to the field, but replace always removes the full width, so a shorter
  // value would shrink the report and shift everything after it. Report data and chip ID need 64
  // bytes, the measurement 48.
  r.replace(80, 64, reportData.substr(0, 64));
  r.replace(144, 48, measurement.substr(0, 48));
  // The TCB version is eight bytes from offset 384; the four between the second and third
  // component stay zero.
  r[384] = char(tcb[0]);
  r[385] = char(tcb[1]);
  r[390] = char(tcb[2]);
  r[391] = char(tcb[3]);
  r.replace(416, 64, chipID.substr(0, 64));
  auto [sr, ss] = vcek.SignDigest(base::crypto::SHA384(std::string_view(r).substr(0, 672)));
  // SignDigest returns big-endian numbers, so each is reversed. With a P-384 key r fills 672 to
  // 719 and leaves 720 to 743 zero, and s starts at 744.
  for (size_t i = 0; i < sr.size(); i++) r[672 + i] = sr[sr.size() - 1 - i];
  for (size_t i = 0; i < ss.size(); i++) r[744 + i] = ss[ss.size() - 1 - i];
  return r;
}

// The order of tcb is the one SNPReport uses, with the fourth component under arc 8 and not 4. The
// components are DER integers, while the chip ID goes in as bare bytes without a DER header.
std::vector<std::pair<std::string, std::string>> VCEKExtensions(std::string_view chipID, const uint8_t tcb[4]) {
  return {{"1.3.6.1.4.1.3704.1.3.1", DERInteger(tcb[0])},
          {"1.3.6.1.4.1.3704.1.3.2", DERInteger(tcb[1])},
          {"1.3.6.1.4.1.3704.1.3.3", DERInteger(tcb[2])},
          {"1.3.6.1.4.1.3704.1.3.8", DERInteger(tcb[3])},
          {"1.3.6.1.4.1.3704.1.4", std::string(chipID)}};
}

// The report is binary and needs base64; the certificates are already text and go in as PEM.
std::string SNPEvidenceJSON(std::string_view report, std::string_view vcekPEM, std::string_view askPEM) {
  nlohmann::ordered_json j{{"report", base::Base64Encode(report)}, {"vcek", std::string(vcekPEM)}};
  if (!askPEM.empty()) j["ask"] = std::string(askPEM);
  return j.dump();
}

}  // namespace tee_evidence
