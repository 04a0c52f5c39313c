#include "base/crypto/post_quantum_tls.h"

#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/prov_ssl.h>
#include <openssl/provider.h>

#include "base/crypto/hash.h"
#include "base/crypto/x25519mlkem768.h"

namespace base::crypto {
namespace {

constexpr char kProviderName[] = "tembra-pq";
constexpr char kAlgorithmName[] = "X25519MLKEM768";
constexpr char kProperties[] = "provider=tembra-pq";

// Everything below is called by OpenSSL through C function pointers: no exception may
// leave it, so each entry point catches and reports failure the OpenSSL way (0 or null).
template <typename F>
auto guarded(F f, decltype(f()) onThrow) noexcept {
  try {
    return f();
  } catch (...) {
    return onThrow;
  }
}

// ---- Key management ----
//
// A key is either our own key pair (after key generation, on the client) or only a peer's
// share (after the share was set as the encoded public key, on the server). Either way
// `keys.share` is the client share, which is what TLS sends as this group's public key.

struct HybridKey {
  X25519MLKEM768Keys keys;
  bool hasPublic = false;
  bool hasPrivate = false;
};

struct GenContext {
  int selection = 0;
};

void* keyNew(void*) {
  return guarded([]() -> void* { return new HybridKey; }, nullptr);
}

void keyFree(void* key) { delete static_cast<HybridKey*>(key); }

int keyHas(const void* keydata, int selection) {
  auto* key = static_cast<const HybridKey*>(keydata);
  if (key == nullptr) return 0;
  // The group has no domain parameters, so a key always has all of them.
  if ((selection & OSSL_KEYMGMT_SELECT_PUBLIC_KEY) != 0 && !key->hasPublic) return 0;
  if ((selection & OSSL_KEYMGMT_SELECT_PRIVATE_KEY) != 0 && !key->hasPrivate) return 0;
  return 1;
}

int genSetParams(void*, const OSSL_PARAM params[]) {
  // TLS names the group it wants; no other name belongs to this key type.
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_GROUP_NAME);
  if (p == nullptr) return 1;
  const char* name = nullptr;
  if (OSSL_PARAM_get_utf8_string_ptr(p, &name) != 1) return 0;
  return OPENSSL_strcasecmp(name, kAlgorithmName) == 0 ? 1 : 0;
}

const OSSL_PARAM* genSettableParams(void*, void*) {
  static const OSSL_PARAM settable[] = {
      OSSL_PARAM_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, nullptr, 0),
      OSSL_PARAM_END,
  };
  return settable;
}

void* genInit(void*, int selection, const OSSL_PARAM params[]) {
  return guarded(
      [&]() -> void* {
        auto* gen = new GenContext{selection};
        if (genSetParams(gen, params) != 1) {
          delete gen;
          return nullptr;
        }
        return gen;
      },
      nullptr);
}

// The server asks for "parameters" of the group before it sets the client's share into
// the key, so a generation without key-pair selection yields an empty key.
void* gen(void* genctx, OSSL_CALLBACK*, void*) {
  auto* g = static_cast<GenContext*>(genctx);
  return guarded(
      [&]() -> void* {
        auto* key = new HybridKey;
        if ((g->selection & OSSL_KEYMGMT_SELECT_KEYPAIR) != 0) {
          key->keys = X25519MLKEM768GenerateKey();
          key->hasPublic = key->hasPrivate = true;
        }
        return key;
      },
      nullptr);
}

void genCleanup(void* genctx) { delete static_cast<GenContext*>(genctx); }

