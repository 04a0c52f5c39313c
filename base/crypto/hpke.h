// Hybrid Public Key Encryption (RFC 9180), base mode only, with the suites this system
// speaks: the KEMs DHKEM(X25519, HKDF-SHA256) and X-Wing, the KDF HKDF-SHA256 and the
// AEADs AES-128-GCM and AES-256-GCM, and the secret export.
//
//   HPKESuite suite{kHPKEKEMX25519, kHPKEKDFSHA256, kHPKEAEADAES128GCM};
//   auto s = HPKESetupBaseSender(suite, recipientPublic, info);
//   auto ct = s->context.Seal(aad, plaintext);       // send s->enc and *ct
//   auto r = HPKESetupBaseReceiver(suite, s->enc, recipientPrivate, info);
//   auto pt = r->Open(aad, *ct);
//   auto key = r->Export("context text", 16);        // the same bytes on both sides
//
// A context is used by one task at a time; its message counter is not guarded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/crypto/aes_gcm.h"
#include "base/crypto/mlkem768.h"
#include "base/error.h"

namespace base::crypto {

inline constexpr uint16_t kHPKEKEMX25519 = 0x0020;  // DHKEM(X25519, HKDF-SHA256)
inline constexpr uint16_t kHPKEKEMXWing = 0x647A;
inline constexpr uint16_t kHPKEKDFSHA256 = 0x0001;
inline constexpr uint16_t kHPKEAEADAES128GCM = 0x0001;
inline constexpr uint16_t kHPKEAEADAES256GCM = 0x0002;

struct HPKEKeyPair {
  std::string privateKey;
  std::string publicKey;
};

// A KEM as HPKE uses it; one shared instance per identifier, usable from any thread.
class HPKEKEM {
 public:
  virtual ~HPKEKEM() = default;
  virtual uint16_t id() const = 0;
  virtual size_t publicKeySize() const = 0;
  virtual size_t privateKeySize() const = 0;
  virtual size_t encSize() const = 0;

  virtual HPKEKeyPair GenerateKeyPair() const = 0;
  virtual Result<std::string> PublicOf(std::string_view privateKey) const = 0;
  // The shared secret and the encapsulated key. `randomness` empty draws from the secure
  // random source; otherwise it is the KEM's own randomness, for known answers (the
  // ephemeral private key of DHKEM, the 64-byte encapsulation seed of X-Wing).
  virtual Result<KEMEncapsulation> Encap(std::string_view publicKey, std::string_view randomness = {}) const = 0;
  virtual Result<std::string> Decap(std::string_view enc, std::string_view privateKey) const = 0;
};

// The KEM of an identifier, or null when this build does not support it.
const HPKEKEM* HPKEKEMFor(uint16_t id);

struct HPKESuite {
  uint16_t kem = kHPKEKEMX25519;
  uint16_t kdf = kHPKEKDFSHA256;
  uint16_t aead = kHPKEAEADAES128GCM;
};

class HPKEContext {
 public:
  HPKEContext(HPKEContext&&) noexcept;
  HPKEContext& operator=(HPKEContext&&) noexcept;
  ~HPKEContext();

  // The next message's ciphertext; only a sender's context seals.
  Result<std::string> Seal(std::string_view aad, std::string_view plaintext);
  // The next message's plaintext; only a receiver's context opens. A failure leaves the
  // counter where it was, as RFC 9180 says.
  Result<std::string> Open(std::string_view aad, std::string_view ciphertext);
  // `length` bytes exported under `context` (at most 255 * 32).
  Result<std::string> Export(std::string_view context, size_t length) const;

 private:
  friend struct HPKEKeySchedule;
  enum class Role { kSender, kReceiver };
  HPKEContext(Role role, AESGCM aead, std::string baseNonce, std::string exporterSecret, std::string suiteID);
  std::string nonce() const;

  Role role_;
  AESGCM aead_;
  std::string baseNonce_;
  std::string exporterSecret_;
  std::string suiteID_;
  uint64_t seq_ = 0;
};

struct HPKESender {
  std::string enc;
  HPKEContext context;
};

// Fails on an unsupported suite, a public key the KEM refuses, or `randomness` of the
// wrong length (see HPKEKEM::Encap).
Result<HPKESender> HPKESetupBaseSender(const HPKESuite& suite, std::string_view recipientPublic,
                                       std::string_view info, std::string_view randomness = {});
Result<HPKEContext> HPKESetupBaseReceiver(const HPKESuite& suite, std::string_view enc,
                                          std::string_view recipientPrivate, std::string_view info);

}  // namespace base::crypto
