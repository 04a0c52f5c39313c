/*
 * Runs the TLS settings end to end: a Server and a Client handshake over loopback, and the handler
 * answers with what the server side learnt of the connection. The connection tests change settings
 * of a shared fixture, fetch a page with get and compare the answer or the error. Both sides carry
 * certificates from a test authority and normally check each other through verifyPeer, so the
 * system's roots play no part. The last test opens no connection and covers pairing a certificate
 * with its key.
 */
#include "base/http/tls.h"

#include <gtest/gtest.h>

#include "base/crypto/pem.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/http/testing_helpers.h"

namespace base::http {
namespace {

using testing::TestCA;
using testing::TestCert;

// Answers with what the request knows of its TLS connection.
void describeTLS(ResponseWriter& w, Request& r) {
  const TLSState* s = r.tls();
  if (s == nullptr) return (void)w.Write("plain");
  std::string peer = "none";
  // The list is empty when the client sent no certificate or was not asked for one. Otherwise
  // entry 0 is the peer's own certificate, and its common name tells the tests who connected.
  if (!s->peerCertificates.empty()) {
    auto c = crypto::Certificate::Parse(s->peerCertificates[0]);
    peer = c ? c->subjectCommonName() : "unparsable";
  }
  (void)w.Write(fmt::format("{} alpn={} peer={}", s->version, s->alpn.empty() ? "-" : s->alpn, peer));
}

// The order of the members matters: ca comes first because the initializers of server and client
// issue from it.
struct TLSFixture {
  TestCA ca;
  TestCert server = ca.Issue("server");
  TestCert client = ca.Issue("client");

  TLSServerConfig serverConfig(ClientAuth auth) const {
    TLSServerConfig c;
    c.certificate = [cert = server.tls] { return cert; };
    c.clientAuth = auth;
    c.verifyPeer = ca.Check(crypto::ExtKeyUsage::ClientAuth);
    c.groups = {"X25519"};
    return c;
  }
  TLSClientConfig clientConfig(bool withCert) const {
    TLSClientConfig c;
    // With TLS 1.3 as the floor, the version in the expected answers is fixed.
    c.minVersion = TLSVersion::TLS13;
    if (withCert) c.certificate = [cert = client.tls] { return cert; };
    c.verifyPeer = ca.Check(crypto::ExtKeyUsage::ServerAuth);
    c.groups = {"X25519"};
    return c;
  }
};

// Makes a new client for each call, so the given settings govern that call alone. A transport
// error is passed on unchanged, which lets a test look for the very error its peer check returned.
Result<std::string> get(const TLSClientConfig& cfg, const Server& srv) {
  ClientOptions o;
  o.tls = cfg;
  o.timeout = kSecond * 10;
  Client client(o);
  auto r = client.Get(Background(), fmt::format("https://127.0.0.1:{}/", srv.port()));
  if (!r) return r.error();
  return r->ReadAll();
}

// Require turns a missing certificate into a failed request, Request lets the client in either
// way, and None does not ask, so a certificate the client holds goes unseen.
TEST(TLS, ClientCertificateModes) {
  TLSFixture f;
  struct Case {
    ClientAuth auth;
    bool clientCert;
    std::string want;  // the answer, or "fail"
  } cases[] = {
      {ClientAuth::Require, true, "TLSv1.3 alpn=- peer=client"},
      {ClientAuth::Require, false, "fail"},
      {ClientAuth::Request, true, "TLSv1.3 alpn=- peer=client"},
      {ClientAuth::Request, false, "TLSv1.3 alpn=- peer=none"},
      {ClientAuth::None, true, "TLSv1.3 alpn=- peer=none"},
  };
  for (const Case& c : cases) {
    ServerOptions opts;
    opts.tls = f.serverConfig(c.auth);
    Server srv(describeTLS, opts);
    ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
    auto got = get(f.clientConfig(c.clientCert), srv);
    EXPECT_EQ(got ? *got : "fail", c.want) << int(c.auth) << " " << c.clientCert << (got ? "" : got.error().message());
  }
}

TEST(TLS, PeerChecksReplaceTheLibrarysChecks) {
  TLSFixture f;
  ServerOptions opts;
  opts.tls = f.serverConfig(ClientAuth::Require);
  Server srv(describeTLS, opts);
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));

