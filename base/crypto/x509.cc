/*
 * Turns DER certificates into parsed values, issues Ed25519-signed ones and checks signatures and
 * chains, all over OpenSSL. Parse reads the fields once into a Parsed object that also keeps the
 * X509 handle; the plain accessors return stored fields, while extension, SignedBy and VerifyChain
 * go back to the handle. CreateCertificate builds and signs an X509, then sends its encoding
 * through Parse, so issued and received certificates meet the same checks. OpenSSL's error queue
 * is shared by all calls on a thread, which is why several functions clear it.
 */
#include "base/crypto/x509.h"

#include <arpa/inet.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/crypto/ed25519.h"
#include "base/crypto/openssl_internal.h"

namespace base::crypto {

namespace {

using ossl::Deleter;
using ossl::PKeyPtr;
using ossl::X509Ptr;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using ossl::BNPtr;

// Frees the stack but not the certificates in it: VerifyChain pushes borrowed pointers without
// taking references, so freeing the elements too would release certificates that their Certificate
// objects still use.
void freeX509Stack(STACK_OF(X509) * s) { sk_X509_free(s); }
using X509StackPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), freeX509Stack>>;

// The most recent OpenSSL error as text, clearing the queue.
std::string sslError() {
  // ERR_get_error takes the oldest queued entry, so the text names the first error since the last
  // clear; anything queued after it is dropped.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// A missing or unreadable time becomes the zero Time, not an error. ASN1_TIME_to_tm fills tm in
// UTC, hence timegm, which applies no local zone.
Time fromASN1(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return Time();
  return Time::Unix(timegm(&tm));
}

std::string commonName(const X509_NAME* name) {
  if (name == nullptr) return "";
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return "";
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), size_t(n));
  OPENSSL_free(utf8);
  return out;
}

std::string asn1String(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), size_t(ASN1_STRING_length(s)));
}

struct UsageName {
  ExtKeyUsage usage;
  int nid;
};
// Read in both directions: Parse maps NID to usage, CreateCertificate usage to NID. A usage
// without a row is skipped silently in both, so a new ExtKeyUsage value needs one.
constexpr UsageName kUsageNIDs[] = {
    {ExtKeyUsage::ServerAuth, NID_server_auth},       {ExtKeyUsage::ClientAuth, NID_client_auth},
    {ExtKeyUsage::CodeSigning, NID_code_sign},        {ExtKeyUsage::EmailProtection, NID_email_protect},
    {ExtKeyUsage::TimeStamping, NID_time_stamp},      {ExtKeyUsage::OCSPSigning, NID_OCSP_sign},
    {ExtKeyUsage::Any, NID_anyExtendedKeyUsage},
};

// Our key-usage bits in RFC 5280 bit order; OpenSSL's bit string uses the same order.
constexpr int kKeyUsageBits = 7;

}  // namespace

// Copies out raw bytes for Ed25519 and the result of ECPublicKeyOf for EC; for RSA and RSA-PSS it
// records only the kind. Other algorithms are not an error: kind then keeps its initial value.
Result<PublicKey> publicKeyOf(EVP_PKEY* pub) {
  PublicKey out;
  if (EVP_PKEY_id(pub) == EVP_PKEY_ED25519) {
    std::string key(kEd25519PublicKeySize, '\0');
    size_t len = key.size();
    if (EVP_PKEY_get_raw_public_key(pub, reinterpret_cast<unsigned char*>(key.data()), &len) != 1 ||
        len != kEd25519PublicKeySize) {
      return Error("malformed ed25519 public key");
    }
    out.ed25519 = std::move(key);
    out.kind = KeyKind::Ed25519;
  } else if (EVP_PKEY_get_base_id(pub) == EVP_PKEY_EC) {
    out.kind = KeyKind::ECDSA;
    out.ecdsa = ECPublicKeyOf(pub);
  } else if (EVP_PKEY_get_base_id(pub) == EVP_PKEY_RSA || EVP_PKEY_get_base_id(pub) == EVP_PKEY_RSA_PSS) {
    out.kind = KeyKind::RSA;
  }
  return out;
}

