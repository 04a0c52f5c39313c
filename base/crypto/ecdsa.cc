/*
 * Turns raw P-256 and P-384 coordinates into OpenSSL keys and checks ECDSA signatures given as
 * separate r and s numbers. FromPoint tests width, field range and curve membership, then has
 * ecKeyFromData build the EVP_PKEY and keeps it with the coordinate bytes in one shared Impl.
 * Verify packs r and s into the DER form that EVP_PKEY_verify expects. ECPublicKeyOf starts from
 * an existing EVP_PKEY and sends its coordinates back through FromPoint, so both routes meet the
 * same checks.
 */
#include "base/crypto/ecdsa.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include "base/crypto/openssl_internal.h"

namespace base::crypto {

namespace {

using ECSigPtr = std::unique_ptr<ECDSA_SIG, ossl::Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using ECParamBld = std::unique_ptr<OSSL_PARAM_BLD, ossl::Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ECParams = std::unique_ptr<OSSL_PARAM, ossl::Deleter<OSSL_PARAM, OSSL_PARAM_free>>;

// Whatever is not P256 is taken as P-384. The same two-way choice stands in ECCurveName,
// ECCoordinateSize and the bit limit in Verify, so a third curve must be added in all four places.
int curveNID(ECCurve c) { return c == ECCurve::P256 ? NID_X9_62_prime256v1 : NID_secp384r1; }

// Leading zero bytes do not change the value, and empty input gives zero. A null result means that
// OpenSSL could not allocate the number.
ossl::BNPtr ecNumber(std::string_view bigEndian) {
  return ossl::BNPtr(BN_bin2bn(ossl::bytes(bigEndian), int(bigEndian.size()), nullptr));
}

// Fixed-width big-endian bytes of a number known to fit.
std::string ecFixed(const BIGNUM* n, size_t width) {
  std::string out(width, '\0');
  // Pads with zeros on the left: a coordinate with 31 significant bytes still comes out as 32 at
  // width 32.
  BN_bn2binpad(n, reinterpret_cast<unsigned char*>(out.data()), int(width));
  return out;
}

}  // namespace

std::string_view ECCurveName(ECCurve curve) { return curve == ECCurve::P256 ? "P-256" : "P-384"; }

size_t ECCoordinateSize(ECCurve curve) { return curve == ECCurve::P256 ? 32 : 48; }

Result<ECPublicKey> ECPublicKey::FromPoint(ECCurve curve, std::string_view x, std::string_view y) {
  const size_t size = ECCoordinateSize(curve);
  if (x.size() != size || y.size() != size) {
    return Errorf("ecdsa: a {} coordinate is {} bytes", ECCurveName(curve), size);
  }
  ossl::ECGroupPtr group(EC_GROUP_new_by_curve_name(curveNID(curve)));
  ossl::BNPtr bx = ecNumber(x), by = ecNumber(y), p(BN_new());
  ossl::ECPointPtr point(group ? EC_POINT_new(group.get()) : nullptr);
  // The group's curve is read for its field prime p alone, which the range check below needs.
  if (!group || !bx || !by || !p || !point || EC_GROUP_get_curve(group.get(), p.get(), nullptr, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return Error("ecdsa: out of memory");
  }
  // Setting the coordinates checks that the point is on the curve; coordinates at or above
  // the field prime would otherwise name the same point twice.
  if (BN_cmp(bx.get(), p.get()) >= 0 || BN_cmp(by.get(), p.get()) >= 0 ||
      EC_POINT_set_affine_coordinates(group.get(), point.get(), bx.get(), by.get(), nullptr) != 1 ||
      EC_POINT_is_on_curve(group.get(), point.get(), nullptr) != 1) {
    ERR_clear_error();
    return Errorf("ecdsa: point is not on {}", ECCurveName(curve));
  }
  // The 0x04 byte marks an uncompressed point, so the encoding is 1 + 32 + 32 = 65 bytes for P-256
  // and 97 for P-384.
  auto pkey = ecKeyFromData(ECCurveName(curve), "\x04" + std::string(x) + std::string(y), nullptr);
  if (!pkey) return Error("ecdsa: cannot import the point");
  auto impl = std::make_shared<Impl>();
  impl->curve = curve;
  impl->x = std::string(x);
  impl->y = std::string(y);
  impl->pkey = std::move(*pkey);
  return ECPublicKey(std::move(impl));
}

// Builds a key from whichever parts are given: an empty `uncompressed` leaves the public point
// out, and a null `priv` imports a public key instead of a key pair.
Result<ossl::PKeyPtr> ecKeyFromData(std::string_view group, const std::string& uncompressed, const BIGNUM* priv) {
  ECParamBld bld(OSSL_PARAM_BLD_new());
  // The view may lack a terminating zero, and the builder keeps pointers to pushed strings until
  // OSSL_PARAM_BLD_to_param runs, so this copy must live at least that long.
  const std::string groupName(group);
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, groupName.c_str(), 0) != 1 ||
      (!uncompressed.empty() &&
       OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, uncompressed.data(), uncompressed.size()) != 1) ||
      (priv != nullptr && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv) != 1)) {
    ERR_clear_error();
    return Error("ec: out of memory");
  }
  ECParams params(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, priv != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    ERR_clear_error();
    return Error("ec: cannot import the key");
  }
  return ossl::PKeyPtr(pkey);
}

