/*
 * Binds GnuTLS to ngtcp2 and moves a connection's queued data into UDP datagrams. A CertKey
 * becomes a shared Credentials object, which initSession attaches to a TLSSession together with
 * the cipher priorities, the certificate request and the ALPN list. ngtcp2 and GnuTLS both find
 * their way back to that TLSSession through its ref member, so it must stay at one address while
 * the session lives. Once a connection exists, writePackets pulls stream data from nghttp3, has
 * ngtcp2 pack it, and gives the batch to the caller's send function.
 */
#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <netdb.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "relay/quic/quic_internal.h"
#include "relay/quic/udp_batch.h"

namespace relay::quic {

namespace {

// TLS 1.3 only and X25519 only: this GnuTLS knows no hybrid group. Compatibility mode
// must be off under QUIC.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:%DISABLE_TLS13_COMPAT_MODE";

// PKCS#8 wrapping of a raw Ed25519 seed (RFC 8410).
const unsigned char kEd25519Prefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                        0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

base::Error tlsError(std::string_view what, int rv) {
  return base::Errorf("quic tls: {}: {}", what, gnutls_strerror(rv));
}

// Runs inside the handshake; a nonzero return fails it. The session pointer holds the conn_ref
// rather than the TLSSession, because ngtcp2's GnuTLS glue reads that same pointer as a conn_ref.
int verifyCallback(gnutls_session_t s) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  auto* t = static_cast<TLSSession*>(ref->user_data);
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  t->peerChain.clear();
  for (unsigned i = 0; certs != nullptr && i < n; i++) {
    t->peerChain.emplace_back(reinterpret_cast<const char*>(certs[i].data), certs[i].size);
  }
  if (t->peerChain.empty()) {
    // A peer without a certificate passes here without verifyPeer being called, so peerChain stays
    // empty after such a handshake.
    if (!t->requireCert) return 0;
    t->checkError = "no client certificate";
    return -1;
  }
  if (!t->verifyPeer) return 0;
  if (auto ok = t->verifyPeer(t->peerChain); !ok) {
    // GnuTLS only sees the -1, so the reason is kept here for whoever reports the failed
    // handshake.
    t->checkError = ok.error().message();
    return -1;
  }
  return 0;
}

// Looks conn up at each call, so it may be assigned after initSession, but before the handshake
// first needs it.
ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<TLSSession*>(ref->user_data)->conn; }

}  // namespace

ngtcp2_tstamp nowNS() {
  return ngtcp2_tstamp(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void fillRandom(uint8_t* dest, size_t n) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, n); }

void ngRand(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx*) { fillRandom(dest, destlen); }

// The token is random and not derived from the ID, so it can't be recomputed from the ID later.
int ngNewConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
  fillRandom(cid->data, cidlen);
  cid->datalen = cidlen;
  fillRandom(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

std::string AddrText(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return fmt::format("{}:{}", ip, ntohs(a.sin_port));
}

base::Result<sockaddr_in> ResolveUDP(const std::string& hostPort) {
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return base::Errorf("address {}: missing port", hostPort);
  std::string host = hostPort.substr(0, colon), port = hostPort.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rv = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rv != 0 || res == nullptr) return base::Errorf("lookup {}: {}", hostPort, gai_strerror(rv));
  sockaddr_in a{};
  std::memcpy(&a, res->ai_addr, sizeof a);
  ::freeaddrinfo(res);
  return a;
}