Result<Certificate> Certificate::Parse(std::string_view der) {
  const unsigned char* p = ossl::bytes(der);
  X509Ptr x(d2i_X509(nullptr, &p, long(der.size())));
  if (!x) return Error("x509: malformed certificate: " + sslError());
  // d2i_X509 moves p past what it consumed, so p must land on the end of der. With a 500-byte
  // certificate in a 503-byte input, p stops 3 bytes short and the input is refused.
  if (p != ossl::bytes(der) + der.size()) return Error("x509: trailing data after certificate");
  auto out = std::make_shared<Parsed>();
  out->der = std::string(der);

  // Reading the cached extensions also validates them; a certificate OpenSSL marks
  // invalid (duplicate or malformed extensions) is refused here.
  uint32_t flags = X509_get_extension_flags(x.get());
  if (flags & EXFLAG_INVALID) return Error("x509: malformed certificate extensions");

  EVP_PKEY* pub = X509_get0_pubkey(x.get());
  if (pub == nullptr) return Error("x509: malformed public key");
  auto key = publicKeyOf(pub);
  if (!key) return key.error().wrap("x509");
  out->keyKind = key->kind;
  out->ed25519Key = std::move(key->ed25519);
  out->ecKey = std::move(key->ecdsa);

  BNPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x.get()), nullptr));
  if (serial) {
    // The bytes are the big-endian magnitude without leading zeros: 256 gives 01 00 and "256".
    // Zero has no bytes, so serial is empty while serialDecimal is "0".
    out->serial.resize(size_t(BN_num_bytes(serial.get())));
    BN_bn2bin(serial.get(), reinterpret_cast<unsigned char*>(out->serial.data()));
    if (char* dec = BN_bn2dec(serial.get())) {
      out->serialDecimal = dec;
      OPENSSL_free(dec);
    }
  }
  out->subjectCN = commonName(X509_get_subject_name(x.get()));
  out->issuerCN = commonName(X509_get_issuer_name(x.get()));
  out->notBefore = fromASN1(X509_get0_notBefore(x.get()));
  out->notAfter = fromASN1(X509_get0_notAfter(x.get()));
  out->isCA = (flags & EXFLAG_CA) != 0;
  if (out->isCA) {
    // X509_get_pathlen gives -1 when the certificate sets no limit; 0 is a real limit that allows
    // no further intermediate CA below this one.
    long pathLen = X509_get_pathlen(x.get());
    out->maxPathLen = pathLen < 0 ? -1 : int(pathLen);
  }
  // X509_get_ext_d2i returns a newly decoded object or null, so each of these three blocks skips
  // an absent extension and frees its own object. Bit i becomes 1u << i: bits 0 and 5 set give 1 +
  // 32 = 33.
  if (auto* ku = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(x.get(), NID_key_usage, nullptr, nullptr))) {
    for (int bit = 0; bit < kKeyUsageBits; bit++) {
      if (ASN1_BIT_STRING_get_bit(ku, bit)) out->keyUsage |= 1u << bit;
    }
    ASN1_BIT_STRING_free(ku);
  }
  if (auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x.get(), NID_ext_key_usage, nullptr, nullptr))) {
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku); i++) {
      int nid = OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i));
      for (const auto& u : kUsageNIDs) {
        // Usages outside kUsageNIDs are left out, so an empty list does not prove that the
        // extension is absent.
        if (u.nid == nid) out->extKeyUsage.push_back(u.usage);
      }
    }
    EXTENDED_KEY_USAGE_free(eku);
  }
  if (auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr))) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); i++) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
      if (name->type == GEN_URI) {
        out->uris.push_back(asn1String(name->d.uniformResourceIdentifier));
      } else if (name->type == GEN_DNS) {
        out->dnsNames.push_back(asn1String(name->d.dNSName));
      } else if (name->type == GEN_IPADD) {
        std::string raw = asn1String(name->d.iPAddress);
        char text[INET6_ADDRSTRLEN] = {};
        int family = raw.size() == 4 ? AF_INET : raw.size() == 16 ? AF_INET6 : 0;
        if (family != 0 && inet_ntop(family, raw.data(), text, sizeof text) != nullptr) out->ips.push_back(text);
      }
    }
    GENERAL_NAMES_free(names);
  }
  out->x509 = std::move(x);
  return Certificate(std::move(out));
}

// The references returned here and below point into the object behind p_ and are valid only while
// that object lives.
const std::string& Certificate::der() const { return p_->der; }
const std::string& Certificate::ed25519PublicKey() const { return p_->ed25519Key; }
const std::string& Certificate::serialNumber() const { return p_->serial; }
const std::string& Certificate::serialDecimal() const { return p_->serialDecimal; }
KeyKind Certificate::keyKind() const { return p_->keyKind; }
const std::optional<ECPublicKey>& Certificate::ecdsaPublicKey() const { return p_->ecKey; }

