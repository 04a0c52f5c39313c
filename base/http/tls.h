// TLS settings of the HTTP server and client, free of any TLS library's types.
//
// The identity layer builds these from a component's key and certificates: the
// certificate is asked for at every handshake (so a renewed one is used from the next
// connection on), and a peer check replaces the library's own chain and host-name checks.
//
//   base::http::TLSServerConfig tls;
//   tls.certificate = [id] { return id->Cert()->tls; };
//   tls.clientAuth = base::http::ClientAuth::Require;
//   tls.verifyPeer = [id](const auto& chain) { return id->checkPeer(chain, ...); };
//
// Session tickets and session resumption are always off, so every connection runs a full
// handshake and so a fresh peer check.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::http {

// A certificate chain with its private key, parsed once for use in many handshakes.
class TLSCertificate {
 public:
  // `chain` is DER, the holder's own certificate first. `privateKey` is a 64-byte Ed25519
  // private key (seed and public key) or a private key in PEM.
  static Result<std::shared_ptr<const TLSCertificate>> New(std::vector<std::string> chain, std::string_view privateKey);
  ~TLSCertificate();

  const std::vector<std::string>& chain() const { return chain_; }

  struct Native;
  const Native& native() const { return *native_; }

 private:
  TLSCertificate() = default;
  std::vector<std::string> chain_;
  std::unique_ptr<Native> native_;
};

enum class TLSVersion { TLS12, TLS13 };

// Whether a server asks its clients for a certificate.
enum class ClientAuth {
  None,     // never asks
  Request,  // asks; a client without one may still complete the handshake
  Require,  // a handshake without a client certificate fails
};

// Checks a peer's presented chain (DER, the peer's own certificate first). An error
// fails the handshake.
using PeerCheck = std::function<Result<void>(const std::vector<std::string>& chain)>;

// Returns the certificate for one handshake; null means none.
using CertificateSource = std::function<std::shared_ptr<const TLSCertificate>()>;

struct TLSServerConfig {
  TLSVersion minVersion = TLSVersion::TLS13;
  CertificateSource certificate;
  ClientAuth clientAuth = ClientAuth::None;
  // Runs instead of the library's chain verification whenever the client presents a
  // certificate; without it a presented client certificate is refused.
  PeerCheck verifyPeer;
  // Protocol names the server accepts, in its order of preference; empty: the server
  // answers no ALPN.
  std::vector<std::string> alpn;
  // Key-exchange groups in order of preference (TLS group names such as "X25519", or
  // "X25519MLKEM768", which base/crypto/post_quantum_tls.h adds to OpenSSL); empty: the
  // library's defaults.
  std::vector<std::string> groups;
};

struct TLSClientConfig {
  TLSVersion minVersion = TLSVersion::TLS12;
  // The client certificate, asked for when a server requests one.
  CertificateSource certificate{};
  // When set, replaces the library's chain verification and host-name check.
  PeerCheck verifyPeer{};
  // Without verifyPeer: trust anchors in PEM for the library's own check instead of the
  // system's; empty: the system's.
  std::string rootsPEM{};
  // Protocol names offered, in order; empty: no ALPN extension.
  std::vector<std::string> alpn{};
  std::vector<std::string> groups{};
};

// What a server request knows of its TLS connection.
struct TLSState {
  std::string version;  // "TLSv1.3"
  std::string alpn;     // the negotiated protocol, or empty
  std::string serverName;
  // The key-exchange group as TLS names it: "X25519MLKEM768", "x25519", ...
  std::string group;
  // The chain the client presented and the peer check accepted (DER, the client's own
  // certificate first); empty when the client sent none.
  std::vector<std::string> peerCertificates;
};

}  // namespace base::http
