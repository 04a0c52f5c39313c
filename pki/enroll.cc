/*
 * Obtains a component's first certificate from the controller and checks requests of that kind.
 * The client signs its role, token, public key and time with its own key, posts them over TLS
 * verified against the given CA, and builds an Identity from the answer. Enroll wraps enrollPEM,
 * which calls enroll once or twice. signedBytes is shared by the signing and checking sides, so
 * any change to it breaks enrolment between old and new programs.
 */
#include "pki/enroll.h"

#include <nlohmann/json.hpp>

#include "base/crypto/ed25519.h"
#include "base/encoding.h"
#include "base/http/handler.h"
#include "base/strings.h"
#include "pki/certs.h"
#include "pki/dial.h"

namespace pki {

namespace crypto = base::crypto;
namespace http = base::http;

namespace {
// Keeps an enrolment signature from being taken for any other signature of the same key.
constexpr std::string_view kPurpose = "enroll";
constexpr int64_t kMaxAnswer = 1 << 20;
}  // namespace

nlohmann::ordered_json EnrollRequest::ToJSON() const {
  nlohmann::ordered_json o;
  o["role"] = role;
  o["token"] = token;
  o["public_key"] = base::json::Bytes(publicKey);
  o["time"] = time;
  o["signature"] = base::json::Bytes(signature);
  return o;
}

void EnrollRequest::ReadJSON(const base::json::Reader& r) {
  r.get("role", role);
  r.get("token", token);
  r.getBytes("public_key", publicKey);
  if (r.get("time", time) && !base::ParseRFC3339(time)) r.member("time").fail("not an RFC 3339 time");
  r.getBytes("signature", signature);
}

// Joins the purpose and four fields with line feeds, for example "enroll", "node", the token, 64
// hex digits and the time. The time goes in as received text, so the checker rebuilds the very
// bytes that were signed.
std::string signedBytes(const EnrollRequest& r) {
  std::string out(kPurpose);
  for (std::string_view line : {std::string_view(r.role), std::string_view(r.token)}) {
    out += '\n';
    out += line;
  }
  out += '\n';
  out += base::HexEncode(r.publicKey);
  out += '\n';
  out += r.time;
  return out;
}

EnrollRequest NewEnrollRequest(std::string_view privateKey, std::string_view role, std::string_view token,
                               base::Time t) {
  EnrollRequest r;
  r.role = std::string(role);
  r.token = std::string(token);
  r.publicKey = std::string(crypto::Ed25519PublicOf(privateKey));
  r.time = t.RFC3339();
  // Must come last, because signedBytes reads the fields set above. If signing fails, the
  // signature is left empty.
  r.signature = crypto::Ed25519Sign(privateKey, signedBytes(r)).value_or("");
  return r;
}

base::Result<void> EnrollRequest::Check(base::Time now, base::Duration window) const {
  if (publicKey.size() != crypto::kEd25519PublicKeySize ||
      !crypto::Ed25519Verify(publicKey, signedBytes(*this), signature)) {
    return base::Error("enrollment signature invalid");
  }
  auto at = base::ParseRFC3339(time);
  if (!at) return base::Error("enrollment request too old");
  base::Duration d = now - *at;
  // The window applies both ways and includes its ends. With five minutes, a request stamped 10:00
  // passes from 09:55 to 10:05.
  if (d < -window || d > window) return base::Error("enrollment request too old");
  return base::Ok();
}

nlohmann::ordered_json EnrollResponse::ToJSON() const {
  nlohmann::ordered_json o;
  o["cert_pem"] = base::json::Bytes(certPEM);
  o["ca_pem"] = base::json::Bytes(caPEM);
  return o;
}

void EnrollResponse::ReadJSON(const base::json::Reader& r) {
  r.getBytes("cert_pem", certPEM);
  r.getBytes("ca_pem", caPEM);
}

base::Result<http::TLSClientConfig> BootstrapConfig(std::string_view caPEM, const base::Clock& clock) {
  crypto::CertPool pool = PoolFromPEM(caPEM);
  if (pool.empty()) return base::Error("bad CA PEM");
  http::TLSClientConfig c;
  c.minVersion = http::TLSVersion::TLS13;
  c.groups = PQCCurvePreferences();
  c.alpn = {"duvra-ctl/1", "http/1.1"};
  // The callback keeps a pointer to the clock, so the clock must outlive the configuration and any
  // client made from it. The pool is moved in and has no such tie.
  const base::Clock* clk = &clock;
  c.verifyPeer = [pool = std::move(pool), clk](const std::vector<std::string>& chain) -> base::Result<void> {
    ChainCheck r = verifyChainAt(chain, pool, crypto::ExtKeyUsage::ServerAuth, clk->Now());
    if (r.err) return *r.err;
    // Issued certificates carry the server usage whatever their role, so without this test a node
    // could pose as the controller.
    if (r.peer.Role != "controller") return base::Errorf("server is a {}, want controller", r.peer.Role);
    return base::Ok();
  };
  return c;
}

base::Result<std::shared_ptr<http::Client>> BootstrapClient(std::string_view caPEM, const base::Clock& clock) {
  auto tls = BootstrapConfig(caPEM, clock);
  if (!tls) return tls.error();
  http::ClientOptions o;
  o.timeout = base::kSecond * 10;
  o.tls = std::move(*tls);
  // Calls dial for every connection, so a hook installed after the client was made still takes
  // effect.
  o.dial = [](const base::Context& ctx, std::string_view network, std::string_view address) {
    return dial(ctx, network, address);
  };
  return std::make_shared<http::Client>(std::move(o));
}

// Strips all trailing slashes, so "base//" with "/v1/enroll" gives "base/v1/enroll".
std::string routeURL(std::string_view url, std::string_view route) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url) + std::string(route);
}