int keyGetParams(void* keydata, OSSL_PARAM params[]) {
  auto* key = static_cast<HybridKey*>(keydata);
  OSSL_PARAM* p;
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_BITS)) != nullptr &&
      OSSL_PARAM_set_int(p, int(8 * kX25519MLKEM768ClientShareSize)) != 1) {
    return 0;
  }
  // ML-KEM-768 is in NIST's category 3, which is rated like a 192-bit symmetric key.
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_SECURITY_BITS)) != nullptr && OSSL_PARAM_set_int(p, 192) != 1) {
    return 0;
  }
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_MAX_SIZE)) != nullptr &&
      OSSL_PARAM_set_int(p, int(kX25519MLKEM768ServerShareSize)) != 1) {
    return 0;
  }
  if ((p = OSSL_PARAM_locate(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY)) != nullptr) {
    if (!key->hasPublic) return 0;
    if (OSSL_PARAM_set_octet_string(p, key->keys.share.data(), key->keys.share.size()) != 1) return 0;
  }
  return 1;
}

const OSSL_PARAM* keyGettableParams(void*) {
  static const OSSL_PARAM gettable[] = {
      OSSL_PARAM_int(OSSL_PKEY_PARAM_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_SECURITY_BITS, nullptr),
      OSSL_PARAM_int(OSSL_PKEY_PARAM_MAX_SIZE, nullptr),
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
      OSSL_PARAM_END,
  };
  return gettable;
}

// Sets a peer's client share. The ML-KEM input check runs at encapsulation.
int keySetParams(void* keydata, const OSSL_PARAM params[]) {
  auto* key = static_cast<HybridKey*>(keydata);
  const OSSL_PARAM* p = OSSL_PARAM_locate_const(params, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY);
  if (p == nullptr) return 1;
  const void* data = nullptr;
  size_t len = 0;
  if (OSSL_PARAM_get_octet_string_ptr(p, &data, &len) != 1 || len != kX25519MLKEM768ClientShareSize) return 0;
  return guarded(
      [&] {
        key->keys = X25519MLKEM768Keys();
        key->keys.share.assign(static_cast<const char*>(data), len);
        key->hasPublic = true;
        key->hasPrivate = false;
        return 1;
      },
      0);
}

const OSSL_PARAM* keySettableParams(void*) {
  static const OSSL_PARAM settable[] = {
      OSSL_PARAM_octet_string(OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0),
      OSSL_PARAM_END,
  };
  return settable;
}

template <typename F>
void (*fn(F f))(void) {
  return reinterpret_cast<void (*)(void)>(f);
}

const OSSL_DISPATCH kKeyManagement[] = {
    {OSSL_FUNC_KEYMGMT_NEW, fn(keyNew)},
    {OSSL_FUNC_KEYMGMT_FREE, fn(keyFree)},
    {OSSL_FUNC_KEYMGMT_HAS, fn(keyHas)},
    {OSSL_FUNC_KEYMGMT_GEN_INIT, fn(genInit)},
    {OSSL_FUNC_KEYMGMT_GEN_SET_PARAMS, fn(genSetParams)},
    {OSSL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, fn(genSettableParams)},
    {OSSL_FUNC_KEYMGMT_GEN, fn(gen)},
    {OSSL_FUNC_KEYMGMT_GEN_CLEANUP, fn(genCleanup)},
    {OSSL_FUNC_KEYMGMT_GET_PARAMS, fn(keyGetParams)},
    {OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, fn(keyGettableParams)},
    {OSSL_FUNC_KEYMGMT_SET_PARAMS, fn(keySetParams)},
    {OSSL_FUNC_KEYMGMT_SETTABLE_PARAMS, fn(keySettableParams)},
    {0, nullptr},
};

// ---- KEM ----
//
// TLS encapsulates to the client's share on the server, and decapsulates the server's
// share on the client; the shared secret then takes the place of a Diffie-Hellman secret.

struct KEMContext {
  const HybridKey* key = nullptr;
};

void* kemNewContext(void*) {
  return guarded([]() -> void* { return new KEMContext; }, nullptr);
}

void kemFreeContext(void* ctx) { delete static_cast<KEMContext*>(ctx); }

int encapsulateInit(void* ctx, void* keydata, const OSSL_PARAM[]) {
  auto* key = static_cast<const HybridKey*>(keydata);
  if (key == nullptr || !key->hasPublic) return 0;
  static_cast<KEMContext*>(ctx)->key = key;
  return 1;
}

