/*
 * Builds HKDF from one HMAC-SHA256 helper: extract is a single call, and expand chains calls until
 * there is enough output.
 */
#include "base/crypto/hkdf.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace base::crypto {

std::string HMACSHA256(std::string_view key, std::string_view data) {
  static const unsigned char kNoKey = 0;
  std::string out(kSHA256Size, '\0');
  unsigned int len = 0;
  // An empty key still needs a valid pointer: OpenSSL reads a null key as "keep the old one".
  const void* k = key.empty() ? static_cast<const void*>(&kNoKey) : key.data();
  if (HMAC(EVP_sha256(), k, int(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           reinterpret_cast<unsigned char*>(out.data()), &len) == nullptr ||
      len != kSHA256Size) {
    std::fputs("hmac-sha256 failed\n", stderr);
    std::abort();
  }
  return out;
}

// The salt is the HMAC key. HMAC pads short keys with zeros, so an empty salt equals 32 zero
// bytes.
std::string HKDFExtract(std::string_view salt, std::string_view ikm) { return HMACSHA256(salt, ikm); }

Result<std::string> HKDFExpand(std::string_view prk, std::string_view info, size_t length) {
  // The block counter is one byte, so 255 blocks of 32 bytes, 8160 in all, is the limit.
  if (length > 255 * kSHA256Size) return Errorf("hkdf: cannot expand to {} bytes", length);
  std::string out;
  // The spare block keeps the last append from reallocating and leaving key bytes behind.
  out.reserve(length + kSHA256Size);
  std::string t;
  // A length of 42 takes two blocks, 64 bytes, cut to 42 below.
  for (unsigned char i = 1; out.size() < length; ++i) {
    std::string block = t;
    block.append(info);
    block.push_back(char(i));
    t = HMACSHA256(prk, block);
    OPENSSL_cleanse(block.data(), block.size());
    out += t;
  }
  OPENSSL_cleanse(t.data(), t.size());
  out.resize(length);
  return out;
}

}  // namespace base::crypto
