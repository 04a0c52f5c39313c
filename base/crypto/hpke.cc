/*
 * Implements HPKE in base mode with a choice of two KEMs, HKDF-SHA256 and AES-GCM. A setup
 * function checks the suite, runs the KEM to get a shared secret and passes it to the key
 * schedule, which returns a context for one direction. Both sides derive the same key, base nonce
 * and exporter secret, and each counts messages for itself, so ciphertexts must be opened in the
 * order they were sealed.
 */
#include "base/crypto/hpke.h"

#include <limits>

#include "base/crypto/hash.h"
#include "base/crypto/hkdf.h"
#include "base/crypto/x25519.h"
#include "base/crypto/xwing.h"

namespace base::crypto {
namespace {

// High byte first: 0x1234 becomes the bytes 12 34.
std::string be16(uint16_t v) { return {char(v >> 8), char(v & 0xff)}; }

// LabeledExtract and LabeledExpand (RFC 9180, section 4).
std::string labeledExtract(std::string_view suiteID, std::string_view salt, std::string_view label,
                           std::string_view ikm) {
  std::string labeled = "HPKE-v1";
  // The suite ID and label keep derivations for different suites and purposes apart, even when
  // `ikm` is the same.
  labeled.append(suiteID).append(label).append(ikm);
  std::string prk = HKDFExtract(salt, labeled);
  // This buffer holds a copy of `ikm`, which may be a shared secret.
  Wipe(labeled);
  return prk;
}

Result<std::string> labeledExpand(std::string_view suiteID, std::string_view prk, std::string_view label,
                                  std::string_view info, size_t length) {
  // The length is written into the input as two bytes, so it must fit in 16 bits. HKDFExpand then
  // applies its own lower limit of 8160.
  if (length > 0xffff) return Errorf("hpke: cannot expand to {} bytes", length);
  std::string labeled = be16(uint16_t(length)) + "HPKE-v1";
  labeled.append(suiteID).append(label).append(info);
  return HKDFExpand(prk, labeled, length);
}

// DHKEM(X25519, HKDF-SHA256), RFC 9180 section 4.1.
class DHKEMX25519 final : public HPKEKEM {
 public:
  uint16_t id() const override { return kHPKEKEMX25519; }
  size_t publicKeySize() const override { return 32; }
  size_t privateKeySize() const override { return 32; }
  size_t encSize() const override { return 32; }

  HPKEKeyPair GenerateKeyPair() const override {
    HPKEKeyPair kp{RandomBytes(32), ""};
    kp.publicKey = *X25519PublicOf(kp.privateKey);
    return kp;
  }
  Result<std::string> PublicOf(std::string_view sk) const override { return X25519PublicOf(sk); }

  Result<KEMEncapsulation> Encap(std::string_view pkR, std::string_view randomness) const override {
    // Given randomness is used as the ephemeral private key itself, so repeating it for the same
    // recipient repeats the result; empty means a new random key.
    if (!randomness.empty() && randomness.size() != 32) return Error("hpke: ephemeral key must be 32 bytes");
    std::string skE = randomness.empty() ? RandomBytes(32) : std::string(randomness);
    auto pkE = X25519PublicOf(skE);
    // An error from pkE is carried into `dh`, so that skE is wiped on both outcomes before any
    // return.
    auto dh = pkE ? X25519(skE, pkR) : Result<std::string>(pkE.error());
    Wipe(skE);
    if (!dh) return dh.error().wrap("hpke");
    // The context is the ephemeral public key followed by the recipient's. Decap must join them in
    // the same order, or the two sides derive different secrets.
    auto ss = extractAndExpand(*dh, *pkE + std::string(pkR));
    Wipe(*dh);
    if (!ss) return ss.error();
    return KEMEncapsulation{std::move(*ss), std::move(*pkE)};
  }

  Result<std::string> Decap(std::string_view enc, std::string_view skR) const override {
    // The recipient's public key is part of the KEM context, so it is recomputed from the private
    // key.
    auto pkR = X25519PublicOf(skR);
    if (!pkR) return pkR.error().wrap("hpke");
    auto dh = X25519(skR, enc);
    if (!dh) return dh.error().wrap("hpke");
    auto ss = extractAndExpand(*dh, std::string(enc) + *pkR);
    Wipe(*dh);
    return ss;
  }

