// The node's end-to-end keys: the public key that its attestation publishes and commits to,
// and the private key that opens envelopes sealed to it.
//
//   auto k = e2e::GenerateKey(base::crypto::kHPKEKEMX25519);
//   std::string commitment = k->pub.Hash();         // goes into the attestation claims
//   auto opened = k->priv.OpenRequest(model, path, envelope);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json.h"
#include "e2e/envelope.h"
#include "e2e/response.h"

namespace e2e {

// The public key in the KEM's serialised form; JSON {"kem", "key"}, carried in attestation
// tokens.
struct PublicKey {
  uint16_t KEM = 0;
  std::string Key;

  // The commitment: lower-case hex SHA-256 of the commitment label, a zero byte, the KEM
  // identifier in two big-endian bytes and the key bytes.
  std::string Hash() const;

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

// What opening an envelope gives: the request body and the sealer of its answer.
struct OpenedRequest {
  std::string body;
  ResponseSealer sealer;
};

// The HPKE private key of a KEM. It never leaves the node's memory and is wiped when
// dropped. Any number of tasks may open envelopes with one key at once.
class PrivateKey {
 public:
  PrivateKey(uint16_t kem, std::string key) : kem_(kem), key_(std::move(key)) {}
  PrivateKey(const PrivateKey&) = default;
  PrivateKey(PrivateKey&&) noexcept = default;
  PrivateKey& operator=(const PrivateKey&) = default;
  PrivateKey& operator=(PrivateKey&&) noexcept = default;
  ~PrivateKey();

  uint16_t kem() const { return kem_; }

  // Opens `env` for the model and engine path that travelled beside it in clear. Fails with
  // ErrNotAccepted (version, KEM or size), ErrCannotDecrypt (the envelope does not open for
  // this key, reference, model and path), or an error of the answer keys' derivation.
  base::Result<OpenedRequest> OpenRequest(std::string_view model, std::string_view path,
                                          const Envelope& env) const;

 private:
  uint16_t kem_;
  std::string key_;
};

struct GeneratedKey {
  PrivateKey priv;
  PublicKey pub;
};

// A new key pair of the KEM; fails with "e2e: KEM 0x21 is not supported" for an identifier
// other than 0x20 (X25519) and 0x647a (X-Wing).
base::Result<GeneratedKey> GenerateKey(uint16_t kem);

}  // namespace e2e