// Takes a dotted OID only, as the 1 passed to OBJ_txt2obj turns off names. An unreadable OID and
// an absent extension both give nullopt. The result is the content of the extension's octet
// string, still encoded.
std::optional<std::string> Certificate::extension(std::string_view oid) const {
  std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT, ASN1_OBJECT_free>> obj(OBJ_txt2obj(std::string(oid).c_str(), 1));
  if (!obj) {
    ERR_clear_error();
    return std::nullopt;
  }
  int idx = X509_get_ext_by_OBJ(p_->x509.get(), obj.get(), -1);
  if (idx < 0) return std::nullopt;
  const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(p_->x509.get(), idx));
  if (data == nullptr) return std::nullopt;
  return asn1String(data);
}
const std::string& Certificate::subjectCommonName() const { return p_->subjectCN; }
const std::string& Certificate::issuerCommonName() const { return p_->issuerCN; }
Time Certificate::notBefore() const { return p_->notBefore; }
Time Certificate::notAfter() const { return p_->notAfter; }
bool Certificate::isCA() const { return p_->isCA; }
int Certificate::maxPathLen() const { return p_->maxPathLen; }
uint32_t Certificate::keyUsage() const { return p_->keyUsage; }
const std::vector<ExtKeyUsage>& Certificate::extKeyUsage() const { return p_->extKeyUsage; }
const std::vector<std::string>& Certificate::uris() const { return p_->uris; }
const std::vector<std::string>& Certificate::dnsNames() const { return p_->dnsNames; }
const std::vector<std::string>& Certificate::ipAddresses() const { return p_->ips; }

namespace {

Result<void> setTime(ASN1_TIME* field, Time t) {
  if (ASN1_TIME_set(field, time_t(t.UnixSeconds())) == nullptr) return Error("x509: time out of range");
  return Ok();
}

// Encodes value into x without taking ownership, so callers keep the result in r, free their
// object, and only then return on error. X509V3_ADD_DEFAULT refuses a second extension with the
// same nid.
Result<void> addExtension(X509* x, int nid, void* value, bool critical) {
  int ok = X509_add1_ext_i2d(x, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT);
  if (ok != 1) return Error("x509: cannot add extension: " + sslError());
  return Ok();
}

}  // namespace

