// A program may end while threads of its own are still in OpenSSL: a connection's thread
// in a handshake, a signer. OpenSSL's own clean-up at exit frees the tables those threads
// read, and the exit crashes. The memory goes back with the process anyway, so the
// clean-up is turned off; only the first initialisation in a process decides that, so
// this one runs before any other code of the program (and before C++ static objects).
#include <openssl/crypto.h>

namespace {

__attribute__((constructor(101))) void keepOpenSSLAtExit() {
  (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace
