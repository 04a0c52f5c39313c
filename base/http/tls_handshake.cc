/*
 * Runs a client TLS handshake on a connected socket and reports only whether it succeeded. The
 * peer must have a chain that leads to the given or the default trust anchors and a certificate
 * that matches serverName. The SSL object is freed on return, so no application data travels over
 * the session. The socket is non-blocking during the handshake, which alternates SSL_connect with
 * short polls.
 */
#include "base/http/tls_handshake.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <algorithm>
#include <memory>
#include <string>

#include "base/http/tls_native.h"

namespace base::http {
namespace {

constexpr int kPollSliceMS = 50;

bool ipLiteral(const std::string& name) {
  unsigned char raw[16];
  return inet_pton(AF_INET, name.c_str(), raw) == 1 || inet_pton(AF_INET6, name.c_str(), raw) == 1;
}

Result<void> addRoots(SSL_CTX* ctx, std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, x);
    X509_free(x);
    added++;
  }
  ERR_clear_error();  // the end of the PEM text is reported as an error
  if (added == 0) return Error("tls: no certificate in the trust anchors");
  return Ok();
}

}  // namespace

Result<void> HandshakeTLS(const Context& ctx, int fd, std::string_view serverName, std::string_view rootsPEM) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> sctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!sctx) return Error("tls: " + internal::LastSSLError());
  SSL_CTX_set_min_proto_version(sctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_PEER, nullptr);
  if (rootsPEM.empty()) {
    SSL_CTX_set_default_verify_paths(sctx.get());
  } else {
    BASE_RETURN_IF_ERROR(addRoots(sctx.get(), rootsPEM));
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(sctx.get()), SSL_free);
  if (!ssl) return Error("tls: " + internal::LastSSLError());
  const std::string name(serverName);
  // An address is matched against the certificate's IP entries and sent without SNI, which carries
  // host names only.
  if (ipLiteral(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), name.c_str());
    SSL_set1_host(ssl.get(), name.c_str());
  }
  if (!internal::SetSocket(ssl.get(), fd)) return Error("tls: " + internal::LastSSLError());
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);

  const auto deadline = ctx.Deadline();
  for (;;) {
    ERR_clear_error();
    int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    int err = SSL_get_error(ssl.get(), rc);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      // Looked at first because it names the exact reason, such as an expired certificate, where
      // the error queue says only that verification failed.
      long verify = SSL_get_verify_result(ssl.get());
      if (verify != X509_V_OK) return Errorf("tls: {}", X509_verify_cert_error_string(verify));
      std::string why = internal::LastSSLError();
      return Error("tls: " + (why.empty() ? std::string("handshake failed") : why));
    }
    if (ctx.Done()) return Errorf("tls: {}", ctx.Err()->message());
    int wait = kPollSliceMS;
    if (deadline) {
      int64_t left = (*deadline - SystemClock().Now()).milliseconds();
      if (left <= 0) return Error("tls: handshake timed out");
      // With 120 ms left this waits 50, with 30 ms it waits 30. Less than a whole millisecond
      // rounds down to 0 and has already counted as timed out.
      wait = int(std::min<int64_t>(wait, left));
    }
    // The result is ignored, since readiness, a timeout and an interruption all lead to another
    // SSL_connect.
    pollfd p{fd, short(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    (void)poll(&p, 1, wait);
  }
  // Gives the caller back the socket's earlier mode after a completed handshake.
  fcntl(fd, F_SETFL, flags);
  return Ok();
}

}  // namespace base::http
