// Enrolment: how a component gets its first certificate from the controller, and the
// wire forms of enrolment, renewal and the revocation list.
//
// The component proves that it holds its key with a signed, time-stamped request that
// carries a one-time join token, or no token when the controller already knows the
// identity, and receives a certificate for its role. The controller checks the request
// with `Check` before it looks at the token.
//
//   auto id = pki::Enroll(ctx, "https://ctl:18000", caPEM, "node", key, joinToken);
//   if (!id && id.error().is(pki::ErrEnrollRefused)) ...  // the controller said no
//
// An error that is not a refusal means the controller could not be reached or answered
// something unreadable; a node may then resume its saved identity (identity_file.h).
// Before an identity exists the controller is checked only against the CA PEM and its
// role, with no revocation check and no expiry grace.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/http/tls.h"
#include "base/json.h"
#include "base/time.h"
#include "pki/identity.h"

namespace pki {

// The body of POST /v1/enroll.
struct EnrollRequest {
  std::string role;
  std::string token;      // empty when none is sent; the key is written all the same
  std::string publicKey;  // "public_key": 32 bytes, base64 in JSON
  std::string time;       // RFC 3339 text exactly as signed
  std::string signature;  // 64 bytes, base64 in JSON

  nlohmann::ordered_json ToJSON() const;
  // A "time" that is not RFC 3339 fails the read.
  void ReadJSON(const base::json::Reader& r);

  // The signature, then that the signing time lies within `window` of `now` either way:
  // "enrollment signature invalid", "enrollment request too old".
  base::Result<void> Check(base::Time now, base::Duration window) const;
};

// The bytes an enrolment request's signature covers: a purpose word, the role, the token,
// the public key in hex and the time text, one per line.
std::string signedBytes(const EnrollRequest& r);

// A request signed with the 64-byte private key at `t`.
EnrollRequest NewEnrollRequest(std::string_view privateKey, std::string_view role, std::string_view token,
                               base::Time t);

// The answer of POST /v1/enroll and POST /v1/renew.
struct EnrollResponse {
  std::string certPEM;  // "cert_pem": the certificate then the CA chain, base64 in JSON
  std::string caPEM;    // "ca_pem": the CA's trust bundle, base64 in JSON
  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

// The answer of GET /v1/revoked; "count" is the version of the list.
struct RevocationList {
  std::vector<std::string> revoked;
  int64_t count = 0;
  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

// The lifetime a component certificate was issued for (they are back-dated 5 minutes).
base::Duration lifetime(const base::crypto::Certificate& leaf);
// How often Maintain checks: `interval` when above zero, else a twentieth of the
// certificate's lifetime within 5 to 60 seconds.
base::Duration renewalCheckInterval(base::Duration interval, const base::crypto::Certificate& leaf);

// Marks an enrolment the controller answered with a status other than 200; the text is
// "enroll: STATUS: BODY".
inline const base::Error& ErrEnrollRefused = base::Sentinel("enrollment refused");

// TLS to a controller before there is an identity: TLS 1.3, the chain checked against
// the CA PEM at the clock's time and the role "controller", no client certificate.
base::Result<base::http::TLSClientConfig> BootstrapConfig(std::string_view caPEM,
                                                          const base::Clock& clock = base::SystemClock());
// An HTTP client over BootstrapConfig, dialled through pki::dial, 10 seconds a request.
base::Result<std::shared_ptr<base::http::Client>> BootstrapClient(std::string_view caPEM,
                                                                  const base::Clock& clock = base::SystemClock());

struct Enrolled {
  std::shared_ptr<Identity> identity;
  std::string certPEM;  // as the controller sent it, chain included
};

// One enrolment with exactly the token given.
base::Result<Enrolled> enroll(const base::Context& ctx, std::string_view url, std::string_view caPEM,
                              std::string_view role, std::string_view key, std::string_view token,
                              const base::Clock& clock = base::SystemClock());
// enroll; when a token was refused, once more without it (the controller admits an identity
// it knows), keeping the refusal of the token when that fails too.
base::Result<Enrolled> enrollPEM(const base::Context& ctx, std::string_view url, std::string_view caPEM,
                                 std::string_view role, std::string_view key, std::string_view token,
                                 const base::Clock& clock = base::SystemClock());
base::Result<std::shared_ptr<Identity>> Enroll(const base::Context& ctx, std::string_view url, std::string_view caPEM,
                                               std::string_view role, std::string_view key, std::string_view token,
                                               const base::Clock& clock = base::SystemClock());

// The controller's base URL without trailing "/", then `route`.
std::string routeURL(std::string_view url, std::string_view route);

// The status with its reason ("401 Unauthorized") and the first 512 bytes of the body,
// trimmed: what a refusal by the controller reports.
std::string refusalText(base::http::ClientResponse& resp);

}  // namespace pki
