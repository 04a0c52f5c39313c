// Signed node messages.
//
// A node proves that a message is its own by signing it with its identity key. The
// envelope carries the body as the exact JSON bytes that were signed; it is never decoded
// and encoded again before the signature is checked. The receiver takes the signer's ID
// from the key that signed, never from the body.
//
//   pki::Envelope env;
//   if (auto r = pki::seal(key, report.ToJSON(), clock.Now(), env); !r) ...
//   // ... on the controller:
//   InstanceReport report;
//   auto id = pki::open(clock.Now(), maxAge, &report, env);
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace pki {

struct Envelope {
  base::json::Raw body;   // "body": the signed JSON value, embedded as it is
  std::string publicKey;  // "public_key": 32 raw bytes, base64 in JSON
  base::Time signedAt;    // "signed"
  std::string signature;  // "signature": 64 raw bytes, base64 in JSON

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

// The signing time in UTC as RFC 3339 with nanoseconds (trailing zeros trimmed), a line
// feed, then the body bytes.
std::string signedBytes(std::string_view body, base::Time t);

// Encodes `value` compactly as the body and signs it at `t` with a 64-byte private key.
// On failure `out` is left empty.
base::Result<void> seal(std::string_view privateKey, const nlohmann::ordered_json& value, base::Time t,
                        Envelope& out);

// Checks the signature, then that the signing time lies within `window` of `now` in
// either direction; returns the signer's node ID.
base::Result<std::string> openSigned(base::Time now, base::Duration window, const Envelope& env);

// openSigned, then decodes the body into `out` when one is given.
template <typename T>
base::Result<std::string> open(base::Time now, base::Duration window, T* out, const Envelope& env) {
  auto id = openSigned(now, window, env);
  if (!id || out == nullptr) return id;
  if (auto decoded = base::json::Decode(env.body.bytes(), *out); !decoded) return decoded.error();
  return id;
}

}  // namespace pki