 private:
  Result<std::string> extractAndExpand(std::string_view dh, std::string_view kemContext) const {
    // Five bytes, "KEM" and the KEM's number, which keeps these derivations apart from those of
    // the key schedule, whose ID starts with "HPKE".
    const std::string suiteID = "KEM" + be16(kHPKEKEMX25519);
    std::string prk = labeledExtract(suiteID, "", "eae_prk", dh);
    auto ss = labeledExpand(suiteID, prk, "shared_secret", kemContext, 32);
    Wipe(prk);
    return ss;
  }
};

// X-Wing used directly as an HPKE KEM: its shared secret goes into the key schedule as it
// is.
class XWingKEM final : public HPKEKEM {
 public:
  uint16_t id() const override { return kHPKEKEMXWing; }
  size_t publicKeySize() const override { return kXWingPublicKeySize; }
  size_t privateKeySize() const override { return kXWingPrivateKeySize; }
  size_t encSize() const override { return kXWingCiphertextSize; }

  HPKEKeyPair GenerateKeyPair() const override {
    HPKEKeyPair kp{XWingGenerateKey(), ""};
    kp.publicKey = *XWingPublicOf(kp.privateKey);
    return kp;
  }
  Result<std::string> PublicOf(std::string_view sk) const override { return XWingPublicOf(sk); }
  Result<KEMEncapsulation> Encap(std::string_view pk, std::string_view randomness) const override {
    return randomness.empty() ? XWingEncapsulate(pk) : XWingEncapsulateWith(pk, randomness);
  }
  Result<std::string> Decap(std::string_view enc, std::string_view sk) const override {
    // The argument order is reversed here: XWingDecapsulate takes the private key first. Both are
    // string views, so the compiler would not notice a swap.
    return XWingDecapsulate(sk, enc);
  }
};

// These objects hold no state and live as long as the program, so HPKEKEMFor can hand out plain
// pointers that callers must not delete.
const DHKEMX25519 kDHKEMX25519;
const XWingKEM kXWing;

}  // namespace

const HPKEKEM* HPKEKEMFor(uint16_t id) {
  switch (id) {
    case kHPKEKEMX25519: return &kDHKEMX25519;
    case kHPKEKEMXWing: return &kXWing;
    default: return nullptr;
  }
}

// The key schedule of RFC 9180, section 5.1, in base mode (no PSK).
struct HPKEKeySchedule {
  // Checks all three algorithm numbers and returns the AEAD key length. The setup functions call
  // it first, because it rules out the null that HPKEKEMFor gives for an unknown KEM.
  static Result<size_t> keySize(const HPKESuite& s) {
    if (HPKEKEMFor(s.kem) == nullptr) return Errorf("hpke: KEM {:#06x} is not supported", s.kem);
    if (s.kdf != kHPKEKDFSHA256) return Errorf("hpke: KDF {:#06x} is not supported", s.kdf);
    switch (s.aead) {
      case kHPKEAEADAES128GCM: return size_t(16);
      case kHPKEAEADAES256GCM: return size_t(32);
      default: return Errorf("hpke: AEAD {:#06x} is not supported", s.aead);
    }
  }