int decapsulateInit(void* ctx, void* keydata, const OSSL_PARAM[]) {
  auto* key = static_cast<const HybridKey*>(keydata);
  if (key == nullptr || !key->hasPrivate) return 0;
  static_cast<KEMContext*>(ctx)->key = key;
  return 1;
}

// Called first without buffers for the sizes, then with buffers of those sizes.
int encapsulate(void* ctx, unsigned char* out, size_t* outlen, unsigned char* secret, size_t* secretlen) {
  if (out == nullptr || secret == nullptr) {
    if (outlen != nullptr) *outlen = kX25519MLKEM768ServerShareSize;
    if (secretlen != nullptr) *secretlen = kX25519MLKEM768SharedSecretSize;
    return 1;
  }
  if ((outlen != nullptr && *outlen < kX25519MLKEM768ServerShareSize) ||
      (secretlen != nullptr && *secretlen < kX25519MLKEM768SharedSecretSize)) {
    return 0;
  }
  const HybridKey* key = static_cast<KEMContext*>(ctx)->key;
  return guarded(
      [&] {
        auto sent = X25519MLKEM768Encapsulate(key->keys.share);
        if (!sent) return 0;
        std::memcpy(out, sent->ciphertext.data(), sent->ciphertext.size());
        std::memcpy(secret, sent->sharedSecret.data(), sent->sharedSecret.size());
        if (outlen != nullptr) *outlen = sent->ciphertext.size();
        if (secretlen != nullptr) *secretlen = sent->sharedSecret.size();
        Wipe(sent->sharedSecret);
        return 1;
      },
      0);
}

int decapsulate(void* ctx, unsigned char* out, size_t* outlen, const unsigned char* in, size_t inlen) {
  if (out == nullptr) {
    if (outlen != nullptr) *outlen = kX25519MLKEM768SharedSecretSize;
    return 1;
  }
  if (outlen != nullptr && *outlen < kX25519MLKEM768SharedSecretSize) return 0;
  const HybridKey* key = static_cast<KEMContext*>(ctx)->key;
  return guarded(
      [&] {
        auto ss = X25519MLKEM768Decapsulate(key->keys, std::string_view(reinterpret_cast<const char*>(in), inlen));
        if (!ss) return 0;
        std::memcpy(out, ss->data(), ss->size());
        if (outlen != nullptr) *outlen = ss->size();
        Wipe(*ss);
        return 1;
      },
      0);
}

const OSSL_DISPATCH kKEM[] = {
    {OSSL_FUNC_KEM_NEWCTX, fn(kemNewContext)},
    {OSSL_FUNC_KEM_FREECTX, fn(kemFreeContext)},
    {OSSL_FUNC_KEM_ENCAPSULATE_INIT, fn(encapsulateInit)},
    {OSSL_FUNC_KEM_ENCAPSULATE, fn(encapsulate)},
    {OSSL_FUNC_KEM_DECAPSULATE_INIT, fn(decapsulateInit)},
    {OSSL_FUNC_KEM_DECAPSULATE, fn(decapsulate)},
    {0, nullptr},
};

// ---- The provider ----

const OSSL_ALGORITHM kKeyManagementAlgorithms[] = {
    {kAlgorithmName, kProperties, kKeyManagement, "ML-KEM-768 with X25519, the TLS hybrid group"},
    {nullptr, nullptr, nullptr, nullptr},
};
const OSSL_ALGORITHM kKEMAlgorithms[] = {
    {kAlgorithmName, kProperties, kKEM, "ML-KEM-768 with X25519, the TLS hybrid group"},
    {nullptr, nullptr, nullptr, nullptr},
};

const OSSL_ALGORITHM* queryOperation(void*, int operation, int* noStore) {
  *noStore = 0;
  switch (operation) {
    case OSSL_OP_KEYMGMT:
      return kKeyManagementAlgorithms;
    case OSSL_OP_KEM:
      return kKEMAlgorithms;
    default:
      return nullptr;
  }
}

