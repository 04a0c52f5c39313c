// For the controller's tests: a controller served over mutual TLS on 127.0.0.1, wired by
// hand from a CA in a temporary folder, and components of any role to call it with.
//
//   tlsRig rig;                                  // controller with a CA, serving
//   auto op = rig.member("operator");
//   auto resp = op.client->Get(base::Background(), rig.url + "/v1/catalog");
//   auto req = rig.inProcess("GET", "/v1/catalog", &op);   // the same, without a socket
#pragma once

#include <memory>
#include <string>

#include "base/crypto/ed25519.h"
#include "base/fs.h"
#include "base/http/server.h"
#include "garnock/controller/controller.h"
#include "pki/ca.h"
#include "pki/certs.h"
#include "pki/identity.h"
#include "pki/root.h"

namespace garnock::testing {

struct component {
  std::string key;  // 64-byte private key
  std::string pem;
  std::string id;
  std::string der;  // the certificate as a TLS client presents it
  std::shared_ptr<pki::Identity> identity;
  std::shared_ptr<base::http::Client> client;  // accepts only the controller
};

class tlsRig {
 public:
  // The controller's settings may be changed before serve() (the constructor serves
  // unless told not to).
  explicit tlsRig(bool start = true, std::vector<CatalogModel> catalog = {}) {
    auto ca = pki::LoadOrCreateCA(dir.path());
    if (!ca) abort();
    this->ca = *ca;
    c = NewController(std::move(catalog));
    c->CA = this->ca;
    self = member("controller");
    if (start) serve();
  }
  void serve() {
    srv = std::make_unique<base::http::Server>(
        c->Handler(), base::http::ServerOptions{.tls = self.identity->ServerConfig(base::http::ClientAuth::Request)});
    if (!srv->Listen("127.0.0.1:0")) abort();
    url = "https://127.0.0.1:" + std::to_string(srv->port());
  }

  component member(const std::string& role, std::string key = "") {
    component m;
    m.key = key.empty() ? base::crypto::Ed25519GenerateKey() : key;
    auto pem = ca->Issue(base::crypto::Ed25519PublicOf(m.key), role, base::kHour);
    if (!pem) abort();
    m.pem = *pem;
    m.id = pki::ID(base::crypto::Ed25519PublicOf(m.key));
    m.der = (*pki::ParseCertPEM(m.pem)).der();
    auto id = pki::NewIdentity(m.key, m.pem, ca->PEM);
    if (!id) abort();
    m.identity = *id;
    m.client = m.identity->HTTPClient(pki::ExpectRole("controller"));
    return m;
  }
  // A client that presents no certificate and checks the controller's like a component.
  std::shared_ptr<base::http::Client> anonymous() const {
    base::http::TLSClientConfig tls = self.identity->ClientConfig(pki::ExpectRole("controller"));
    tls.certificate = nullptr;
    base::http::ClientOptions o;
    o.timeout = base::kSecond * 10;
    o.tls = tls;
    return std::make_shared<base::http::Client>(std::move(o));
  }

  base::fs::TempDir dir;
  std::shared_ptr<const pki::CA> ca;
  std::unique_ptr<Controller> c;
  component self;
  std::unique_ptr<base::http::Server> srv;
  std::string url;
};

// A two-tier CA in `folder`: the offline root's certificate and an intermediate under it.
inline std::shared_ptr<const pki::CA> twoTierCA(const std::string& folder) {
  auto root = pki::NewRoot(3, 2, base::kHour * 24 * 10);
  auto inter = pki::NewIntermediate({root->shares[0], root->shares[1]}, root->pem, base::kHour * 24);
  if (!base::fs::MkdirAll(folder) || !base::fs::WriteAtomic(base::fs::Join(folder, "root.pem"), root->pem) ||
      !base::fs::WriteAtomic(base::fs::Join(folder, "ca.pem"), inter->pem) ||
      !base::fs::WriteAtomic(base::fs::Join(folder, "ca.key"), inter->key)) {
    abort();
  }
  return *pki::LoadOrCreateCA(folder);
}

// A request as the router sees it from a caller presenting `as` (none: no certificate).
inline std::unique_ptr<base::http::Request> inProcess(const std::string& method, const std::string& target,
                                                      const component* as, std::string body = "") {
  base::http::RequestParts p;
  p.method = method;
  p.target = target;
  p.contentLength = int64_t(body.size());
  p.body = base::http::StringBody(std::move(body));
  base::http::TLSState tls;
  tls.version = "TLSv1.3";
  if (as != nullptr) tls.peerCertificates = {as->der};
  p.tls = tls;
  auto r = base::http::Request::New(std::move(p));
  if (!r) abort();
  return std::move(*r);
}

}  // namespace garnock::testing
