// OpenSSL's own socket BIO writes with write(2): a peer that has gone away then raises
// SIGPIPE, which ends the whole process. This one sends with MSG_NOSIGNAL, so the write
// fails with EPIPE instead, as every other socket write of ours does.
#include <sys/socket.h>

#include <cstring>

#include <openssl/bio.h>

#include "base/http/tls_native.h"

namespace base::http::internal {
namespace {

int sendNoSignal(BIO* b, const char* data, int size) {
  int fd = -1;
  BIO_get_fd(b, &fd);
  const int n = static_cast<int>(::send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL));
  BIO_clear_retry_flags(b);
  if (n <= 0 && BIO_sock_should_retry(n)) BIO_set_retry_write(b);
  return n;
}

int putsNoSignal(BIO* b, const char* text) { return sendNoSignal(b, text, static_cast<int>(std::strlen(text))); }

// Everything but writing comes from OpenSSL's socket BIO.
BIO_METHOD* method() {
  static BIO_METHOD* m = [] {
    const BIO_METHOD* socket = BIO_s_socket();
    BIO_METHOD* out = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                   "socket without SIGPIPE");
    if (!out) return out;
    BIO_meth_set_write(out, sendNoSignal);
    BIO_meth_set_puts(out, putsNoSignal);
    BIO_meth_set_read(out, BIO_meth_get_read(socket));
    BIO_meth_set_ctrl(out, BIO_meth_get_ctrl(socket));
    BIO_meth_set_create(out, BIO_meth_get_create(socket));
    BIO_meth_set_destroy(out, BIO_meth_get_destroy(socket));
    return out;
  }();
  return m;
}

}  // namespace

BIO* NewSocketBIO(int fd) {
  BIO_METHOD* m = method();
  BIO* bio = m ? BIO_new(m) : nullptr;
  if (bio) BIO_set_fd(bio, fd, BIO_NOCLOSE);
  return bio;
}

bool SetSocket(SSL* ssl, int fd) {
  BIO* bio = NewSocketBIO(fd);
  if (!bio) return false;
  SSL_set_bio(ssl, bio, bio);
  return true;
}

}  // namespace base::http::internal