// The group as TLS sees it: its name, code point, strength and that it is a KEM for
// TLS 1.3 and later only (never DTLS).
unsigned int groupID = kTLSGroupX25519MLKEM768ID;
unsigned int groupSecurityBits = 192;
unsigned int groupIsKEM = 1;
int groupMinTLS = TLS1_3_VERSION;
int groupMaxTLS = 0;  // no upper limit
int groupNoDTLS = -1;

const OSSL_PARAM kGroup[] = {
    OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME, const_cast<char*>(kAlgorithmName), sizeof(kAlgorithmName) - 1),
    OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_NAME_INTERNAL, const_cast<char*>(kAlgorithmName),
                           sizeof(kAlgorithmName) - 1),
    OSSL_PARAM_utf8_string(OSSL_CAPABILITY_TLS_GROUP_ALG, const_cast<char*>(kAlgorithmName), sizeof(kAlgorithmName) - 1),
    OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_ID, &groupID),
    OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_SECURITY_BITS, &groupSecurityBits),
    OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MIN_TLS, &groupMinTLS),
    OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MAX_TLS, &groupMaxTLS),
    OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MIN_DTLS, &groupNoDTLS),
    OSSL_PARAM_int(OSSL_CAPABILITY_TLS_GROUP_MAX_DTLS, &groupNoDTLS),
    OSSL_PARAM_uint(OSSL_CAPABILITY_TLS_GROUP_IS_KEM, &groupIsKEM),
    OSSL_PARAM_END,
};

int getCapabilities(void*, const char* capability, OSSL_CALLBACK* cb, void* arg) {
  if (OPENSSL_strcasecmp(capability, "TLS-GROUP") == 0) return cb(kGroup, arg);
  return 0;
}

void teardown(void*) {}

const OSSL_DISPATCH kProvider[] = {
    {OSSL_FUNC_PROVIDER_TEARDOWN, fn(teardown)},
    {OSSL_FUNC_PROVIDER_QUERY_OPERATION, fn(queryOperation)},
    {OSSL_FUNC_PROVIDER_GET_CAPABILITIES, fn(getCapabilities)},
    {0, nullptr},
};

int providerInit(const OSSL_CORE_HANDLE* handle, const OSSL_DISPATCH*, const OSSL_DISPATCH** out, void** provctx) {
  *out = kProvider;
  *provctx = const_cast<OSSL_CORE_HANDLE*>(handle);  // no state of its own
  return 1;
}

std::string openSSLError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Result<void> enable() {
  // The configuration file may load providers of its own; read it first so that what it
  // loads is in place before ours joins.
  if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) != 1) {
    return Errorf("post-quantum tls: openssl start-up: {}", openSSLError());
  }
  // An OpenSSL that has the group itself keeps its own.
  if (EVP_KEYMGMT* own = EVP_KEYMGMT_fetch(nullptr, kAlgorithmName, nullptr); own != nullptr) {
    EVP_KEYMGMT_free(own);
    return Ok();
  }
  ERR_clear_error();
  if (OSSL_PROVIDER_add_builtin(nullptr, kProviderName, providerInit) != 1) {
    return Errorf("post-quantum tls: register provider: {}", openSSLError());
  }
  // Loading a provider by hand would otherwise switch off the automatic loading of the
  // default provider, which everything else needs. The reference it hands back is held for
  // the life of the process: OpenSSL's own clean-up at exit drops only its references.
  static OSSL_PROVIDER* loaded = nullptr;
  loaded = OSSL_PROVIDER_try_load(nullptr, kProviderName, 1);
  if (loaded == nullptr) {
    return Errorf("post-quantum tls: load provider: {}", openSSLError());
  }
  return Ok();
}

}  // namespace

Result<void> EnablePostQuantumTLS() {
  static std::once_flag once;
  static std::optional<Result<void>> result;
  std::call_once(once, [] { result = guarded([] { return enable(); }, Result<void>(Error("post-quantum tls: out of memory"))); });
  return *result;
}

}  // namespace base::crypto
