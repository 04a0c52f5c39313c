// A running component's mutual-TLS identity, and the TLS settings every link is made of.
//
// One Identity per process holds the component's key, the CA certificates it trusts, its
// own role and ID, its current certificate, the revoked identity IDs and the time it last
// reached the controller. Clients and servers built from it check every peer the same
// way (`checkPeer`: the trust pool, the one tamsel identity, revocation, then the
// expected role or ID), never a host name, over TLS 1.3 only.
//
//   auto id = pki::NewIdentity(key, certPEM, caPEM);
//   base::http::Server api(mux, {.tls = (*id)->ServerConfig(base::http::ClientAuth::Require)});
//   auto ctl = (*id)->HTTPClient(pki::ExpectRole("controller"));
//
// An enrolled component (enroll.h) then runs `Maintain` for as long as it lives: it renews
// the certificate before it runs out and keeps the revoked set in step with the
// controller's list; `Persist` keeps both in the identity file (identity_file.h).
//
// The certificate and the revoked set are each swapped whole and atomically, so every
// handshake sees one consistent certificate and one consistent set; a renewed certificate
// is used from the next connection on.
//
// Grace: while the controller has not been reached for more than 10 minutes, a peer
// whose certificate expired at most 14 days ago is still accepted (its chain checked as
// of one second before it expired), so an outage of the controller does not cut
// components off each other once their certificates can no longer be renewed. A
// revoked peer is refused even then.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/crypto/x509.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/http/tls.h"
#include "base/time.h"
#include "pki/certs.h"
#include "pki/peer.h"
#include "pki/verifier.h"

namespace pki {

struct persister;  // identity_file.h

// The key-exchange groups of every configuration, in order of preference.
std::vector<std::string> PQCCurvePreferences();

class Identity : public std::enable_shared_from_this<Identity> {
 public:
  Identity(std::string key, base::crypto::CertPool pool, pki::Peer self, std::shared_ptr<const TLSCert> cert,
           const base::Clock& clock);
  ~Identity();
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  // The 64-byte private key.
  const std::string& Key() const { return key_; }
  const base::crypto::CertPool Pool;
  const pki::Peer Self;

  std::shared_ptr<const TLSCert> Cert() const;
  // Replaces the certificate with a renewed one for the same role and ID that chains to
  // the pool; on any error the current one stays.
  base::Result<void> SetCert(std::string_view certPEM);
  void SetRevoked(const std::vector<std::string>& ids);
  bool Revoked(std::string_view id) const;
  // Records a successful answer from the controller now.
  void Contacted();
  // True once more than 10 minutes have passed since the last contact; false before any.
  bool ControllerLost() const;

  // The peer of a presented chain (DER, leaf first), checked as described above.
  base::Result<pki::Peer> checkPeer(const std::vector<std::string>& presented, base::crypto::ExtKeyUsage usage) const;
  // checkPeer without the revocation step.
  base::Result<pki::Peer> checkChain(const std::vector<std::string>& presented, base::crypto::ExtKeyUsage usage) const;
  // The caller of a server request, unless revoked; nothing without a certificate.
  std::optional<pki::Peer> Peer(const base::http::TLSState* state) const;

  // A client for servers that `v` accepts (none: any server that passes checkPeer).
  base::http::TLSClientConfig ClientConfig(Verifier v) const;
  // A client for the one relay `relayID`, offering exactly "duvra-relay/1".
  base::http::TLSClientConfig RelayConfig(std::string_view relayID) const;
  // A server that asks for (Request) or requires (Require) a client certificate. With
  // `revoked` AtTheRoute a revoked peer's valid chain completes the handshake, so that
  // the server's routes can tell it that it is revoked; they must then refuse it.
  enum class RevokedPeers { AtTheHandshake, AtTheRoute };
  base::http::TLSServerConfig ServerConfig(base::http::ClientAuth mode,
                                           RevokedPeers revoked = RevokedPeers::AtTheHandshake) const;
  // The client of controller and ledger calls: ClientConfig(v), 10 seconds per request
  // (longer for a long poll), up to 64 idle connections per host, dialled through pki::dial.
  std::shared_ptr<base::http::Client> HTTPClient(Verifier v, base::Duration timeout = base::kSecond * 10) const;

  const base::Clock& clock() const { return clock_; }

  // The last contact with the controller; the zero time before any.
  base::Time LastContact() const;
  // Every revoked ID, in no particular order.
  std::vector<std::string> RevokedIDs() const;

  // Renewal and revocation sync (renewal.cc, revocations.cc). Renew asks the controller
  // for a fresh certificate over mutual TLS; NeedsRenewal is true once less than a third
  // of the certificate's lifetime is left.
  base::Result<void> Renew(const base::Context& ctx, std::string_view url);
  bool NeedsRenewal(base::Time now) const;
  // Renews when due, at `interval` (zero: a twentieth of the lifetime, 5 to 60 seconds),
  // re-enrols once the certificate has expired, and watches the revocation list, until
  // `ctx` ends.
  void Maintain(const base::Context& ctx, std::string_view url, std::string_view caPEM, base::Duration interval,
                std::string_view joinToken);
  // Long-polls the revocation list and replaces the revoked set with each answer, until
  // `ctx` ends; on failures the last list stays and the poll backs off from 1 to 30 seconds.
  void WatchRevocations(const base::Context& ctx, std::string_view url);
  // One request for the list; `after` < 0 asks for it at once. Returns the new count.
  base::Result<int64_t> syncRevocations(const base::Context& ctx, base::http::Client& client, std::string_view url,
                                        int64_t after);

  // The identity file (identity_file.cc). Persist attaches it and writes it at once; from
  // then on a new certificate or revoked list is written at once, a contact at most once
  // every 5 minutes.
  base::Result<void> Persist(const std::string& path, std::string_view certPEM);
  base::Result<void> save(bool force);
  void persistCert(std::string_view certPEM);
  void persistRevoked(const std::vector<std::string>& ids);
  // For a resumed identity: the contact time its file recorded.
  void restoreContact(base::Time at);

 private:
  std::string key_;
  const base::Clock& clock_;
  std::atomic<std::shared_ptr<const TLSCert>> cert_;
  std::atomic<std::shared_ptr<const std::unordered_set<std::string>>> revoked_;
  std::atomic<int64_t> contact_{0};  // Unix nanoseconds; 0: never
  std::atomic<std::shared_ptr<persister>> persist_;
};

// An identity from its key, its certificate PEM and the CA PEM bundle it trusts.
base::Result<std::shared_ptr<Identity>> NewIdentity(std::string_view key, std::string_view certPEM,
                                                    std::string_view caPEM,
                                                    const base::Clock& clock = base::SystemClock());

// The role and ID of the first certificate a TLS client presented; nothing without TLS
// or a certificate. The chain is not checked again: the handshake did that.
std::optional<Peer> PeerFromState(const base::http::TLSState* state);

}  // namespace pki
