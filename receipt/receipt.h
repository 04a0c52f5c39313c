// Signed per-request receipts.
//
// A node signs one receipt for every metered request it serves: who asked for what, the
// SHA-256 of the exact request and answer bytes, the token counts the engine reported,
// the gateway's time of the request, and which node and engine served it. The receipt
// ledger keeps these beside the gateway's own account of the same requests, so the
// canonical bytes below are what both sides must rebuild exactly.
//
//   receipt::Receipt r = receipt::Observe(id, at, model, engine, dataClass, nodeID, gatewayID,
//                                         requestBody, answerBody);
//   r.Tenant = tenant;
//   receipt::Attestation signed_ = receipt::Attest(nodeKey, r);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/crypto/ed25519.h"
#include "base/json.h"
#include "base/time.h"

namespace receipt {

struct Receipt {
  std::string RequestID;
  std::string RequestHash;
  std::string ResponseHash;
  std::string Model;
  std::string Engine;
  std::string DataClass;
  std::string NodeID;
  std::string GatewayID;
  std::string Attestation;  // left out when empty
  std::string ProofHash;    // left out when empty; the ledger's, never set by a node
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  base::Time Time;
  std::string Tenant;       // left out when empty

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  // The compact JSON that the signature covers.
  std::string Canonical() const;
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

// The signed receipt: the body sent to the ledger and the value the spool keeps.
struct Attestation {
  Receipt receipt;
  std::string PublicKey;  // 32 bytes
  std::string Signature;  // 64 bytes, over receipt.Canonical()

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const Attestation&, const Attestation&) = default;
};

// SHA-256 as 64 lower-case hexadecimal characters.
std::string Hash(std::string_view bytes);

// Signs with a 64-byte Ed25519 private key (seed, then public key).
Attestation Attest(std::string_view privateKey, const Receipt& r);
// The same, with the key loaded once for many receipts; `publicKey` is the key's own.
Attestation Attest(const base::crypto::Ed25519Signer& signer, std::string_view publicKey, const Receipt& r);

// Whether the signature of `a` verifies over its receipt's canonical bytes.
bool Verify(const Attestation& a);

struct TokenCounts {
  int64_t input = 0;
  int64_t output = 0;
  bool found = false;
};

// The token counts an engine's answer reports, from a plain JSON answer or, in an event
// stream, from the last event that carries a usage object with "prompt_tokens".
TokenCounts Usage(std::string_view answer);

// A receipt for a plain request, its counts read from the answer.
Receipt Observe(std::string_view requestID, base::Time at, std::string_view model, std::string_view engine,
                std::string_view dataClass, std::string_view nodeID, std::string_view gatewayID,
                std::string_view request, std::string_view answer);

// The 32-byte SHA-256 of bytes that were hashed as they streamed past, too many to keep.
struct StreamedSHA256 {
  std::string digest;
};

// The same receipt for an answer hashed as it was sent, of which only a bounded copy was
// kept: the copy gives the counts, the digest the answer's hash.
Receipt Observe(std::string_view requestID, base::Time at, std::string_view model, std::string_view engine,
                std::string_view dataClass, std::string_view nodeID, std::string_view gatewayID,
                std::string_view request, std::string_view answerCopy, const StreamedSHA256& answer);

// A receipt for an end-to-end encrypted request: the hashes cover the encrypted bytes and
// the counts are the caller's, read from the plaintext answer that never leaves the node.
Receipt ObserveSealed(std::string_view requestID, base::Time at, std::string_view model, std::string_view engine,
                      std::string_view dataClass, std::string_view nodeID, std::string_view gatewayID,
                      std::string_view sealedRequest, std::string_view sealedAnswer, int64_t inputTokens,
                      int64_t outputTokens);

// The same receipt, byte for byte, from the digest of the sealed answer taken while it was
// sent, so the node never holds the whole answer for it.
Receipt ObserveSealed(std::string_view requestID, base::Time at, std::string_view model, std::string_view engine,
                      std::string_view dataClass, std::string_view nodeID, std::string_view gatewayID,
                      std::string_view sealedRequest, const StreamedSHA256& sealedAnswer, int64_t inputTokens,
                      int64_t outputTokens);

}  // namespace receipt