// Issues for Ed25519 subjects and signers only; a null issuer means self-signed. The key checks
// come first so that the signature will verify under the key of the certificate named as issuer.
Result<Certificate> CreateCertificate(const CertificateTemplate& tmpl, std::string_view publicKey,
                                      const Certificate* issuer, std::string_view signerKey) {
  if (publicKey.size() != kEd25519PublicKeySize) return Error("x509: public key is not a 32-byte ed25519 key");
  if (signerKey.size() != kEd25519PrivateKeySize) return Error("x509: signer key is not a 64-byte ed25519 key");
  if (issuer == nullptr && Ed25519PublicOf(signerKey) != publicKey) {
    return Error("x509: a self-signed certificate must be signed with its own key");
  }
  // An issuer with an EC or RSA key has an empty ed25519PublicKey, so it fails this comparison
  // too.
  if (issuer != nullptr && issuer->ed25519PublicKey() != Ed25519PublicOf(signerKey)) {
    return Error("x509: signer key does not belong to the issuer certificate");
  }
  PKeyPtr subjectKey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, ossl::bytes(publicKey), publicKey.size()));
  // OpenSSL's raw Ed25519 private key is the 32-byte seed, so only the first kEd25519SeedSize
  // bytes of the 64-byte signerKey are passed.
  PKeyPtr signer(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, ossl::bytes(signerKey), kEd25519SeedSize));
  X509Ptr x(X509_new());
  if (!subjectKey || !signer || !x) return Error("x509: " + sslError());

  if (X509_set_version(x.get(), X509_VERSION_3) != 1) return Error("x509: " + sslError());
  BNPtr serial(BN_bin2bn(ossl::bytes(tmpl.serialNumber), int(tmpl.serialNumber.size()), nullptr));
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())) == nullptr) {
    return Error("x509: bad serial number");
  }
  X509_NAME* subject = X509_get_subject_name(x.get());
  if (X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8, ossl::bytes(tmpl.commonName),
                                 int(tmpl.commonName.size()), -1, 0) != 1) {
    return Error("x509: bad common name: " + sslError());
  }
  // Chain building matches this name against the issuer's subject, so it is taken whole from the
  // issuer's X509; rebuilding it from the common name would lose any other attributes.
  X509_NAME* issuerName = issuer ? X509_get_subject_name(issuer->p_->x509.get()) : subject;
  if (X509_set_issuer_name(x.get(), issuerName) != 1) return Error("x509: " + sslError());
  BASE_RETURN_IF_ERROR(setTime(X509_getm_notBefore(x.get()), tmpl.notBefore));
  BASE_RETURN_IF_ERROR(setTime(X509_getm_notAfter(x.get()), tmpl.notAfter));
  if (X509_set_pubkey(x.get(), subjectKey.get()) != 1) return Error("x509: " + sslError());

  if (tmpl.isCA) {
    BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
    bc->ca = 0xFF;
    // Zero is written as a limit; a negative maxPathLen leaves the field out, which means no limit
    // and reads back as -1.
    if (tmpl.maxPathLen >= 0) {
      bc->pathlen = ASN1_INTEGER_new();
      ASN1_INTEGER_set(bc->pathlen, tmpl.maxPathLen);
    }
    auto r = addExtension(x.get(), NID_basic_constraints, bc, true);
    BASIC_CONSTRAINTS_free(bc);
    BASE_RETURN_IF_ERROR(r);
  }
  if (tmpl.keyUsage != 0) {
    ASN1_BIT_STRING* ku = ASN1_BIT_STRING_new();
    for (int bit = 0; bit < kKeyUsageBits; bit++) {
      if (tmpl.keyUsage & (1u << bit)) ASN1_BIT_STRING_set_bit(ku, bit, 1);
    }
    auto r = addExtension(x.get(), NID_key_usage, ku, true);
    ASN1_BIT_STRING_free(ku);
    BASE_RETURN_IF_ERROR(r);
  }
  if (!tmpl.extKeyUsage.empty()) {
    EXTENDED_KEY_USAGE* eku = sk_ASN1_OBJECT_new_null();
    for (ExtKeyUsage u : tmpl.extKeyUsage) {
      for (const auto& n : kUsageNIDs) {
        if (n.usage == u) sk_ASN1_OBJECT_push(eku, OBJ_nid2obj(n.nid));
      }
    }
    auto r = addExtension(x.get(), NID_ext_key_usage, eku, false);
    sk_ASN1_OBJECT_free(eku);  // the objects are OpenSSL's static ones
    BASE_RETURN_IF_ERROR(r);
  }
  if (!tmpl.uris.empty() || !tmpl.dnsNames.empty() || !tmpl.ipAddresses.empty()) {
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    // Ownership passes along: set0 gives s to name and the push gives name to names, so one
    // GENERAL_NAMES_free releases everything, also on the error return for a bad address.
    auto push = [names](int type, std::string_view text) {
      GENERAL_NAME* name = GENERAL_NAME_new();
      ASN1_STRING* s = type == GEN_IPADD ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
      ASN1_STRING_set(s, text.data(), int(text.size()));
      GENERAL_NAME_set0_value(name, type, s);
      sk_GENERAL_NAME_push(names, name);
    };
    for (const std::string& uri : tmpl.uris) push(GEN_URI, uri);
    for (const std::string& dns : tmpl.dnsNames) push(GEN_DNS, dns);
    for (const std::string& ip : tmpl.ipAddresses) {
      unsigned char raw[16];
      if (inet_pton(AF_INET, ip.c_str(), raw) == 1) {
        push(GEN_IPADD, std::string_view(reinterpret_cast<char*>(raw), 4));
      } else if (inet_pton(AF_INET6, ip.c_str(), raw) == 1) {
        push(GEN_IPADD, std::string_view(reinterpret_cast<char*>(raw), 16));
      } else {
        GENERAL_NAMES_free(names);
        return Error(fmt::format("x509: not an IP address: {:?}", ip));
      }
    }
    auto r = addExtension(x.get(), NID_subject_alt_name, names, false);
    GENERAL_NAMES_free(names);
    BASE_RETURN_IF_ERROR(r);
  }

  // The signature covers the fields set above, so it must follow all of them. The digest is null
  // because Ed25519 hashes internally.
  if (X509_sign(x.get(), signer.get(), nullptr) <= 0) return Error("x509: signing failed: " + sslError());
  // With a null output i2d_X509 only measures; the second call writes and advances p, which is why
  // p is separate from the buffer.
  int len = i2d_X509(x.get(), nullptr);
  if (len <= 0) return Error("x509: " + sslError());
  std::string der(size_t(len), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(x.get(), &p);
  return Certificate::Parse(der);
}