  // The server's certificate names no host, yet the peer check alone decides.
  std::vector<std::string> seen;
  const base::Error refused("server is a node, want controller");
  TLSClientConfig cfg = f.clientConfig(true);
  cfg.verifyPeer = [&](const std::vector<std::string>& chain) -> Result<void> {
    seen = chain;
    return refused;
  };
  auto r = get(cfg, srv);
  ASSERT_FALSE(r);
  // The refusal must still be recognisable by is after passing through the client's error
  // handling, not merely as text.
  EXPECT_TRUE(r.error().is(refused));
  EXPECT_NE(r.error().message().find("server is a node, want controller"), std::string::npos) << r.error().message();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], f.server.cert.der());

  // A client certificate from another authority fails the server's check.
  TestCA other;
  TestCert stranger = other.Issue("stranger");
  TLSClientConfig strangerCfg = f.clientConfig(false);
  strangerCfg.certificate = [cert = stranger.tls] { return cert; };
  // Under TLS 1.3 a client can finish its handshake before the server has judged its certificate,
  // so the refusal may show only while the answer is awaited. The test therefore expects a failure
  // but no particular text.
  EXPECT_FALSE(get(strangerCfg, srv));

  // Without a peer check, the library's own verification with the given roots runs, and
  // refuses: the certificate does not name 127.0.0.1.
  TLSClientConfig library = f.clientConfig(true);
  library.verifyPeer = nullptr;
  // Trusting the issuing authority leaves the name as the one thing wrong, so the error text shows
  // which check refused.
  library.rootsPEM = crypto::PEMEncode("CERTIFICATE", f.ca.cert().der());
  auto lr = get(library, srv);
  ASSERT_FALSE(lr);
  EXPECT_NE(lr.error().message().find("does not match target host name"), std::string::npos) << lr.error().message();
}

TEST(TLS, ProtocolNamesAndGroups) {
  TLSFixture f;
  ServerOptions opts;
  opts.tls = f.serverConfig(ClientAuth::Request);
  opts.tls->alpn = {"duvra-relay/1", "http/1.1"};
  Server srv(describeTLS, opts);
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  TLSClientConfig cfg = f.clientConfig(true);
  cfg.alpn = {"http/1.1", "duvra-relay/1"};
  EXPECT_EQ(*get(cfg, srv), "TLSv1.3 alpn=duvra-relay/1 peer=client");  // the server's preference
  cfg.alpn = {"h2"};
  EXPECT_EQ(*get(cfg, srv), "TLSv1.3 alpn=- peer=client");  // no common name: no ALPN

  TLSClientConfig otherGroup = f.clientConfig(true);
  otherGroup.groups = {"P-256"};
  EXPECT_FALSE(get(otherGroup, srv));  // the server offers X25519 only
}

// Our server and client agree on the post-quantum hybrid group when both offer it, and a
// client of either group alone still connects, each negotiating its one group.
TEST(TLS, PostQuantumGroup) {
  TLSFixture f;
  ServerOptions opts;
  opts.tls = f.serverConfig(ClientAuth::Request);
  opts.tls->groups = {"X25519MLKEM768", "X25519"};
  Server srv([](ResponseWriter& w, Request& r) { (void)w.Write(r.tls()->group); }, opts);
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  struct Case {
    std::vector<std::string> clientGroups;
    std::string want;
  } cases[] = {
      {{"X25519MLKEM768", "X25519"}, "X25519MLKEM768"},
      {{"X25519"}, "x25519"},
      {{"X25519MLKEM768"}, "X25519MLKEM768"},
  };
  for (const Case& c : cases) {
    TLSClientConfig cfg = f.clientConfig(true);
    cfg.groups = c.clientGroups;
    auto got = get(cfg, srv);
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }
}

// New refuses a key that belongs to another certificate, an empty list, and bytes that are no
// certificate. A certificate followed by its issuer is accepted with the first one's key.
TEST(TLS, CertificateAndKeyMustMatch) {
  TestCA ca;
  TestCert a = ca.Issue("a");
  TestCert b = ca.Issue("b");
  EXPECT_FALSE(TLSCertificate::New({a.cert.der()}, b.key));
  EXPECT_FALSE(TLSCertificate::New({}, a.key));
  EXPECT_FALSE(TLSCertificate::New({"junk"}, a.key));
  EXPECT_TRUE(TLSCertificate::New({a.cert.der(), ca.cert().der()}, a.key));
}

}  // namespace
}  // namespace base::http