// A null ck yields credentials with no certificate, for a client that presents none. On every
// early return the shared_ptr frees cred_, but xkey, pkey and pcerts must be released by hand
// until set_key succeeds.
base::Result<std::shared_ptr<Credentials>> Credentials::New(const CertKey* ck) {
  auto c = std::shared_ptr<Credentials>(new Credentials());
  if (int rv = gnutls_certificate_allocate_credentials(&c->cred_); rv < 0) return tlsError("credentials", rv);
  if (ck == nullptr) return c;
  if (ck->key.size() != 64 || ck->chain.empty()) return base::Error("quic tls: need an ed25519 key and a chain");
  c->chain_ = ck->chain;
  std::string der(reinterpret_cast<const char*>(kEd25519Prefix), sizeof kEd25519Prefix);
  // Only the first half of the 64-byte key is the seed; 16 prefix bytes and 32 seed bytes make a
  // 48-byte DER key.
  der += ck->key.substr(0, 32);
  gnutls_datum_t kd{reinterpret_cast<unsigned char*>(der.data()), unsigned(der.size())};
  gnutls_x509_privkey_t xkey = nullptr;
  gnutls_privkey_t pkey = nullptr;
  gnutls_x509_privkey_init(&xkey);
  int rv = gnutls_x509_privkey_import(xkey, &kd, GNUTLS_X509_FMT_DER);
  // kd points into der, so this must come after the import; standing before the rv check, it
  // covers the failure return too.
  std::fill(der.begin(), der.end(), '\0');
  if (rv < 0) {
    gnutls_x509_privkey_deinit(xkey);
    return tlsError("key", rv);
  }
  gnutls_privkey_init(&pkey);
  // With AUTO_RELEASE a successful import makes pkey the owner of xkey. Later error paths
  // therefore free pkey alone, while a failure here must free both.
  if (rv = gnutls_privkey_import_x509(pkey, xkey, GNUTLS_PRIVKEY_IMPORT_AUTO_RELEASE); rv < 0) {
    gnutls_privkey_deinit(pkey);
    gnutls_x509_privkey_deinit(xkey);
    return tlsError("key", rv);
  }
  std::vector<gnutls_pcert_st> pcerts(ck->chain.size());
  for (size_t i = 0; i < ck->chain.size(); i++) {
    gnutls_datum_t d{reinterpret_cast<unsigned char*>(const_cast<char*>(ck->chain[i].data())),
                     unsigned(ck->chain[i].size())};
    if (rv = gnutls_pcert_import_x509_raw(&pcerts[i], &d, GNUTLS_X509_FMT_DER, 0); rv < 0) {
      // Only entries before i were imported: a failure at index 2 releases 0 and 1.
      for (size_t j = 0; j < i; j++) gnutls_pcert_deinit(&pcerts[j]);
      gnutls_privkey_deinit(pkey);
      return tlsError("certificate", rv);
    }
  }
  // The credentials take over the certificates and the key.
  if (rv = gnutls_certificate_set_key(c->cred_, nullptr, 0, pcerts.data(), int(pcerts.size()), pkey); rv < 0) {
    for (auto& p : pcerts) gnutls_pcert_deinit(&p);
    gnutls_privkey_deinit(pkey);
    return tlsError("certificate", rv);
  }
  return c;
}

Credentials::~Credentials() {
  if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
}

// The cred member is destroyed after this body runs, so the credentials outlive the session that
// points to them.
TLSSession::~TLSSession() {
  if (s != nullptr) gnutls_deinit(s);
}

// Needs t.cred set, and for a server t.requireCert too. On an error t.s is left for the TLSSession
// destructor to free.
base::Result<void> initSession(TLSSession& t, bool server, const std::vector<std::string>& alpn) {
  unsigned flags = server ? GNUTLS_SERVER | GNUTLS_NO_TICKETS : GNUTLS_CLIENT;
  // QUIC does not use TLS's EndOfEarlyData message, hence the flag on both sides.
  if (int rv = gnutls_init(&t.s, flags | GNUTLS_NO_END_OF_EARLY_DATA); rv < 0) return tlsError("init", rv);
  int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(t.s)
                  : ngtcp2_crypto_gnutls_configure_client_session(t.s);
  if (rv != 0) return base::Error("quic tls: configure session");
  if (rv = gnutls_priority_set_direct(t.s, kPriority, nullptr); rv < 0) return tlsError("priority", rv);
  if (rv = gnutls_credentials_set(t.s, GNUTLS_CRD_CERTIFICATE, t.cred->get()); rv < 0) return tlsError("credentials", rv);
  // With REQUEST a client may send no certificate and verifyCallback lets it through; REQUIRE
  // makes the handshake fail instead.
  if (server) gnutls_certificate_server_set_request(t.s, t.requireCert ? GNUTLS_CERT_REQUIRE : GNUTLS_CERT_REQUEST);
  gnutls_session_set_verify_function(t.s, verifyCallback);
  std::vector<gnutls_datum_t> protos;
  for (const auto& p : alpn) {
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), unsigned(p.size())});
  }
  if (!protos.empty()) {
    // MANDATORY fails the handshake when the two sides share no protocol; an empty alpn list skips
    // the negotiation altogether.
    if (rv = gnutls_alpn_set_protocols(t.s, protos.data(), unsigned(protos.size()), GNUTLS_ALPN_MANDATORY); rv < 0) {
      return tlsError("alpn", rv);
    }
  }
  t.ref.get_conn = getConn;
  t.ref.user_data = &t;
  gnutls_session_set_ptr(t.s, &t.ref);
  return base::Ok();
}

