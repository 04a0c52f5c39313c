// The end-to-end envelope: a request body sealed with HPKE to a node's attested key, as the
// sender posts it (JSON {"v", "kem", "ref", "enc", "ct"}), and the texts both sides derive
// from it.
//
//   e2e::Envelope env;
//   if (auto ok = base::json::Decode(body, env); !ok) ...   // "bad envelope"
//   std::string id = e2e::EncID(env);                      // for the replay table
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json.h"

namespace e2e {

inline const base::Error& ErrNotAccepted = base::Sentinel("e2e: envelope not accepted");
inline const base::Error& ErrCannotDecrypt = base::Sentinel("e2e: cannot decrypt");

// The largest sealed request: 16 MiB of body plus 64 bytes.
inline constexpr size_t kMaxCiphertext = 16777280;

struct Envelope {
  int V = 0;         // 1: AES-128-GCM, 2: AES-256-GCM
  uint16_t KEM = 0;  // must equal the node key's
  std::string Ref;   // the attestation reference that named the node's key
  std::string Enc;   // the HPKE encapsulated key
  std::string CT;    // the HPKE ciphertext of the request body

  nlohmann::ordered_json ToJSON() const;
  // A "kem" outside 16 bits fails the read.
  void ReadJSON(const base::json::Reader& r);
};

// The envelope's replay ID: the first 16 bytes of SHA-256 of Enc, in lower-case hex.
std::string EncID(const Envelope& env);

// The suite of an envelope version, or none for a version other than 1 and 2.
struct Suite {
  uint16_t aead = 0;
  size_t keySize = 0;
};
base::Result<Suite> SuiteFor(int version);

// The HPKE info: the info label, the version in decimal, a zero byte and the reference.
std::string InfoFor(int version, std::string_view ref);
// The associated data of the request: reference, zero byte, model, zero byte, path.
std::string RequestAAD(std::string_view ref, std::string_view model, std::string_view path);
// The exporter contexts of the answer's key and base nonce.
std::string ResponseKeyContext(int version);
std::string ResponseNonceContext(int version);

}  // namespace e2e
