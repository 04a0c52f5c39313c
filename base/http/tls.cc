/*
 * Turns certificates, keys and config structs into OpenSSL state for server and client contexts.
 * ConfigureServer and ConfigureClient share configureCommon, then install callbacks that OpenSSL
 * runs later, inside each handshake. Those callbacks hold pointers into the config, so it must
 * stay at its address for as long as the context is in use. A peer check leaves its outcome in the
 * PeerInfo attached with SetPeerInfo before the handshake; without one, a refusal waits in a
 * thread-local slot for TakeThreadRefusal on the same thread.
 */
#include "base/http/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <mutex>

#include "base/crypto/post_quantum_tls.h"
#include "base/http/tls_native.h"

namespace base::http {

// OpenSSL's free functions accept null, so this also releases a Native that New gave up on
// halfway.
TLSCertificate::Native::~Native() {
  X509_free(leaf);
  sk_X509_pop_free(chain, X509_free);
  EVP_PKEY_free(key);
}

TLSCertificate::~TLSCertificate() = default;

namespace {

const unsigned char* ubytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

X509* parseDER(std::string_view der) {
  const unsigned char* p = ubytes(der);
  X509* x = d2i_X509(nullptr, &p, long(der.size()));
  // d2i_X509 moves p past what it parsed; stopping short of the end means trailing bytes, and the
  // whole string is refused.
  if (x != nullptr && p != ubytes(der) + der.size()) {
    X509_free(x);
    return nullptr;
  }
  return x;
}

EVP_PKEY* parseKey(std::string_view key) {
  // Exactly 64 bytes without PEM dashes is a raw Ed25519 key, whose first 32 bytes are the private
  // seed OpenSSL wants. Anything else is read as PEM.
  if (key.size() == 64 && key.substr(0, 5) != "-----") {
    return EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, ubytes(key), 32);
  }
  BIO* bio = BIO_new_mem_buf(key.data(), int(key.size()));
  if (bio == nullptr) return nullptr;
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return pkey;
}

std::string encodeDER(X509* x) {
  // The first call only measures. The second writes and advances its pointer, hence the separate
  // p.
  int len = i2d_X509(x, nullptr);
  if (len <= 0) return "";
  std::string out(size_t(len), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(x, &p);
  return out;
}

// One slot number for the whole process, taken on first use, so SetPeerInfo and verifyPeer agree
// on where the PeerInfo hangs.
int peerInfoIndex() {
  static int idx = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return idx;
}

thread_local std::optional<base::Error> t_refusal;

// Replaces OpenSSL's chain verification with the configured peer check.
int verifyPeer(X509_STORE_CTX* sctx, void* arg) {
  const PeerCheck* check = static_cast<const PeerCheck*>(arg);
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* info = ssl ? static_cast<internal::PeerInfo*>(SSL_get_ex_data(ssl, peerInfoIndex())) : nullptr;

  std::vector<std::string> chain;
  X509* leaf = X509_STORE_CTX_get0_cert(sctx);
  if (leaf != nullptr) chain.push_back(encodeDER(leaf));
  STACK_OF(X509)* presented = X509_STORE_CTX_get0_untrusted(sctx);
  for (int i = 0; presented != nullptr && i < sk_X509_num(presented); i++) {
    X509* c = sk_X509_value(presented, i);
    // The presented certificates can include the leaf itself, which already stands first in the
    // chain.
    if (c == leaf) continue;
    chain.push_back(encodeDER(c));
  }
  std::optional<base::Error> refusal;
  // A missing check refuses the peer; it never counts as acceptance.
  if (check == nullptr || !*check) {
    refusal = base::Error("tls: no check configured for a peer certificate");
  } else if (auto ok = (*check)(chain); !ok) {
    refusal = ok.error();
  }
  if (refusal) {
    X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
    if (info) {
      info->refusal = refusal;
    } else {
      t_refusal = refusal;
    }
    return 0;
  }
  // The chain is kept only once the check has accepted it, so a refused peer leaves none here.
  if (info) info->chain = std::move(chain);
  return 1;
}

// Installs the certificate of this handshake.
int useCertificate(SSL* ssl, void* arg) {
  // The source is asked in every handshake, so it can hand out a new certificate without a new
  // context. Returning 1 with none lets the handshake go on without one being set here.
  const CertificateSource* source = static_cast<const CertificateSource*>(arg);
  if (source == nullptr || !*source) return 1;
  std::shared_ptr<const TLSCertificate> cert = (*source)();
  if (!cert) return 1;
  const TLSCertificate::Native& n = cert->native();
  // Takes its own references to the certificates and the key.
  return SSL_use_cert_and_key(ssl, n.leaf, n.key, n.chain, 1) == 1 ? 1 : 0;
}

int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* arg) {
  // The outer loop runs over our names, so our order wins over the peer's. With prefs h2, http/1.1
  // and an offer of 8 "http/1.1" 2 "h2" (12 bytes), the first pass skips from 0 to 9 and picks h2.
  const auto* prefs = static_cast<const std::vector<std::string>*>(arg);
  for (const std::string& want : *prefs) {
    for (unsigned int i = 0; i < inlen;) {
      unsigned int len = in[i];
      // A length that runs past the offer ends the scan before any byte beyond it is read.
      if (i + 1 + len > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  // No common name is not an error: the handshake continues without ALPN.
  return SSL_TLSEXT_ERR_NOACK;
}

Result<void> configureCommon(SSL_CTX* ctx, TLSVersion minVersion, const std::vector<std::string>& groups) {
  // The context was made after EnablePostQuantumTLS ran (see EnableTLSGroups); its
  // failure, if any, is reported here, where the context is configured.
  BASE_RETURN_IF_ERROR(crypto::EnablePostQuantumTLS());
  int version = minVersion == TLSVersion::TLS13 ? TLS1_3_VERSION : TLS1_2_VERSION;
  if (SSL_CTX_set_min_proto_version(ctx, version) != 1) return base::Error("tls: " + internal::LastSSLError());
  if (!groups.empty()) {
    std::string list;
    for (const std::string& g : groups) list += (list.empty() ? "" : ":") + g;
    if (SSL_CTX_set1_groups_list(ctx, list.c_str()) != 1) {
      return base::Errorf("tls: key-exchange groups {:?}: {}", list, internal::LastSSLError());
    }
  }
  // With neither cache nor tickets no session is resumed, so certificates are exchanged and
  // checked anew on each connection.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  return base::Ok();
}

std::string alpnWire(const std::vector<std::string>& names) {
  std::string wire;
  for (const std::string& n : names) {
    // The length prefix is a single byte, and an empty name is not allowed, so such names are left
    // out. The names h2, http/1.1 become 2 "h2" 8 "http/1.1".
    if (n.empty() || n.size() > 255) continue;
    wire.push_back(char(n.size()));
    wire += n;
  }
  return wire;
}

}  // namespace

Result<std::shared_ptr<const TLSCertificate>> TLSCertificate::New(std::vector<std::string> chain,
                                                                  std::string_view privateKey) {
  if (chain.empty()) return base::Error("tls: certificate chain is empty");
  auto native = std::make_unique<Native>();
  native->leaf = parseDER(chain[0]);
  if (native->leaf == nullptr) return base::Error("tls: malformed certificate");
  native->chain = sk_X509_new_null();
  for (size_t i = 1; i < chain.size(); i++) {
    X509* c = parseDER(chain[i]);
    if (c == nullptr) return base::Error("tls: malformed chain certificate");
    sk_X509_push(native->chain, c);
  }
  native->key = parseKey(privateKey);
  if (native->key == nullptr) return base::Error("tls: unreadable private key");
  if (X509_check_private_key(native->leaf, native->key) != 1) {
    // A leftover entry in this thread's error queue could be taken for the failure of a later,
    // unrelated TLS call.
    ERR_clear_error();
    return base::Error("tls: private key does not match the certificate");
  }
  std::shared_ptr<TLSCertificate> out(new TLSCertificate());
  out->chain_ = std::move(chain);
  out->native_ = std::move(native);
  return std::shared_ptr<const TLSCertificate>(std::move(out));
}

namespace internal {

std::string LastSSLError() {
  // Takes the oldest queued error, then empties the queue, so a second call reports "unknown
  // error".
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

void EnableTLSGroups() { (void)crypto::EnablePostQuantumTLS(); }

void SetPeerInfo(SSL* ssl, PeerInfo* info) { SSL_set_ex_data(ssl, peerInfoIndex(), info); }

std::optional<base::Error> TakeThreadRefusal() { return std::exchange(t_refusal, std::nullopt); }

Result<void> ConfigureServer(SSL_CTX* ctx, const TLSServerConfig* cfg) {
  BASE_RETURN_IF_ERROR(configureCommon(ctx, cfg->minVersion, cfg->groups));
  // In TLS 1.3, SSL_OP_NO_TICKET alone still lets the server send stateful tickets; a count of
  // zero stops them.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_cert_cb(ctx, useCertificate, const_cast<CertificateSource*>(&cfg->certificate));
  // Under Request a client may send no certificate, and then verifyPeer does not run; under
  // Require that fails the handshake.
  int mode = SSL_VERIFY_NONE;
  if (cfg->clientAuth == ClientAuth::Request) mode = SSL_VERIFY_PEER;
  if (cfg->clientAuth == ClientAuth::Require) mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  SSL_CTX_set_verify(ctx, mode, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verifyPeer, const_cast<PeerCheck*>(&cfg->verifyPeer));
  if (!cfg->alpn.empty()) {
    SSL_CTX_set_alpn_select_cb(ctx, selectALPN, const_cast<std::vector<std::string>*>(&cfg->alpn));
  }
  return base::Ok();
}

Result<void> ConfigureClient(SSL_CTX* ctx, const TLSClientConfig* cfg) {
  BASE_RETURN_IF_ERROR(configureCommon(ctx, cfg->minVersion, cfg->groups));
  SSL_CTX_set_cert_cb(ctx, useCertificate, const_cast<CertificateSource*>(&cfg->certificate));
  if (cfg->verifyPeer) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, verifyPeer, const_cast<PeerCheck*>(&cfg->verifyPeer));
  }
  std::string wire = alpnWire(cfg->alpn);
  // Unlike most OpenSSL setters this one returns 0 on success. It copies the list, so wire may go
  // out of scope.
  if (!wire.empty() && SSL_CTX_set_alpn_protos(ctx, ubytes(wire), unsigned(wire.size())) != 0) {
    return base::Error("tls: " + LastSSLError());
  }
  return base::Ok();
}

TLSState StateOf(SSL* ssl) {
  TLSState s;
  s.version = SSL_get_version(ssl);
  const unsigned char* alpn = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &len);
  // The selected name is not null-terminated, so its length must be passed along; with no ALPN the
  // field stays empty.
  if (alpn != nullptr) s.alpn.assign(reinterpret_cast<const char*>(alpn), len);
  if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) s.serverName = sni;
  if (const char* group = SSL_group_to_name(ssl, SSL_get_negotiated_group(ssl))) s.group = group;
  return s;
}

}  // namespace internal
}  // namespace base::http
