/*
 * Computes SHA-3 and SHAKE through OpenSSL. Each public function picks a digest and ends in
 * hashInto, which feeds the parts in order and writes the result; the string forms go through
 * hash, which allocates the output first. The digest handles are shared by all calls, while each
 * call has its own context. Callers get no error back: a failure ends the process.
 */
#include "base/crypto/sha3.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/evp.h>

namespace base::crypto {
namespace {

// Fetched once: an implicit fetch on every call costs more than hashing a short input.
const EVP_MD* md(const char* name) {
  // The fetched reference is never freed, as the statics below keep it until the process ends.
  EVP_MD* m = EVP_MD_fetch(nullptr, name, nullptr);
  if (m == nullptr) {
    std::fprintf(stderr, "digest %s is not available\n", name);
    std::abort();
  }
  return m;
}

// A local static is initialised once even when several threads arrive together, and a digest that
// is never used is never fetched.
const EVP_MD* sha3_256() { static const EVP_MD* m = md("SHA3-256"); return m; }
const EVP_MD* sha3_512() { static const EVP_MD* m = md("SHA3-512"); return m; }
const EVP_MD* shake128() { static const EVP_MD* m = md("SHAKE128"); return m; }
const EVP_MD* shake256() { static const EVP_MD* m = md("SHAKE256"); return m; }

// Hashing only fails when memory runs out or the library is broken; neither leaves anything
// safe to do.
void check(int ok) {
  if (ok != 1) {
    std::fputs("sha-3 failed\n", stderr);
    std::abort();
  }
}

// For a fixed-size digest (xof false) length is not looked at: OpenSSL writes the digest's full 32
// or 64 bytes, so out must have room for them.
void hashInto(const EVP_MD* m, bool xof, std::initializer_list<std::string_view> parts, unsigned char* out,
              size_t length) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The comparison converts to 1 or 0, so a failed allocation aborts here too.
  check(ctx != nullptr);
  check(EVP_DigestInit_ex(ctx.get(), m, nullptr));
  // An empty part adds nothing, and an empty list gives the hash of the empty input.
  for (std::string_view p : parts) check(EVP_DigestUpdate(ctx.get(), p.data(), p.size()));
  if (xof) {
    // SHAKE has no length of its own to stop at, so the caller's length decides how much is
    // squeezed out.
    check(EVP_DigestFinalXOF(ctx.get(), out, length));
  } else {
    check(EVP_DigestFinal_ex(ctx.get(), out, nullptr));
  }
}

std::string hash(const EVP_MD* m, bool xof, std::initializer_list<std::string_view> parts, size_t length) {
  std::string out(length, '\0');
  hashInto(m, xof, parts, reinterpret_cast<unsigned char*>(out.data()), length);
  return out;
}

}  // namespace

std::string SHA3_256(std::initializer_list<std::string_view> parts) { return hash(sha3_256(), false, parts, 32); }
std::string SHA3_512(std::initializer_list<std::string_view> parts) { return hash(sha3_512(), false, parts, 64); }
std::string SHAKE128(std::initializer_list<std::string_view> parts, size_t length) {
  return hash(shake128(), true, parts, length);
}
std::string SHAKE256(std::initializer_list<std::string_view> parts, size_t length) {
  return hash(shake256(), true, parts, length);
}
void SHAKE128Into(std::initializer_list<std::string_view> parts, unsigned char* out, size_t length) {
  hashInto(shake128(), true, parts, out, length);
}
void SHAKE256Into(std::initializer_list<std::string_view> parts, unsigned char* out, size_t length) {
  hashInto(shake256(), true, parts, out, length);
}
// The 32 in the parameter is not enforced, since an array parameter is just a pointer; the caller
// must provide that much room.
void SHA3_256Into(std::initializer_list<std::string_view> parts, unsigned char out[32]) {
  hashInto(sha3_256(), false, parts, out, 32);
}
void SHA3_512Into(std::initializer_list<std::string_view> parts, unsigned char out[64]) {
  hashInto(sha3_512(), false, parts, out, 64);
}

}  // namespace base::crypto
