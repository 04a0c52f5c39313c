// Plain OpenSSL TLS endpoints for the tests and the benchmark of the post-quantum group:
// self-signed certificates, client and server contexts limited to given groups, and a
// handshake of one client with one server over a socket pair, driven from one thread.
//
//   auto server = tlstest::ServerContext("X25519MLKEM768:X25519");
//   auto client = tlstest::ClientContext("X25519");
//   auto r = tlstest::Handshake(client->get(), server->get());  // r->clientGroup == "x25519"
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/error.h"

namespace base::crypto::tlstest {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
using Context = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
using Connection = std::unique_ptr<SSL, decltype(&SSL_free)>;

inline std::string LastError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no openssl error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// "ED25519" (what our components use) or "EC" for a P-256 key (what browsers accept).
inline PKey NewKey(const char* type) {
  EVP_PKEY* key = std::string(type) == "EC" ? EVP_EC_gen("P-256") : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  return PKey(key, EVP_PKEY_free);
}

// A self-signed certificate, valid for a day, with no names beyond its subject's common name.
inline Cert SelfSigned(EVP_PKEY* key) {
  Cert cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tls test"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key);
  // Ed25519 signs without a separate digest.
  const EVP_MD* md = EVP_PKEY_get_id(key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  if (X509_sign(cert.get(), key, md) == 0) return Cert(nullptr, X509_free);
  return cert;
}

struct Versions {
  int min = TLS1_3_VERSION;
  int max = TLS1_3_VERSION;
};

inline Result<Context> newContext(const SSL_METHOD* method, const std::string& groups, Versions v) {
  Context ctx(SSL_CTX_new(method), SSL_CTX_free);
  if (!ctx) return Errorf("new context: {}", LastError());
  SSL_CTX_set_min_proto_version(ctx.get(), v.min);
  SSL_CTX_set_max_proto_version(ctx.get(), v.max);
  if (SSL_CTX_set1_groups_list(ctx.get(), groups.c_str()) != 1) {
    return Errorf("groups {}: {}", groups, LastError());
  }
  return ctx;
}

// A server with a fresh self-signed certificate of the given key type. Session tickets
// are off, as on our components, so every handshake is a full one.
inline Result<Context> ServerContext(const std::string& groups, Versions v = {}, const char* keyType = "ED25519") {
  auto ctx = newContext(TLS_server_method(), groups, v);
  if (!ctx) return ctx.error();
  PKey key = NewKey(keyType);
  if (!key) return Errorf("server key: {}", LastError());
  Cert cert = SelfSigned(key.get());
  if (!cert) return Errorf("server certificate: {}", LastError());
  if (SSL_CTX_use_certificate(ctx->get(), cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx->get(), key.get()) != 1) {
    return Errorf("server credentials: {}", LastError());
  }
  SSL_CTX_set_num_tickets(ctx->get(), 0);
  SSL_CTX_set_options(ctx->get(), SSL_OP_NO_TICKET);
  return ctx;
}

// A client that accepts any server certificate: these tests are about key exchange.
inline Result<Context> ClientContext(const std::string& groups, Versions v = {}) {
  auto ctx = newContext(TLS_client_method(), groups, v);
  if (!ctx) return ctx.error();
  SSL_CTX_set_verify(ctx->get(), SSL_VERIFY_NONE, nullptr);
  return ctx;
}

// The name of the group a connection negotiated ("x25519", "X25519MLKEM768"), and its TLS
// code point. OpenSSL reports a group it has no NID for as the code point with
// TLSEXT_nid_unknown set.
struct Group {
  std::string name;
  int id = 0;
};

inline Group NegotiatedGroup(SSL* ssl) {
  int nid = SSL_get_negotiated_group(ssl);
  Group g;
  if (const char* name = SSL_group_to_name(ssl, nid)) g.name = name;
  if ((nid & TLSEXT_nid_unknown) != 0) {
    g.id = nid & 0xFFFF;
  } else if (nid == NID_X25519) {
    g.id = 0x001D;
  }
  return g;
}

struct Outcome {
  Group client, server;
  int version = 0;
};

// One full handshake over a non-blocking socket pair, both ends stepped in turn from the
// calling thread, then one record each way so that both ends have used the new keys.
inline Result<Outcome> Handshake(SSL_CTX* clientCtx, SSL_CTX* serverCtx) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
    return Error("socketpair failed");
  }
  Connection c(SSL_new(clientCtx), SSL_free), s(SSL_new(serverCtx), SSL_free);
  if (!c || !s) {
    close(fds[0]);
    close(fds[1]);
    return Errorf("new connection: {}", LastError());
  }
  SSL_set_fd(c.get(), fds[0]);
  SSL_set_fd(s.get(), fds[1]);
  SSL_set_connect_state(c.get());
  SSL_set_accept_state(s.get());
  auto closeBoth = [&] {
    close(fds[0]);
    close(fds[1]);
  };
  // Steps one end; true while it is done or waiting for the other.
  auto step = [](SSL* ssl, bool& done) {
    if (done) return true;
    int r = SSL_do_handshake(ssl);
    if (r == 1) {
      done = true;
      return true;
    }
    int e = SSL_get_error(ssl, r);
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
  };
  bool cDone = false, sDone = false;
  // A handshake needs a handful of flights; the bound only stops a stuck pair.
  for (int i = 0; i < 64 && !(cDone && sDone); ++i) {
    bool cOK = step(c.get(), cDone);
    bool sOK = step(s.get(), sDone);
    if (!cOK || !sOK) {
      std::string why = LastError();
      closeBoth();
      return Errorf("handshake failed ({} side): {}", cOK ? "server" : "client", why);
    }
  }
  if (!(cDone && sDone)) {
    closeBoth();
    return Error("handshake did not finish");
  }
  char buf[4];
  bool echoed = SSL_write(c.get(), "ping", 4) == 4 && SSL_read(s.get(), buf, 4) == 4 &&
                SSL_write(s.get(), buf, 4) == 4 && SSL_read(c.get(), buf, 4) == 4 && std::string(buf, 4) == "ping";
  Outcome out{NegotiatedGroup(c.get()), NegotiatedGroup(s.get()), SSL_version(c.get())};
  closeBoth();
  if (!echoed) return Errorf("no data after the handshake: {}", LastError());
  return out;
}

}  // namespace base::crypto::tlstest