// Checks the signature alone: names, dates and the CA flag play no part. A bad signature (0) and
// an error (-1) both read as false.
bool SignedBy(const Certificate& cert, const Certificate& issuer) {
  EVP_PKEY* key = X509_get0_pubkey(issuer.p_->x509.get());
  bool ok = key != nullptr && X509_verify(cert.p_->x509.get(), key) == 1;
  ERR_clear_error();
  return ok;
}

// Builds a path from leaf to one of the roots. The intermediates may fill the gap between them but
// confer no trust themselves. opts.chain, if given, is touched only after verification has
// succeeded and is filled from leaf to anchor.
Result<void> VerifyChain(const Certificate& leaf, const VerifyOptions& opts) {
  if (opts.roots == nullptr || opts.roots->empty()) return Error("x509: no trust anchors");
  StorePtr store(X509_STORE_new());
  X509StackPtr untrusted(sk_X509_new_null());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !untrusted || !ctx) return Error("x509: " + sslError());
  for (const Certificate& root : opts.roots->certificates()) {
    X509_STORE_add_cert(store.get(), root.p_->x509.get());  // takes its own reference
  }
  for (const Certificate& c : opts.intermediates) sk_X509_push(untrusted.get(), c.p_->x509.get());
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf.p_->x509.get(), untrusted.get()) != 1) {
    return Error("x509: " + sslError());
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Any certificate of the pool is an anchor, as the pool's owner decided to trust it.
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  // One instant is fixed here, so the validity checks and the error text below refer to the same
  // time.
  Time at = opts.at.IsZero() ? SystemClock().Now() : opts.at;
  X509_VERIFY_PARAM_set_time(param, time_t(at.UnixSeconds()));
  // With no usage, or with Any, no purpose is set on the context.
  if (opts.usage && *opts.usage != ExtKeyUsage::Any) {
    int purpose = 0;
    switch (*opts.usage) {
      case ExtKeyUsage::ServerAuth: purpose = X509_PURPOSE_SSL_SERVER; break;
      case ExtKeyUsage::ClientAuth: purpose = X509_PURPOSE_SSL_CLIENT; break;
      case ExtKeyUsage::EmailProtection: purpose = X509_PURPOSE_SMIME_SIGN; break;
      case ExtKeyUsage::TimeStamping: purpose = X509_PURPOSE_TIMESTAMP_SIGN; break;
      case ExtKeyUsage::OCSPSigning: purpose = X509_PURPOSE_OCSP_HELPER; break;
      // CodeSigning ends here: the caller gets an error instead of a success that skipped the
      // usage it asked for.
      default: return Error("x509: usage cannot be checked");
    }
    X509_STORE_CTX_set_purpose(ctx.get(), purpose);
  }
  int ok = X509_verify_cert(ctx.get());
  ERR_clear_error();
  if (ok == 1) {
    if (opts.chain != nullptr) {
      opts.chain->clear();
      STACK_OF(X509)* path = X509_STORE_CTX_get0_chain(ctx.get());
      for (int i = 0; i < sk_X509_num(path); i++) {
        X509* x = sk_X509_value(path, i);
        // The path is made of the certificates handed in; find each one's parsed form.
        std::optional<Certificate> found;
        // Comparing pointers works because the store and the stack hold the same X509 objects, not
        // copies. The first match wins, in the order leaf, intermediates, roots.
        if (x == leaf.p_->x509.get()) found = leaf;
        for (const Certificate& c : opts.intermediates) {
          if (!found && x == c.p_->x509.get()) found = c;
        }
        for (const Certificate& c : opts.roots->certificates()) {
          if (!found && x == c.p_->x509.get()) found = c;
        }
        if (!found) return Error("x509: verified path holds an unknown certificate");
        opts.chain->push_back(*found);
      }
    }
    return Ok();
  }
  // The reason is kept in ctx, so clearing the error queue above did not lose it.
  int code = X509_STORE_CTX_get_error(ctx.get());
  std::string text = fmt::format("x509: {}", X509_verify_cert_error_string(code));
  // The two date failures carry their own error values, so a caller can tell them from an
  // untrusted chain, and their text names the time used, which may come from opts.at and not the
  // clock.
  if (code == X509_V_ERR_CERT_HAS_EXPIRED) {
    return Error(fmt::format("{} (check time {})", text, at.RFC3339()), ErrCertificateExpired);
  }
  if (code == X509_V_ERR_CERT_NOT_YET_VALID) {
    return Error(fmt::format("{} (check time {})", text, at.RFC3339()), ErrCertificateNotYetValid);
  }
  return Error(text);
}

}  // namespace base::crypto
