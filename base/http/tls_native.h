// OpenSSL wiring of the TLS settings (private to base/http).
#pragma once

#include <openssl/ssl.h>

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http/tls.h"

namespace base::http {

struct TLSCertificate::Native {
  X509* leaf = nullptr;
  STACK_OF(X509)* chain = nullptr;  // the certificates after the leaf
  EVP_PKEY* key = nullptr;
  ~Native();
};

namespace internal {

// What one handshake learnt about the peer; attached to the SSL object.
struct PeerInfo {
  std::vector<std::string> chain;
  std::optional<base::Error> refusal;  // why the peer check refused
};

void SetPeerInfo(SSL* ssl, PeerInfo* info);

// The refusal of the last peer check that ran on this thread with no PeerInfo attached
// (the client's handshakes run on the caller's thread); cleared by taking it.
std::optional<base::Error> TakeThreadRefusal();

// Makes the groups that base/crypto adds to OpenSSL known; OpenSSL reads the list of groups
// when a context is made, so this runs before any context of ours or of libcurl's is.
void EnableTLSGroups();

// Configures a context for serving; `cfg` must outlive it.
Result<void> ConfigureServer(SSL_CTX* ctx, const TLSServerConfig* cfg);
// Configures a context for a client connection; `cfg` must outlive it.
Result<void> ConfigureClient(SSL_CTX* ctx, const TLSClientConfig* cfg);

// The negotiated facts of an established connection, without the peer chain.
TLSState StateOf(SSL* ssl);

// The most recent OpenSSL error as text; clears the queue.
std::string LastSSLError();

// SSL_set_fd, but writes that meet a closed peer fail instead of raising SIGPIPE. The
// descriptor stays the caller's to close. False when OpenSSL could not make the BIO.
bool SetSocket(SSL* ssl, int fd);
// The BIO SetSocket installs, for one side only; null when OpenSSL could not make it.
BIO* NewSocketBIO(int fd);

}  // namespace internal
}  // namespace base::http
