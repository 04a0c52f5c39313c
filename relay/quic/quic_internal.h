// What the server and the client of this folder share: GnuTLS sessions for QUIC, the
// ngtcp2 clock and random source, and address text. Private to relay/quic.
#pragma once

#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http/tls.h"
#include "relay/quic/quic.h"

namespace relay::quic {

// Nanoseconds of the monotonic clock, ngtcp2's time base.
ngtcp2_tstamp nowNS();
void fillRandom(uint8_t* dest, size_t n);
void ngRand(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx* ctx);
int ngNewConnectionID(ngtcp2_conn* conn, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user);


// A certificate and key in GnuTLS's form, shared by the sessions that present it.
class Credentials {
 public:
  static base::Result<std::shared_ptr<Credentials>> New(const CertKey* ck);
  ~Credentials();
  gnutls_certificate_credentials_t get() const { return cred_; }
  // The chain it was made from, to tell whether a newer certificate has come.
  const std::vector<std::string>& chain() const { return chain_; }

 private:
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::vector<std::string> chain_;
};

// One TLS session bound to a QUIC connection. The peer check runs inside the handshake
// (GnuTLS's own chain check is not used), and its outcome is kept for the error text.
struct TLSSession {
  gnutls_session_t s = nullptr;
  ngtcp2_conn* conn = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  std::shared_ptr<Credentials> cred;
  base::http::PeerCheck verifyPeer;
  bool requireCert = false;
  std::string checkError;
  std::vector<std::string> peerChain;
  ~TLSSession();
};

base::Result<void> initSession(TLSSession& t, bool server, const std::vector<std::string>& alpn);
std::string negotiatedALPN(const TLSSession& t);

// Writes one batch of the packets that the connection and its HTTP/3 session (none before
// the handshake) have ready, as much as pacing lets go now, and hands it to `send` as
// datagrams of `seg` bytes each, the last maybe shorter. 0, or the ngtcp2 error that ends
// the connection.
int writePackets(ngtcp2_conn* q, nghttp3_conn* h3, ngtcp2_path* path,
                 const std::function<void(const uint8_t* data, size_t len, size_t seg)>& send);

// The ngtcp2 callbacks that only the crypto library answers.
void setCryptoCallbacks(ngtcp2_callbacks& cb, bool server);

}  // namespace relay::quic