std::string negotiatedALPN(const TLSSession& t) {
  gnutls_datum_t p{};
  if (gnutls_alpn_get_selected_protocol(t.s, &p) != 0) return "";
  return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

int writePackets(ngtcp2_conn* q, nghttp3_conn* h3, ngtcp2_path* path,
                 const std::function<void(const uint8_t*, size_t, size_t)>& send) {
  // One batch of equal packets per pass, as much as ngtcp2's pacing lets go at once; the
  // connection's expiry says when the next may leave.
  const size_t seg = std::min<size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(q), 1500);
  // A send quantum of 12000 with 1200-byte packets allows 10, if batchPackets permits; a quantum
  // below one packet still allows 1.
  const size_t maxPkts = std::min(batchPackets(seg), std::max<size_t>(ngtcp2_conn_get_send_quantum(q) / seg, 1));
  uint8_t buf[65536];
  uint8_t* pos = buf;
  size_t pkts = 0;
  ngtcp2_tstamp ts = nowNS();
  ngtcp2_pkt_info pi{};
  for (;;) {
    int64_t sid = -1;
    int fin = 0;
    nghttp3_vec vec[16];
    nghttp3_ssize nvec = 0;
    // When connection flow control is used up, sid stays -1 and ngtcp2 writes only frames without
    // stream data, such as acknowledgements.
    if (h3 != nullptr && ngtcp2_conn_get_max_data_left(q) > 0) {
      nvec = nghttp3_conn_writev_stream(h3, &sid, &fin, vec, 16);
      if (nvec < 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // MORE keeps a packet open while it has room, so frames from several streams can share it.
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize ndata = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(q, path, &pi, pos, seg, &ndata, flags, sid,
                                               reinterpret_cast<const ngtcp2_vec*>(vec), size_t(nvec), ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        // Without this nghttp3 could offer the same stream again and the loop would not move on.
        nghttp3_conn_block_stream(h3, sid);
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
        nghttp3_conn_shutdown_stream_write(h3, sid);
        continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) {
        // The bytes are in a packet that is still open: nghttp3 must advance past them, but pos
        // stays until the packet is complete.
        if (nghttp3_conn_add_write_offset(h3, sid, size_t(ndata)) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
        continue;
      }
      return int(n);
    }
    // ndata is -1 when no stream frame was written. Zero still counts, since a frame carrying only
    // the end of a stream must be reported too.
    if (ndata >= 0 && nghttp3_conn_add_write_offset(h3, sid, size_t(ndata)) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    // Nothing more to send, or congestion control holds it back.
    if (n == 0) break;
    pos += n;
    // A datagram shorter than the others can only end a GSO batch.
    if (++pkts == maxPkts || size_t(n) < seg) break;
  }
  // Packets of 1200, 1200 and 500 bytes go out as 2900 bytes with seg 1200, which splits back into
  // the same three.
  if (pos != buf) send(buf, size_t(pos - buf), seg);
  // Tells ngtcp2 when this batch left, from which it paces the next one.
  ngtcp2_conn_update_pkt_tx_time(q, ts);
  return 0;
}

// Assigns only these fields; the caller sets the other callbacks it needs. A Retry packet goes
// from server to client, so just the client handles one.
void setCryptoCallbacks(ngtcp2_callbacks& cb, bool server) {
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = ngRand;
  cb.get_new_connection_id = ngNewConnectionID;
}

}  // namespace relay::quic
