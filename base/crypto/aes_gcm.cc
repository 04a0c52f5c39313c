/*
 * Encrypts and authenticates messages with AES-GCM through OpenSSL's EVP calls. New picks the
 * cipher by key length and loads the key into one context for each direction; Seal and OpenInto
 * then set only a nonce per message. Open sizes a string and leaves the work to OpenInto. Both
 * directions change their context although the methods are const, so calls on one instance must
 * not overlap.
 */
#include "base/crypto/aes_gcm.h"

#include <algorithm>
#include <climits>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/crypto/openssl_internal.h"

namespace base::crypto {

// One context per direction, each initialised with the key once: re-keying for every frame
// would cost as much as encrypting a small one.
struct AESGCM::Contexts {
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  // EVP_CIPHER_CTX_free accepts null, so this also cleans up when New fails after making just one
  // of the two.
  ~Contexts() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

AESGCM::AESGCM(std::unique_ptr<Contexts> c, size_t keySize) : c_(std::move(c)), keySize_(keySize) {}
// The moves and the destructor are defined here because unique_ptr needs the complete Contexts
// type to delete it.
AESGCM::AESGCM(AESGCM&&) noexcept = default;
AESGCM& AESGCM::operator=(AESGCM&&) noexcept = default;
AESGCM::~AESGCM() = default;

Result<AESGCM> AESGCM::New(std::string_view key) {
  const EVP_CIPHER* cipher = nullptr;
  if (key.size() == 16) {
    cipher = EVP_aes_128_gcm();
  } else if (key.size() == 32) {
    cipher = EVP_aes_256_gcm();
  } else {
    return Errorf("aes-gcm: key of {} bytes", key.size());
  }
  auto c = std::make_unique<Contexts>();
  c->enc = EVP_CIPHER_CTX_new();
  c->dec = EVP_CIPHER_CTX_new();
  if (c->enc == nullptr || c->dec == nullptr ||
      EVP_EncryptInit_ex(c->enc, cipher, nullptr, ossl::bytes(key), nullptr) != 1 ||
      EVP_DecryptInit_ex(c->dec, cipher, nullptr, ossl::bytes(key), nullptr) != 1) {
    return Error("aes-gcm: cannot set up the cipher");
  }
  return AESGCM(std::move(c), key.size());
}

// The caller must use a new nonce for each message under a key, as GCM loses its protection when
// one repeats. The inputs must not be views into out, because the resize may move its buffer.
Result<void> AESGCM::Seal(std::string_view nonce, std::string_view aad, std::string_view plaintext,
                          std::string& out) const {
  if (nonce.size() != kAESGCMNonceSize) return Error("aes-gcm: nonce must be 12 bytes");
  // EVP takes lengths as int; leaving room for the tag keeps the ciphertext with its tag within
  // the limit that OpenInto accepts.
  if (plaintext.size() > size_t(INT_MAX) - kAESGCMTagSize || aad.size() > size_t(INT_MAX)) {
    return Error("aes-gcm: message too long");
  }
  EVP_CIPHER_CTX* ctx = c_->enc;
  size_t start = out.size();
  // With 10 bytes in out and a 5-byte plaintext, out grows to 31: ciphertext at 10 to 14, tag at
  // 15 to 30.
  out.resize(start + plaintext.size() + kAESGCMTagSize);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + start);
  int n = 0;
  // The null cipher and key keep the loaded key and change only the nonce. Associated data must go
  // in before the plaintext, with a null output. GCM adds no padding, so the final call writes
  // nothing and the tag can follow the ciphertext directly.
  bool ok = EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, ossl::bytes(nonce)) == 1 &&
            (aad.empty() || EVP_EncryptUpdate(ctx, nullptr, &n, ossl::bytes(aad), int(aad.size())) == 1) &&
            (plaintext.empty() || EVP_EncryptUpdate(ctx, dst, &n, ossl::bytes(plaintext), int(plaintext.size())) == 1) &&
            EVP_EncryptFinal_ex(ctx, dst + plaintext.size(), &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, int(kAESGCMTagSize), dst + plaintext.size()) == 1;
  if (!ok) {
    // Cuts out back to what it held before the call.
    out.resize(start);
    return Error("aes-gcm: encryption failed");
  }
  return Ok();
}

Result<std::string> AESGCM::Open(std::string_view nonce, std::string_view aad, std::string_view ciphertext) const {
  // The size is tested first because the subtraction would wrap for input shorter than a tag;
  // OpenInto then rejects such input.
  std::string out(ciphertext.size() < kAESGCMTagSize ? 0 : ciphertext.size() - kAESGCMTagSize, '\0');
  if (auto ok = OpenInto(nonce, aad, ciphertext, out.data()); !ok) return ok.error();
  return out;
}

Result<void> AESGCM::OpenInto(std::string_view nonce, std::string_view aad, std::string_view ciphertext,
                              char* out) const {
  if (nonce.size() != kAESGCMNonceSize) return Error("aes-gcm: nonce must be 12 bytes");
  if (ciphertext.size() < kAESGCMTagSize) return Error("aes-gcm: message authentication failed");
  if (ciphertext.size() > size_t(INT_MAX) || aad.size() > size_t(INT_MAX)) return Error("aes-gcm: message too long");
  EVP_CIPHER_CTX* ctx = c_->dec;
  size_t len = ciphertext.size() - kAESGCMTagSize;
  auto* dst = reinterpret_cast<unsigned char*>(out);
  // OpenSSL takes the expected tag through a non-const pointer but only reads it.
  unsigned char tag[kAESGCMTagSize];
  std::copy_n(ciphertext.data() + len, kAESGCMTagSize, tag);
  int n = 0;
  // The plaintext reaches out before EVP_DecryptFinal_ex compares the tag, so the caller must not
  // use it until Ok comes back. The tag has to be set before that final call.
  bool ok = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, ossl::bytes(nonce)) == 1 &&
            (aad.empty() || EVP_DecryptUpdate(ctx, nullptr, &n, ossl::bytes(aad), int(aad.size())) == 1) &&
            (len == 0 || EVP_DecryptUpdate(ctx, dst, &n, ossl::bytes(ciphertext), int(len)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, int(kAESGCMTagSize), tag) == 1 &&
            EVP_DecryptFinal_ex(ctx, dst + len, &n) == 1;
  if (!ok) {
    // Erases plaintext that did not authenticate; OPENSSL_cleanse is used because a compiler may
    // drop a plain memset.
    OPENSSL_cleanse(out, len);
    return Error("aes-gcm: message authentication failed");
  }
  return Ok();
}

}  // namespace base::crypto
