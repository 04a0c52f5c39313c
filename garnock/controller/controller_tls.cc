// The controller as the network's certificate authority: its CA, its own identity, the
// static join tokens and the TLS settings of its server, set once at start.
#include <vector>

#include "base/crypto/ed25519.h"
#include "base/http/server.h"
#include "base/log.h"
#include "base/strings.h"
#include "garnock/controller/controller.h"
#include "pki/ca.h"
#include "pki/identity.h"
#include "pki/keyfile.h"

namespace garnock {

namespace {
// Its own certificate is issued at every start and never renewed while it runs.
const base::Duration kControllerCertTTL = base::kHour * 24 * 365;
const base::Duration kIntermediateWarn = base::kHour * 24 * 7;
}  // namespace

base::Result<void> Controller::enableTLS(base::http::ServerOptions& server, const std::string& folder,
                                         const std::string& joinTokens, const base::Clock& clock) {
  auto ca = pki::LoadOrCreateCA(folder, clock);
  if (!ca) return ca.error();
  auto key = pki::loadOrCreateKey(folder + "/controller.key");
  if (!key) return key.error();
  auto pem = (*ca)->Issue(base::crypto::Ed25519PublicOf(*key), "controller", kControllerCertTTL);
  if (!pem) return pem.error();
  auto identity = pki::NewIdentity(*key, *pem, (*ca)->PEM, clock);
  if (!identity) return identity.error();

  CA = *ca;
  JoinTokens.clear();
  tlsID = *identity;
  {
    std::lock_guard lock(mu);
    std::vector<std::string> ids;
    for (const auto& [id, at] : revoked) ids.push_back(id);
    tlsID->SetRevoked(ids);
  }

  for (std::string_view piece : base::Split(joinTokens, ",")) {
    piece = base::TrimSpace(piece);
    const size_t eq = piece.find('=');
    if (eq == std::string_view::npos || eq + 1 == piece.size()) continue;
    std::string role(piece.substr(0, eq));
    // Whoever held this token could enrol as a controller and stand in for this one
    // towards every component; the controller's certificate comes only from here.
    if (role == "controller") {
      return base::Error(
          "-join-tokens: a token for the role controller is not allowed (it would hand out controller "
          "certificates)");
    }
    JoinTokens[role] = std::string(piece.substr(eq + 1));
  }
  if (JoinTokens.empty()) return base::Error("mTLS needs -join-tokens (at least operator=..., to issue one-time tokens)");

  // A revoked node learns that it is revoked only from the routes' 403 "identity revoked";
  // refused at the handshake, it would retry a broken connection for ever.
  server.tls = tlsID->ServerConfig(base::http::ClientAuth::Request, pki::Identity::RevokedPeers::AtTheRoute);

  if (CA->TwoTier) {
    const base::Time expires = CA->Cert.notAfter();
    base::log::Info("two-tier CA: issuing with an intermediate under an offline root",
                    {{"intermediate_expires", expires.RFC3339()}});
    const base::Duration left = expires - Now();
    if (left < kIntermediateWarn) {
      base::log::Warn("intermediate CA expires soon; issue the next one (garnock intermediate)",
                      {{"left", left.Round(base::kHour)}});
    }
  }
  base::log::Info("controller CA ready", {{"ca", folder + "/ca.pem"}, {"controller_id", tlsID->Self.ID}});
  return base::Ok();
}

}  // namespace garnock