ECCurve ECPublicKey::curve() const { return p_->curve; }
const std::string& ECPublicKey::x() const { return p_->x; }
const std::string& ECPublicKey::y() const { return p_->y; }

bool ECPublicKey::Verify(std::string_view digest, std::string_view r, std::string_view s) const {
  ECSigPtr sig(ECDSA_SIG_new());
  ossl::BNPtr br = ecNumber(r), bs = ecNumber(s);
  if (!sig || !br || !bs) return false;
  // Wider numbers cannot be below the order; refuse them before any DER is built.
  const int bits = curve() == ECCurve::P256 ? 256 : 384;
  // For P-256, a 0x01 byte before a 32-byte number with its top bit set or not makes 257 bits and
  // stops here. Numbers of 256 bits that still reach the order are left for EVP_PKEY_verify to
  // refuse.
  if (BN_num_bits(br.get()) > bits || BN_num_bits(bs.get()) > bits) return false;
  // On success the signature owns both numbers, so they are released from their pointers just
  // after; on failure the pointers still own and free them.
  if (ECDSA_SIG_set0(sig.get(), br.get(), bs.get()) != 1) return false;
  (void)br.release();
  (void)bs.release();
  unsigned char* der = nullptr;
  // With `der` null, OpenSSL allocates the buffer itself, which is why it is freed with
  // OPENSSL_free below.
  int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) return false;
  ossl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new(p_->pkey.get(), nullptr));
  // Compared with 1 because EVP_PKEY_verify returns 0 for a mismatch and a negative value for an
  // error; both become false.
  bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
            EVP_PKEY_verify(ctx.get(), der, size_t(len), ossl::bytes(digest), digest.size()) == 1;
  OPENSSL_free(der);
  ERR_clear_error();
  return ok;
}

std::optional<ECPublicKey> ECPublicKeyOf(EVP_PKEY* pkey) {
  if (pkey == nullptr || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_EC) return std::nullopt;
  char name[64] = {};
  size_t nameLen = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &nameLen) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // The group name may be an object name such as "prime256v1" or a NIST name such as "P-256", so
  // both tables are tried.
  int nid = OBJ_txt2nid(name);
  if (nid == NID_undef) nid = EC_curve_nist2nid(name);
  std::optional<ECCurve> curve;
  if (nid == NID_X9_62_prime256v1) curve = ECCurve::P256;
  if (nid == NID_secp384r1) curve = ECCurve::P384;
  if (!curve) return std::nullopt;
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  bool got = EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_X, &x) == 1 &&
             EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_Y, &y) == 1;
  // Taken into owning pointers before any check, so x is freed even when reading y failed.
  ossl::BNPtr bx(x), by(y);
  ERR_clear_error();
  const size_t size = ECCoordinateSize(*curve);
  // `got` is tested first because the numbers may be null without it. The size test makes sure
  // that ecFixed can hold them.
  if (!got || size_t(BN_num_bytes(bx.get())) > size || size_t(BN_num_bytes(by.get())) > size) return std::nullopt;
  auto key = ECPublicKey::FromPoint(*curve, ecFixed(bx.get(), size), ecFixed(by.get(), size));
  if (!key) return std::nullopt;
  return *key;
}

}  // namespace base::crypto
