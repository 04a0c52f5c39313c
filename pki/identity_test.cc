/*
 * Exercises identities at three levels: peer checks on certificate chains without a network, real
 * TLS connections between local servers and clients, and the openssl command as the other end.
 * Authority issues certificates at chosen instants on its own clock, and the identities built from
 * them read a separate clock, so expiry and controller contact are set independently. TLSServer
 * reports how it sees its caller, which lets the client side assert on both ends. Verification
 * happens in the handshake, so tests that change a certificate or revoked set use a fresh client
 * wherever a new handshake is needed.
 */
#include "pki/identity.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "base/crypto/ed25519.h"
#include "base/fs.h"
#include "base/http/mux.h"
#include "base/http/server.h"
#include "pki/ca.h"
#include "pki/dial.h"
#include "pki/pki_testing.h"

namespace pki {
namespace {

namespace crypto = base::crypto;
namespace http = base::http;

// A CA on a clock of its own, so certificates can be issued at any instant.
struct Authority {
  base::fs::TempDir dir;
  // Sixty days before the instant the grace test uses as now, so the CA created on this clock is
  // older than the earliest certificate there, issued 16 days before that instant.
  base::FakeClock clock{base::Time::Unix(1'800'000'000) - base::kHour * 24 * 60};
  std::shared_ptr<const CA> ca = *LoadOrCreateCA(dir.path(), clock);

  struct Member {
    std::string key;
    std::string pem;
    std::string id;
  };
  // A certificate valid from `from` (less the CA's 5 minutes) for `lifetime`.
  Member issue(std::string_view role, base::Time from, base::Duration lifetime, std::string key = "") {
    // An ID is derived from the public key, so passing an existing key gives a renewal or a role
    // change for the same ID, while leaving it empty gives a new member.
    if (key.empty()) key = crypto::Ed25519GenerateKey();
    // Moves only the authority's clock, which stays at `from` until the next issue; the identities
    // under test are not affected.
    clock.Set(from);
    auto pem = ca->Issue(crypto::Ed25519PublicOf(key), role, lifetime);
    // Aborts because a gtest ASSERT needs a function returning void.
    if (!pem) abort();
    return {key, *pem, ID(crypto::Ed25519PublicOf(key))};
  }
  std::shared_ptr<Identity> identity(const Member& m, const base::Clock& c = base::SystemClock()) {
    auto id = NewIdentity(m.key, m.pem, ca->PEM, c);
    if (!id) abort();
    return *id;
  }
};

TEST(Identity, Construction) {
  Authority a;
  auto node = a.issue("node", base::SystemClock().Now(), base::kHour);
  auto id = a.identity(node);
  EXPECT_EQ(id->Self, (Peer{"node", node.id}));
  EXPECT_EQ(id->Key(), node.key);
  EXPECT_EQ(id->Pool.size(), 1u);
  EXPECT_FALSE(id->ControllerLost());
  EXPECT_EQ(NewIdentity(node.key, node.pem, "no pem").error().message(), "bad CA PEM");
  // The certificate and CA are both good here, so the mismatch with the new key is the only thing
  // left to refuse.
  EXPECT_EQ(NewIdentity(crypto::Ed25519GenerateKey(), node.pem, a.ca->PEM).error().message(),
            "certificate is for a different key");
}

TEST(Identity, PeerChecksWithTheExpiredPeerGrace) {
  Authority a;
  const base::Time now = base::Time::Unix(1'800'000'000);
  const base::Duration day = base::kHour * 24;
  base::FakeClock clock(now);
  // Serves mainly as the source of one key: every case below builds its own identity from it, so a
  // contact made in one case cannot leak into the next.
  auto self = a.identity(a.issue("node", now - day, day * 30), clock);

  auto valid = a.issue("node", now - day, day * 2);
  auto expired1 = a.issue("node", now - day * 2, day);        // ended a day ago
  auto expired13 = a.issue("node", now - day * 14, day);      // ended 13 days ago
  auto expired15 = a.issue("node", now - day * 16, day);      // ended 15 days ago
  auto future = a.issue("node", now + base::kHour, day);      // begins in 55 minutes
  // Expired one day ago, like the peer that the lost controller case accepts, so revocation alone
  // explains its refusal.
  auto revoked = a.issue("relay", now - day * 2, day);
  self->SetRevoked({revoked.id});

  enum Contact { Never, Recent, Lost, JustNotLost };
  struct Case {
    const char* name;
    const Authority::Member* peer;
    Contact contact;
    std::string want;  // empty: accepted; otherwise the refusal's start
  };
  std::vector<Case> cases = {
      {"valid, never in contact", &valid, Never, ""},
      {"expired, never in contact", &expired1, Never, "x509: certificate has expired"},
      {"expired, controller reached recently", &expired1, Recent, "x509: certificate has expired"},
      {"expired, exactly 600s without contact", &expired1, JustNotLost, "x509: certificate has expired"},
      {"expired a day ago, controller lost", &expired1, Lost, ""},
      {"expired 13 days ago, controller lost", &expired13, Lost, ""},
      {"expired 15 days ago, controller lost", &expired15, Lost, "x509: certificate has expired"},
      {"not yet valid, controller lost", &future, Lost, "x509: certificate is not yet valid"},
      {"revoked inside the grace", &revoked, Lost, "relay " + revoked.id + " is revoked"},
  };
  for (const Case& c : cases) {
    auto ident = a.identity(a.issue("node", now - day, day * 30, self->Key()), clock);
    ident->SetRevoked({revoked.id});
    // Contact times are made by setting the clock back, calling Contacted and then returning to
    // now. At 601 seconds the controller is lost; at 600 it is not, since the limit must be
    // exceeded.
    switch (c.contact) {
      case Never: break;
      case Recent: clock.Set(now - base::kSecond * 5); ident->Contacted(); break;
      case Lost: clock.Set(now - base::kSecond * 601); ident->Contacted(); break;
      case JustNotLost: clock.Set(now - base::kSecond * 600); ident->Contacted(); break;
    }
    clock.Set(now);
    EXPECT_EQ(ident->ControllerLost(), c.contact == Lost) << c.name;
    auto p = ident->checkPeer(testing::ders(c.peer->pem), crypto::ExtKeyUsage::ClientAuth);
    if (c.want.empty()) {
      ASSERT_TRUE(p) << c.name << ": " << p.error().message();
      EXPECT_EQ(p->ID, c.peer->id) << c.name;
    } else {
      ASSERT_FALSE(p) << c.name;
      // Compares only the beginning, because the x509 messages may continue with details that
      // depend on the certificate.
      EXPECT_EQ(p.error().message().substr(0, c.want.size()), c.want) << c.name << ": " << p.error().message();
    }
    // The first contact after an outage ends the grace for later checks.
    if (c.contact == Lost && c.want.empty()) {
      // This contact is recorded at now, so the elapsed time falls to zero and the same expired
      // chain that passed a moment ago is refused, without a new identity or a restart.
      ident->Contacted();
      EXPECT_FALSE(ident->checkPeer(testing::ders(c.peer->pem), crypto::ExtKeyUsage::ClientAuth)) << c.name;
    }
  }
}

TEST(Verifiers, RefusalsAndProtocolNames) {
  EXPECT_TRUE(ExpectRole("controller")("controller", "abc"));
  EXPECT_EQ(ExpectRole("controller")("node", "abc").error().message(), "server is a node, want controller");
  EXPECT_TRUE(ExpectID("node", "abc")("node", "abc"));
  EXPECT_EQ(ExpectID("node", "abc")("node", "xyz").error().message(), "server is node/xyz, want node/abc");

  using Names = std::vector<std::string>;
  // Names follow from the role a verifier accepts. One that pins an ID gets none even for the
  // controller, so a client for a single relay has to get its name from RelayConfig.
  EXPECT_EQ(alpnFor(ExpectRole("relay")), Names{"duvra-relay/1"});
  EXPECT_EQ(alpnFor(ExpectRole("controller")), (Names{"duvra-ctl/1", "http/1.1"}));
  EXPECT_EQ(alpnFor(ExpectRole("ledger")), (Names{"duvra-ledger/1", "http/1.1"}));
  EXPECT_EQ(alpnFor(ExpectRole("node")), Names{});
  EXPECT_EQ(alpnFor(ExpectID("controller", "abc")), Names{});  // refuses the empty ID
  EXPECT_EQ(alpnFor(nullptr), Names{});
  // The order matters: the hybrid group is preferred and plain X25519 remains for peers without
  // it, as the anonymous client below shows.
  EXPECT_EQ(PQCCurvePreferences(), (Names{"X25519MLKEM768", "X25519"}));
}

// A TLS server for an identity, answering with the caller as PeerFromState sees it.
struct TLSServer {
  // Declared before the server so that it is destroyed after it; the handler reads this identity
  // through `this`, so the object must also stay where it was built.
  std::shared_ptr<Identity> id;
  std::unique_ptr<http::Server> srv;
  TLSServer(std::shared_ptr<Identity> identity, http::ClientAuth mode) : id(std::move(identity)) {
    http::ServerOptions opts;
    opts.tls = id->ServerConfig(mode);
    srv = std::make_unique<http::Server>(
        [this](http::ResponseWriter& w, http::Request& r) {
          auto p = PeerFromState(r.tls());
          // Unlike PeerFromState, Peer consults the revoked set, so the two can disagree about the
          // same connection.
          auto checked = id->Peer(r.tls());
          (void)w.Write(fmt::format("{} {} {} group={}", p ? p->Role + "/" + p->ID : "none", checked ? "ok" : "not-ok",
                                    r.tls()->version, r.tls()->group));
        },
        opts);
    // Port 0 lets the system pick a free port, which url() then reads back from the server.
    if (!srv->Listen("127.0.0.1:0")) abort();
  }
  std::string url() const { return fmt::format("https://127.0.0.1:{}/", srv->port()); }
};

base::Result<std::string> get(http::Client& c, const std::string& url) {
  auto r = c.Get(base::Background(), url);
  if (!r) return r.error();
  return r->ReadAll();
}

TEST(MutualTLS, RolesRevocationAndRequiredCertificates) {
  Authority a;
  base::Time now = base::SystemClock().Now();
  auto ctlMember = a.issue("controller", now, base::kHour);
  auto nodeMember = a.issue("node", now, base::kHour);
  auto otherNode = a.issue("node", now, base::kHour);
  TLSServer controller(a.identity(ctlMember), http::ClientAuth::Request);
  TLSServer nodeAPI(a.identity(otherNode), http::ClientAuth::Require);
  auto node = a.identity(nodeMember);

  auto toController = node->HTTPClient(ExpectRole("controller"));
  auto ok = get(*toController, controller.url());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "node/" + nodeMember.id + " ok TLSv1.3 group=X25519MLKEM768");

  // The other server's chain is valid under the same CA, so only the role verifier can turn it
  // away.
  auto wrong = get(*toController, nodeAPI.url());
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message().find("server is a node, want controller"), std::string::npos)
      << wrong.error().message();

  // A node API requires a certificate; the controller only asks for one.
  http::TLSClientConfig anonymous;
  anonymous.minVersion = http::TLSVersion::TLS13;
  // Accepts any server, so that a failure below can come only from the server's demand for a
  // client certificate.
  anonymous.verifyPeer = [](const std::vector<std::string>&) -> base::Result<void> { return base::Ok(); };
  http::ClientOptions anonOpts;
  anonOpts.tls = anonymous;
  http::Client noCert(anonOpts);
  EXPECT_FALSE(get(noCert, nodeAPI.url()));
  EXPECT_EQ(*get(noCert, controller.url()), "none not-ok TLSv1.3 group=x25519");  // its own groups

  // A revoked server is refused by the client; a revoked caller is refused by the server
  // at the handshake, and Peer reports it not ok.
  auto fresh = node->HTTPClient(ExpectRole("controller"));
  // The fresh client was built before this call and still sees the new set. The earlier client
  // would not do: it may reuse an open connection, which performs no handshake and so no check.
  node->SetRevoked({ctlMember.id});
  auto revoked = get(*fresh, controller.url());
  ASSERT_FALSE(revoked);
  EXPECT_NE(revoked.error().message().find("controller " + ctlMember.id + " is revoked"), std::string::npos)
      << revoked.error().message();
  // Each call replaces the whole set, so an empty list lifts the revocation and the next refusal
  // must come from the controller's side.
  node->SetRevoked({});
  controller.id->SetRevoked({nodeMember.id});
  EXPECT_FALSE(get(*node->HTTPClient(ExpectRole("controller")), controller.url()));
  EXPECT_TRUE(controller.id->Revoked(nodeMember.id));
  // Built by hand, because a revoked caller is stopped in the handshake and could not reach a
  // handler that calls Peer.
  http::TLSState state;
  state.peerCertificates = testing::ders(nodeMember.pem);
  EXPECT_TRUE(PeerFromState(&state));
  EXPECT_FALSE(controller.id->Peer(&state));
  EXPECT_FALSE(PeerFromState(nullptr));
}

TEST(MutualTLS, RenewedCertificateServesNewConnections) {
  Authority a;
  base::Time now = base::SystemClock().Now();
  auto nodeMember = a.issue("node", now, base::kHour);
  TLSServer controller(a.identity(a.issue("controller", now, base::kHour)), http::ClientAuth::Require);
  auto node = a.identity(nodeMember);

  // The handler answers with the caller's certificate serial number.
  http::ServerOptions opts;
  opts.tls = controller.id->ServerConfig(http::ClientAuth::Require);
  http::Server srv(
      [](http::ResponseWriter& w, http::Request& r) {
        // The leaf comes first in the chain, and Require guarantees that there is one; at(0) would
        // throw on an empty list.
        auto c = crypto::Certificate::Parse(r.tls()->peerCertificates.at(0));
        (void)w.Write(base::HexEncode(c->serialNumber()));
      },
      opts);
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  std::string url = fmt::format("https://127.0.0.1:{}/", srv.port());

  auto client = node->HTTPClient(ExpectRole("controller"));
  std::string before = *get(*client, url);
  EXPECT_EQ(before, base::HexEncode(node->Cert()->leaf.serialNumber()));

  // Same key and role with a longer lifetime, which is what SetCert accepts as a renewal.
  auto renewed = a.issue("node", now, base::kHour * 2, nodeMember.key);
  ASSERT_TRUE(node->SetCert(renewed.pem));
  std::string renewedSerial = base::HexEncode(node->Cert()->leaf.serialNumber());
  // Without different serials the two requests below could not show which certificate each
  // connection used.
  ASSERT_NE(renewedSerial, before);
  EXPECT_EQ(*get(*client, url), before);  // the open, pooled connection keeps the old one
  EXPECT_EQ(*get(*node->HTTPClient(ExpectRole("controller")), url), renewedSerial);  // a new one

  // A renewal for another role, or from another authority, is refused; the current
  // certificate stays.
  auto asRelay = a.issue("relay", now, base::kHour, nodeMember.key);
  // The key is unchanged and so is the ID, which leaves the role as the only difference.
  EXPECT_EQ(node->SetCert(asRelay.pem).error().message(),
            fmt::format("renewed certificate is for relay/{0}, want node/{0}", nodeMember.id));
  // Here key, role and ID all match and only the issuing CA differs, so the refusal has to come
  // from the trust pool.
  Authority other;
  auto foreign = other.issue("node", now, base::kHour, nodeMember.key);
  EXPECT_FALSE(node->SetCert(foreign.pem));
  EXPECT_EQ(base::HexEncode(node->Cert()->leaf.serialNumber()), renewedSerial);
}

TEST(MutualTLS, DialHookCarriesEveryConnection) {
  Authority a;
  base::Time now = base::SystemClock().Now();
  TLSServer controller(a.identity(a.issue("controller", now, base::kHour)), http::ClientAuth::Request);
  auto node = a.identity(a.issue("node", now, base::kHour));
  std::atomic<int> dials{0};
  uint16_t port = controller.srv->port();
  // The hook is global and captures locals by reference. It receives the unresolved name and
  // connects elsewhere; TLS still succeeds because the peer is checked by role and not by host
  // name.
  SetDial([&](const base::Context& ctx, std::string_view, std::string_view address) -> base::Result<int> {
    dials++;
    EXPECT_EQ(address, "ctl.example.invalid:8443");
    return http::DialTCP(ctx, "127.0.0.1:" + std::to_string(port), base::kSecond, base::Duration());
  });
  auto client = node->HTTPClient(ExpectRole("controller"));
  auto r = get(*client, "https://ctl.example.invalid:8443/");
  // Cleared before the assertion, which may return from the test and would leave a hook pointing
  // at destroyed locals.
  SetDial(nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(dials.load(), 1);
  // Without the hook the name is dialled as it is, and does not resolve.
  EXPECT_FALSE(get(*node->HTTPClient(ExpectRole("controller")), "https://ctl.example.invalid:8443/"));
}

// The openssl command as the other side: what a ServerConfig server negotiates, and
// which protocol names our clients offer.
TEST(MutualTLS, OpensslSeesTLS13AndTheProtocolNames) {
  Authority a;
  base::Time now = base::SystemClock().Now();
  auto ctlMember = a.issue("controller", now, base::kHour);
  TLSServer controller(a.identity(ctlMember), http::ClientAuth::Request);
  // The Q line tells s_client to close the connection, so the command ends by itself.
  auto s = testing::openssl({"s_client", "-connect", fmt::format("127.0.0.1:{}", controller.srv->port()), "-alpn",
                             "h2,http/1.1", "-brief"},
                            "Q\n");
  EXPECT_NE(s.output.find("Protocol version: TLSv1.3"), std::string::npos) << s.output;
  auto full = testing::openssl(
      {"s_client", "-connect", fmt::format("127.0.0.1:{}", controller.srv->port()), "-alpn", "h2,http/1.1"}, "Q\n");
  // The server picks none of the offered names and the handshake still completes.
  EXPECT_NE(full.output.find("No ALPN negotiated"), std::string::npos) << full.output;
  EXPECT_NE(full.output.find("New, TLSv1.3"), std::string::npos) << full.output;
  // No session tickets: every connection runs a full handshake (and so a fresh check).
  auto answered = testing::openssl(
      {"s_client", "-connect", fmt::format("127.0.0.1:{}", controller.srv->port()), "-ign_eof"},
      "GET / HTTP/1.0\r\n\r\n");
  // TLS 1.3 sends tickets after the handshake, so their absence means something only if the client
  // read on. The -ign_eof option keeps it reading, and this response proves that it did.
  EXPECT_NE(answered.output.find(" 200 OK"), std::string::npos) << answered.output;
  EXPECT_EQ(answered.output.find("Session Ticket arrived"), std::string::npos) << answered.output;
  // A TLS 1.2 client is turned away.
  auto old = testing::openssl({"s_client", "-connect", fmt::format("127.0.0.1:{}", controller.srv->port()), "-tls1_2"},
                              "Q\n");
  EXPECT_EQ(old.output.find("New, TLSv1.2"), std::string::npos) << old.output;

  base::fs::TempDir files;
  std::string cert = files.Path("c.pem"), key = files.Path("k.pem");
  ASSERT_TRUE(base::fs::WriteAtomic(cert, ctlMember.pem));
  ASSERT_TRUE(base::fs::WriteAtomic(key, testing::keyPEM(ctlMember.key)));
  auto node = a.identity(a.issue("node", now, base::kHour));

  struct Case {
    const char* name;
    http::TLSClientConfig cfg;
    std::string offered;
  };
  std::vector<Case> cases = {
      {"controller client", node->ClientConfig(ExpectRole("controller")), "duvra-ctl/1, http/1.1"},
      {"relay client", node->RelayConfig(ID(crypto::Ed25519PublicOf(crypto::Ed25519GenerateKey()))), "duvra-relay/1"},
  };
  for (const Case& c : cases) {
    base::proc::Command cmd;
    cmd.path = "openssl";
    // Port 0 avoids clashes, and -naccept 1 makes the server stop after one connection, so each
    // case needs its own process.
    cmd.args = {"s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key, "-alpn", "http/1.1,duvra-relay/1",
                "-naccept", "1", "-www"};
    cmd.output = base::proc::Output::kCombined;
    cmd.input = base::proc::Input::kPipe;  // s_server stops at the end of its input
    auto proc = base::proc::Start(cmd);
    ASSERT_TRUE(proc) << proc.error().message();
    // Its first lines name the port it listens on.
    std::string out;
    char buf[4096];
    // Waits for the newline after ACCEPT as well, since a read may end in the middle of the port
    // number. If the process ends early the loop stops and the assertion below prints what it
    // wrote.
    while (out.find("ACCEPT") == std::string::npos || out.find('\n', out.find("ACCEPT")) == std::string::npos) {
      ssize_t n = read((*proc)->outputFd(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    size_t at = out.find("ACCEPT ");
    ASSERT_NE(at, std::string::npos) << out;
    std::string addr = out.substr(at + 7, out.find('\n', at) - at - 7);
    http::ClientOptions o;
    o.tls = c.cfg;
    o.timeout = base::kSecond * 10;
    http::Client client(o);
    (void)client.Get(base::Background(), "https://" + addr + "/");
    (*proc)->CloseInput();
    // Reads to the end before waiting; a child blocked on a full pipe would not exit.
    for (;;) {
      ssize_t n = read((*proc)->outputFd(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, size_t(n));
    }
    (*proc)->Wait();
    // The newline in the expected text makes the match exact at its end, so an additional name
    // offered after these would fail the test.
    EXPECT_NE(out.find("ALPN protocols advertised by the client: " + c.offered + "\n"), std::string::npos)
        << c.name << ":\n" << out;
  }
}

}  // namespace
}  // namespace pki
