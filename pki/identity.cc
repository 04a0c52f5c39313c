/*
 * Holds a component's key and certificate and decides which peers it accepts. The TLS configs made
 * here copy neither the certificate nor the revocation list: their callbacks keep the Identity
 * alive and ask it when they run, so SetCert, SetRevoked and Contacted act on configs already in
 * use. checkChain establishes a peer's role and ID and may grant an expiry grace; checkPeer adds
 * the revocation list. Certificate, revoked set and contact time are each replaced whole.
 */
#include "pki/identity.h"

#include "base/crypto/hash.h"
#include "base/crypto/post_quantum_tls.h"
#include "base/log.h"
#include "pki/identity_file.h"
#include "pki/dial.h"

namespace pki {

namespace crypto = base::crypto;

namespace {
constexpr base::Duration kLostAfter = base::kMinute * 10;
constexpr base::Duration kExpiredGrace = base::kHour * 24 * 14;
}  // namespace

// In order of preference: the post-quantum hybrid first, plain X25519 for peers without it.
std::vector<std::string> PQCCurvePreferences() {
  return {std::string(crypto::kTLSGroupX25519MLKEM768), "X25519"};
}

Identity::Identity(std::string key, crypto::CertPool pool, pki::Peer self, std::shared_ptr<const TLSCert> cert,
                   const base::Clock& clock)
    : Pool(std::move(pool)), Self(std::move(self)), key_(std::move(key)), clock_(clock), cert_(std::move(cert)) {}

Identity::~Identity() { crypto::Wipe(key_); }

base::Result<std::shared_ptr<Identity>> NewIdentity(std::string_view key, std::string_view certPEM,
                                                    std::string_view caPEM, const base::Clock& clock) {
  auto leaf = leafFor(key, certPEM);
  if (!leaf) return leaf.error();
  crypto::CertPool pool = PoolFromPEM(caPEM);
  if (pool.empty()) return base::Error("bad CA PEM");
  // Role and ID come from the certificate, not the caller. The object must be owned by a
  // shared_ptr, as ClientConfig and ServerConfig call shared_from_this.
  return std::make_shared<Identity>(std::string(key), std::move(pool), leaf->peer, leaf->cert, clock);
}

std::shared_ptr<const TLSCert> Identity::Cert() const { return cert_.load(); }

// Checks everything before it changes anything: the PEM against the key, the role and ID against
// the present ones, then the chain at the current time with no expiry grace. On an error the old
// certificate stays in use.
base::Result<void> Identity::SetCert(std::string_view certPEM) {
  auto leaf = leafFor(key_, certPEM);
  if (!leaf) return leaf.error();
  if (leaf->peer != Self) {
    return base::Errorf("renewed certificate is for {}/{}, want {}/{}", leaf->peer.Role, leaf->peer.ID, Self.Role, Self.ID);
  }
  crypto::VerifyOptions opts;
  opts.roots = &Pool;
  opts.at = clock_.Now();
  const auto& chain = leaf->cert->tls->chain();
  // Starts at 1 because the leaf is at 0. An entry that does not parse is left out, and
  // VerifyChain then decides without it.
  for (size_t i = 1; i < chain.size(); i++) {
    if (auto c = crypto::Certificate::Parse(chain[i])) opts.intermediates.push_back(*c);
  }
  BASE_RETURN_IF_ERROR(crypto::VerifyChain(leaf->cert->leaf, opts));
  cert_.store(leaf->cert);
  persistCert(certPEM);
  return base::Ok();
}

void Identity::SetRevoked(const std::vector<std::string>& ids) {
  revoked_.store(std::make_shared<const std::unordered_set<std::string>>(ids.begin(), ids.end()));
  persistRevoked(ids);
}

std::vector<std::string> Identity::RevokedIDs() const {
  auto set = revoked_.load();
  if (!set) return {};
  return std::vector<std::string>(set->begin(), set->end());
}

// Before the first list arrives the set is null and nobody counts as revoked.
bool Identity::Revoked(std::string_view id) const {
  auto set = revoked_.load();
  return set && set->count(std::string(id)) > 0;
}

void Identity::Contacted() {
  // The contact counts in memory even when saving fails, which is only logged.
  contact_.store(clock_.Now().UnixNano());
  if (auto ok = save(false); !ok) base::log::Warn("identity not saved", {{"err", ok.error()}});
}

base::Time Identity::LastContact() const {
  int64_t at = contact_.load();
  if (at == 0) return base::Time();
  return base::Time::Unix(0) + base::Duration::Nanoseconds(at);
}

void Identity::restoreContact(base::Time at) { contact_.store(at.IsZero() ? 0 : at.UnixNano()); }

// An identity with no contact on record does not count as lost, so it grants no expiry grace.
// Otherwise the contact must be more than ten minutes old; exactly ten is not enough.
bool Identity::ControllerLost() const {
  int64_t at = contact_.load();
  if (at == 0) return false;
  return clock_.Now() - (base::Time::Unix(0) + base::Duration::Nanoseconds(at)) > kLostAfter;
}

base::Result<pki::Peer> Identity::checkPeer(const std::vector<std::string>& presented,
                                            crypto::ExtKeyUsage usage) const {
  auto peer = checkChain(presented, usage);
  if (!peer) return peer;
  if (Revoked(peer->ID)) return base::Errorf("{} {} is revoked", peer->Role, peer->ID);
  return peer;
}

base::Result<pki::Peer> Identity::checkChain(const std::vector<std::string>& presented,
                                             crypto::ExtKeyUsage usage) const {
  base::Time now = clock_.Now();
  ChainCheck r = verifyChainAt(presented, Pool, usage, now);
  if (r.err) {
    // Grace needs all of these: the failure is expiry, the leaf could be read, the controller is
    // lost, and the leaf ended at most 14 days ago.
    bool grace = r.err->is(crypto::ErrCertificateExpired) && r.leaf && ControllerLost() &&
                 now - r.leaf->notAfter() <= kExpiredGrace;
    if (!grace || now < r.leaf->notBefore()) return *r.err;
    // Runs the whole check again as of one second before the leaf's end, so grace forgives only
    // the passing of time and another fault still refuses. A leaf that ended at 12:00:00 is
    // checked as of 11:59:59.
    r = verifyChainAt(presented, Pool, usage, r.leaf->notAfter() - base::kSecond);
    if (r.err) return *r.err;
  }
  return r.peer;
}

// A peer revoked after its handshake is dropped here too, as the list is read at each call.
std::optional<pki::Peer> Identity::Peer(const base::http::TLSState* state) const {
  auto p = PeerFromState(state);
  if (!p || Revoked(p->ID)) return std::nullopt;
  return p;
}

std::optional<Peer> PeerFromState(const base::http::TLSState* state) {
  if (state == nullptr || state->peerCertificates.empty()) return std::nullopt;
  auto cert = crypto::Certificate::Parse(state->peerCertificates.front());
  if (!cert) return std::nullopt;
  auto p = PeerOf(*cert);
  if (!p) return std::nullopt;
  return *p;
}

base::http::TLSClientConfig Identity::ClientConfig(Verifier v) const {
  std::shared_ptr<const Identity> self = shared_from_this();
  base::http::TLSClientConfig c;
  c.minVersion = base::http::TLSVersion::TLS13;
  c.groups = PQCCurvePreferences();
  c.alpn = alpnFor(v);
  c.certificate = [self] { return self->Cert()->tls; };
  // The only check of the server: the library's chain and host-name checks are off.
  c.verifyPeer = [self, v](const std::vector<std::string>& chain) -> base::Result<void> {
    auto peer = self->checkPeer(chain, crypto::ExtKeyUsage::ServerAuth);
    if (!peer) return peer.error();
    if (!v) return base::Ok();
    return v(peer->Role, peer->ID);
  };
  return c;
}

base::http::TLSClientConfig Identity::RelayConfig(std::string_view relayID) const {
  base::http::TLSClientConfig c = ClientConfig(ExpectID("relay", std::string(relayID)));
  c.alpn = {"duvra-relay/1"};
  return c;
}

base::http::TLSServerConfig Identity::ServerConfig(base::http::ClientAuth mode, RevokedPeers revoked) const {
  std::shared_ptr<const Identity> self = shared_from_this();
  base::http::TLSServerConfig c;
  c.minVersion = base::http::TLSVersion::TLS13;
  c.groups = PQCCurvePreferences();
  c.clientAuth = mode;
  // Read at every handshake, so a renewed certificate is served from the next one on.
  c.certificate = [self] { return self->Cert()->tls; };
  // Runs only when the client presented a certificate; the mode decides whether a
  // handshake without one completes.
  c.verifyPeer = [self, revoked](const std::vector<std::string>& chain) -> base::Result<void> {
    // AtTheRoute lets a revoked client finish the handshake, so a route must ask Peer, which
    // returns nothing for a revoked ID.
    auto peer = revoked == RevokedPeers::AtTheRoute ? self->checkChain(chain, crypto::ExtKeyUsage::ClientAuth)
                                                     : self->checkPeer(chain, crypto::ExtKeyUsage::ClientAuth);
    if (!peer) return peer.error();
    return base::Ok();
  };
  return c;
}

// The client's TLS callbacks hold the identity, so it lives at least as long as the client, and
// later handshakes can present a renewed certificate.
std::shared_ptr<base::http::Client> Identity::HTTPClient(Verifier v, base::Duration timeout) const {
  base::http::ClientOptions o;
  o.timeout = timeout;
  o.tls = ClientConfig(std::move(v));
  o.maxIdlePerHost = 64;
  o.dial = [](const base::Context& ctx, std::string_view network, std::string_view address) {
    return dial(ctx, network, address);
  };
  return std::make_shared<base::http::Client>(std::move(o));
}

}  // namespace pki
