/*
 * Creates, loads and uses Ed25519 keys, with OpenSSL for key derivation and verification and
 * libsodium for signing. The stored private key is the seed followed by its public half, and
 * Ed25519Signer::New rebuilds its working key from the seed part. Ed25519Sign is a signer used
 * once; copies of a signer share one loaded key, which is erased when the last of them goes.
 */
#include "base/crypto/ed25519.h"

#include <memory>

#include <openssl/evp.h>
#include <sodium.h>

#include "base/crypto/hash.h"
#include "base/crypto/openssl_internal.h"

namespace base::crypto {
namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MDCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

}  // namespace

std::string Ed25519GenerateKey() {
  std::string seed = RandomBytes(kEd25519SeedSize);
  std::string key = *Ed25519KeyFromSeed(seed);
  // Clears the local seed only; the returned key still begins with the same 32 bytes, so the
  // caller holds a secret.
  Wipe(seed);
  return key;
}

Result<std::string> Ed25519KeyFromSeed(std::string_view seed) {
  if (seed.size() != kEd25519SeedSize) return Errorf("ed25519: bad seed length: {}", seed.size());
  PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, ossl::bytes(seed), seed.size()), EVP_PKEY_free);
  if (!key) return Error("ed25519: cannot load seed");
  std::string pub(kEd25519PublicKeySize, '\0');
  // `len` goes in as the buffer's capacity and comes back as the bytes written.
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &len) != 1) {
    return Error("ed25519: cannot derive public key");
  }
  return std::string(seed) + pub;
}

// The result points into the caller's buffer and must not outlive it. A key of the wrong length
// gives an empty view, which Ed25519Verify then refuses by its length.
std::string_view Ed25519PublicOf(std::string_view privateKey) {
  if (privateKey.size() != kEd25519PrivateKeySize) return {};
  return privateKey.substr(kEd25519SeedSize);
}

// Signing uses libsodium, which takes half the time of OpenSSL 3.0 per signature; Ed25519
// signatures are deterministic, so both give the same bytes. Verification stays on OpenSSL.
struct Ed25519Signer::Key {
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // sodium_memzero is used because a plain memset before destruction may be optimised away.
  ~Key() { sodium_memzero(sk, sizeof sk); }
};

Result<Ed25519Signer> Ed25519Signer::New(std::string_view privateKey) {
  if (privateKey.size() != kEd25519PrivateKeySize) {
    return Errorf("ed25519: bad private key length: {}", privateKey.size());
  }
  // The static makes concurrent first calls wait for one initialisation. sodium_init returns 0 at
  // first, 1 if already done and -1 on failure, hence the >= 0.
  static const bool ready = sodium_init() >= 0;
  if (!ready) return Error("ed25519: cannot start libsodium");
  auto key = std::make_shared<Key>();
  // The public half is derived from the seed, as OpenSSL does, rather than trusted: a key
  // whose halves disagree would otherwise sign under a public key it does not have.
  unsigned char pub[crypto_sign_PUBLICKEYBYTES];
  // Reads the first 32 bytes of `privateKey`, the seed. The call requires `pub`, but signing needs
  // just key->sk.
  if (crypto_sign_seed_keypair(pub, key->sk, ossl::bytes(privateKey)) != 0) return Error("ed25519: cannot load private key");
  return Ed25519Signer(std::move(key));
}

Result<std::string> Ed25519Sign(std::string_view privateKey, std::string_view message) {
  auto signer = Ed25519Signer::New(privateKey);
  if (!signer) return signer.error();
  return signer->Sign(message);
}

Result<std::string> Ed25519Signer::Sign(std::string_view message) const {
  std::string sig(kEd25519SignatureSize, '\0');
  // The length output is null because a detached signature has a fixed size of 64 bytes.
  if (crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr, ossl::bytes(message), message.size(),
                           key_->sk) != 0) {
    return Error("ed25519: signing failed");
  }
  return sig;
}

bool Ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  PKey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, ossl::bytes(publicKey), publicKey.size()),
           EVP_PKEY_free);
  MDCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing, which also requires the one-shot
  // EVP_DigestVerify instead of piecewise updates.
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), ossl::bytes(signature), signature.size(), ossl::bytes(message), message.size()) == 1;
}

}  // namespace base::crypto