  static Result<HPKEContext> make(bool sender, const HPKESuite& s, std::string sharedSecret,
                                  std::string_view info) {
    auto nk = keySize(s);
    if (!nk) return nk.error();
    // Ten bytes: four of "HPKE" and two for each algorithm number.
    std::string suiteID = "HPKE" + be16(s.kem) + be16(s.kdf) + be16(s.aead);
    // The leading zero byte is the number of base mode. With two 32-byte hashes after it, the
    // context is 65 bytes and ties the derived keys to `info`.
    std::string ksc = std::string(1, '\0') + labeledExtract(suiteID, "", "psk_id_hash", "") +
                      labeledExtract(suiteID, "", "info_hash", info);
    // The shared secret goes in as the salt and the empty PSK as the key material, the reverse of
    // what the parameter names suggest.
    std::string secret = labeledExtract(suiteID, sharedSecret, "secret", "");
    Wipe(sharedSecret);
    // The three outputs come from the same secret and context and differ by label, so `secret` can
    // be wiped only after the last.
    auto key = labeledExpand(suiteID, secret, "key", ksc, *nk);
    auto nonce = labeledExpand(suiteID, secret, "base_nonce", ksc, kAESGCMNonceSize);
    auto exp = labeledExpand(suiteID, secret, "exp", ksc, kSHA256Size);
    Wipe(secret);
    if (!key || !nonce || !exp) return Error("hpke: key schedule failed");
    auto aead = AESGCM::New(*key);
    Wipe(*key);
    if (!aead) return aead.error();
    HPKEContext::Role role = sender ? HPKEContext::Role::kSender : HPKEContext::Role::kReceiver;
    return HPKEContext(role, std::move(*aead), std::move(*nonce), std::move(*exp), std::move(suiteID));
  }
};

HPKEContext::HPKEContext(Role role, AESGCM aead, std::string baseNonce, std::string exporterSecret,
                         std::string suiteID)
    : role_(role),
      aead_(std::move(aead)),
      baseNonce_(std::move(baseNonce)),
      exporterSecret_(std::move(exporterSecret)),
      suiteID_(std::move(suiteID)) {}
HPKEContext::HPKEContext(HPKEContext&&) noexcept = default;
HPKEContext& HPKEContext::operator=(HPKEContext&&) noexcept = default;
HPKEContext::~HPKEContext() { Wipe(exporterSecret_); }

// XORs the message counter, big-endian, into the last eight bytes of the base nonce. Counter 0
// gives the base nonce itself; 258, or 0x0102, changes the last byte by 02 and the one before it
// by 01.
std::string HPKEContext::nonce() const {
  std::string n = baseNonce_;
  for (int i = 0; i < 8; ++i) n[kAESGCMNonceSize - 1 - i] ^= char((seq_ >> (8 * i)) & 0xff);
  return n;
}

Result<std::string> HPKEContext::Seal(std::string_view aad, std::string_view plaintext) {
  // Both sides hold the same key and nonce sequence, so sealing in both directions would use a
  // nonce twice under one key.
  if (role_ != Role::kSender) return Error("hpke: a receiver's context does not seal");
  // Stops before the counter can wrap to 0 and repeat nonces, which would break AES-GCM.
  if (seq_ == std::numeric_limits<uint64_t>::max()) return Error("hpke: message limit reached");
  std::string out;
  BASE_RETURN_IF_ERROR(aead_.Seal(nonce(), aad, plaintext, out));
  ++seq_;
  return out;
}

Result<std::string> HPKEContext::Open(std::string_view aad, std::string_view ciphertext) {
  if (role_ != Role::kReceiver) return Error("hpke: a sender's context does not open");
  if (seq_ == std::numeric_limits<uint64_t>::max()) return Error("hpke: message limit reached");
  auto pt = aead_.Open(nonce(), aad, ciphertext);
  if (!pt) return pt.error().wrap("hpke");
  // Advances only after a successful open, so a corrupted message does not put the receiver out of
  // step with the sender.
  ++seq_;
  return pt;
}

// Does not depend on the message counter or the role, so both sides get the same bytes for the
// same context and length at any time.
Result<std::string> HPKEContext::Export(std::string_view context, size_t length) const {
  return labeledExpand(suiteID_, exporterSecret_, "sec", context, length);
}

Result<HPKESender> HPKESetupBaseSender(const HPKESuite& suite, std::string_view pkR, std::string_view info,
                                       std::string_view randomness) {
  if (auto nk = HPKEKeySchedule::keySize(suite); !nk) return nk.error();
  auto e = HPKEKEMFor(suite.kem)->Encap(pkR, randomness);
  if (!e) return e.error();
  // The secret is moved in, and the key schedule wipes it once it has been used.
  auto ctx = HPKEKeySchedule::make(true, suite, std::move(e->sharedSecret), info);
  if (!ctx) return ctx.error();
  return HPKESender{std::move(e->ciphertext), std::move(*ctx)};
}

Result<HPKEContext> HPKESetupBaseReceiver(const HPKESuite& suite, std::string_view enc,
                                          std::string_view skR, std::string_view info) {
  if (auto nk = HPKEKeySchedule::keySize(suite); !nk) return nk.error();
  auto ss = HPKEKEMFor(suite.kem)->Decap(enc, skR);
  if (!ss) return ss.error();
  // `info` must match the sender's. A difference is not reported here but shows later, when Open
  // fails.
  return HPKEKeySchedule::make(false, suite, std::move(*ss), info);
}

}  // namespace base::crypto
