#include "base/http/server_tls.h"

#include <openssl/bio.h>

#include <algorithm>
#include <cstring>

namespace base::http::internal {
namespace {

// Never the end of the stream: what comes after the input is the socket's to say, and
// TLSStream reads it when OpenSSL asks for more.
int inputRead(BIO* b, char* out, int size) {
  auto* in = static_cast<TLSInput*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  const size_t have = in->end - in->begin;
  if (have == 0 || size <= 0) {
    BIO_set_retry_read(b);
    return -1;
  }
  const size_t n = std::min(have, size_t(size));
  std::memcpy(out, in->data + in->begin, n);
  in->begin += n;
  return int(n);
}

long inputCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_PENDING: {
      auto* in = static_cast<TLSInput*>(BIO_get_data(b));
      return long(in->end - in->begin);
    }
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

int inputCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* inputMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* out = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls input");
    if (!out) return out;
    BIO_meth_set_read(out, inputRead);
    BIO_meth_set_ctrl(out, inputCtrl);
    BIO_meth_set_create(out, inputCreate);
    return out;
  }();
  return m;
}

}  // namespace

BIO* NewInputBIO(TLSInput* in) {
  BIO_METHOD* m = inputMethod();
  BIO* b = m ? BIO_new(m) : nullptr;
  if (b) BIO_set_data(b, in);
  return b;
}

}  // namespace base::http::internal