std::string refusalText(http::ClientResponse& resp) {
  std::string body;
  char buf[512];
  // Gathers at most 512 bytes over several short reads; a read error keeps what has already
  // arrived.
  while (body.size() < sizeof buf) {
    auto n = resp.Read(buf, sizeof buf - body.size());
    if (!n || *n == 0) break;
    body.append(buf, *n);
  }
  return fmt::format("{} {}: {}", resp.status(), http::StatusText(resp.status()), base::TrimSpace(body));
}

base::Result<Enrolled> enroll(const base::Context& ctx, std::string_view url, std::string_view caPEM,
                              std::string_view role, std::string_view key, std::string_view token,
                              const base::Clock& clock) {
  if (key.size() != crypto::kEd25519PrivateKeySize) {
    return base::Errorf("ed25519: bad private key length: {}", key.size());
  }
  auto client = BootstrapClient(caPEM, clock);
  if (!client) return client.error();
  EnrollRequest req = NewEnrollRequest(key, role, token, clock.Now());
  auto resp = (*client)->Post(ctx, routeURL(url, "/v1/enroll"), "application/json",
                              base::json::Canonical(req.ToJSON()));
  if (!resp) return resp.error();
  if (resp->status() != 200) return base::Wrapf(ErrEnrollRefused, "enroll: {}", refusalText(*resp));
  auto body = resp->ReadAll(kMaxAnswer);
  if (!body) return body.error();
  EnrollResponse answer;
  if (auto ok = base::json::Decode(*body, answer); !ok) return ok.error();
  // The identity trusts the CA text the caller supplied, not the one in the answer. The
  // certificate text is moved out only after this call has read it.
  auto id = NewIdentity(key, answer.certPEM, caPEM, clock);
  if (!id) return id.error();
  (*id)->Contacted();
  return Enrolled{std::move(*id), std::move(answer.certPEM)};
}

base::Result<Enrolled> enrollPEM(const base::Context& ctx, std::string_view url, std::string_view caPEM,
                                 std::string_view role, std::string_view key, std::string_view token,
                                 const base::Clock& clock) {
  auto first = enroll(ctx, url, caPEM, role, key, token, clock);
  // A refused token is followed by one try without it, which succeeds if the controller accepts
  // the key alone. Other failures are not retried, and if both tries fail the first error is
  // returned, since it concerns the token the caller gave.
  if (first || token.empty() || !first.error().is(ErrEnrollRefused)) return first;
  auto known = enroll(ctx, url, caPEM, role, key, "", clock);
  if (known) return known;
  return first;
}

base::Result<std::shared_ptr<Identity>> Enroll(const base::Context& ctx, std::string_view url, std::string_view caPEM,
                                               std::string_view role, std::string_view key, std::string_view token,
                                               const base::Clock& clock) {
  auto e = enrollPEM(ctx, url, caPEM, role, key, token, clock);
  if (!e) return e.error();
  return std::move(e->identity);
}

}  // namespace pki
