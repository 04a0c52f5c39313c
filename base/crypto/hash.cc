/*
 * Wraps OpenSSL's digests, random source, constant-time comparison and memory clearing. The
 * one-shot hashes share one helper, and SHA256Stream keeps a context between writes; both take
 * their algorithm from pointers fetched once per process. Failing digest and random calls print a
 * message and abort, so callers get plain values with no error to check.
 */
#include "base/crypto/hash.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace base::crypto {

namespace {

// Each algorithm looked up in the providers once: EVP_sha256() and its kin are looked up
// again on every use, which cost a short digest (a passage, a key) about half its time.
const EVP_MD* fetched(const char* name) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (!md) {
    std::fputs("digest unavailable\n", stderr);
    std::abort();
  }
  return md;
}

const EVP_MD* sha256() {
  // Initialised on the first call, even when threads race for it, and kept for the life of the
  // process, so it is not freed.
  static const EVP_MD* md = fetched("SHA256");
  return md;
}

const EVP_MD* sha384() {
  static const EVP_MD* md = fetched("SHA384");
  return md;
}

const EVP_MD* sha512() {
  static const EVP_MD* md = fetched("SHA512");
  return md;
}

// `size` must be the digest length of `md`: EVP_Digest writes its full output into `out` before
// `len` can be compared.
std::string digest(const EVP_MD* md, size_t size, const char* failure, std::string_view data) {
  std::string out(size, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len, md, nullptr) != 1 ||
      len != size) {
    std::fputs(failure, stderr);
    std::abort();
  }
  return out;
}

}  // namespace

std::string SHA256(std::string_view data) { return digest(sha256(), 32, "sha256 failed\n", data); }

std::string SHA384(std::string_view data) { return digest(sha384(), 48, "sha384 failed\n", data); }

std::string SHA512(std::string_view data) { return digest(sha512(), 64, "sha512 failed\n", data); }

struct SHA256Stream::Ctx {
  // May be null after a failed allocation; the constructor checks for that before use.
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(md); }
};

SHA256Stream::SHA256Stream() : ctx_(std::make_unique<Ctx>()) {
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, sha256(), nullptr) != 1) {
    std::fputs("sha256 failed\n", stderr);
    std::abort();
  }
}

// Defined here, where Ctx is complete, because unique_ptr needs the full type to delete it.
SHA256Stream::~SHA256Stream() = default;

void SHA256Stream::Write(std::string_view data) {
  if (EVP_DigestUpdate(ctx_->md, data.data(), data.size()) != 1) {
    std::fputs("sha256 failed\n", stderr);
    std::abort();
  }
}

std::string SHA256Stream::Sum() {
  std::string out(32, '\0');
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_->md, reinterpret_cast<unsigned char*>(out.data()), &len) != 1 || len != 32) {
    std::fputs("sha256 failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n)) != 1) {
    std::fputs("secure random source failed\n", stderr);
    std::abort();
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Lengths are treated as public, so a mismatch may return early.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void Wipe(std::string& secret) {
  // Must come before clear(), which sets the size to 0 and would leave nothing to overwrite.
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace base::crypto
