// The enrolment, token, renewal and revocation routes against a controller set up with
// enableTLS and served over mutual TLS on 127.0.0.1, called by components through the
// same client code they enrol and renew with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/crypto/ed25519.h"
#include "base/fs.h"
#include "base/http/server.h"
#include "base/json.h"
#include "base/log_capture.h"
#include "garnock/controller/controller.h"
#include "garnock/test_support/controller_testing.h"
#include "garnock/controller/join_tokens.h"
#include "pki/ca.h"
#include "pki/enroll.h"
#include "pki/identity.h"

namespace garnock {
namespace {

using ::testing::HasSubstr;


// Drives a controller's enrolment, token, renewal and revocation routes and checks the answers,
// the log and the controller's own maps. The fixture sets up TLS, starts a server and enrols an
// operator, whose client then issues one-time tokens and revokes identities for the tests.
// Components enrol with a key, and their ID follows from that key, so using a key again means
// coming back as the same identity. Later tests call the router in-process, which lets them send
// hand-made requests, and one runs on a fake clock. Tests that touch the controller's maps while
// the server may be using them take its mutex.
struct member {
  std::string key;
  std::string id;
  std::shared_ptr<pki::Identity> identity;
  std::shared_ptr<base::http::Client> client;
};

// Starts each test with a served controller and an enrolled operator. The static list covers just
// operator and gateway, so a node or relay has to be admitted by a one-time token, which the
// operator issues.
class EnrolRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    c = NewController({});
    // A long poll that ends within the test was woken by a revocation, not by this.
    c->RevocationWait = base::kHour;
    base::http::ServerOptions opts;
    ASSERT_TRUE(c->enableTLS(opts, dir.path(), "operator=op-secret,gateway=gw-secret"));
    // enableTLS has to run first because it fills opts.tls. Port 0 lets the system pick a free
    // port, so the URL can be built only after Listen.
    srv = std::make_unique<base::http::Server>(c->Handler(), opts);
    ASSERT_TRUE(srv->Listen("127.0.0.1:0"));
    url = "https://127.0.0.1:" + std::to_string(srv->port());
    op = enrol("operator", "op-secret");
    ASSERT_TRUE(op.identity);
  }

  // Enrols a new key (or `key`) with the client's own enrolment, token fallback included.
  base::Result<member> tryEnrol(const std::string& role, const std::string& token, std::string key = "") {
    member m;
    // An empty key means a new identity; passing an earlier member's key brings the same identity
    // back, since the ID is computed from the public key.
    m.key = key.empty() ? base::crypto::Ed25519GenerateKey() : key;
    m.id = pki::ID(base::crypto::Ed25519PublicOf(m.key));
    auto got = pki::enrollPEM(base::Background(), url, c->CA->PEM, role, m.key, token);
    if (!got) return got.error();
    m.identity = got->identity;
    m.client = m.identity->HTTPClient(pki::ExpectRole("controller"), base::kSecond * 50);
    return m;
  }
  // For enrolments that should succeed. A failure is recorded without ending the test, and the
  // member returned is empty, so check identity before using client.
  member enrol(const std::string& role, const std::string& token, std::string key = "") {
    auto m = tryEnrol(role, token, key);
    EXPECT_TRUE(m) << (m ? "" : m.error().message());
    return m ? *m : member{};
  }

  // On failure this returns a description such as "status 403" in place of a token. A caller that
  // uses it anyway is refused at enrolment, and the text shows up in a failed comparison.
  std::string issueToken(const nlohmann::ordered_json& req) {
    auto resp = op.client->Post(base::Background(), url + "/v1/tokens", "application/json", base::json::Canonical(req));
    if (!resp) return "transport: " + resp.error().message();
    auto body = resp->ReadAll();
    TokenResponse t;
    if (resp->status() != 200 || !base::json::Decode(*body, t)) return "status " + std::to_string(resp->status());
    return t.Token;
  }

  // Members are destroyed in reverse order: the server goes before the controller whose handler it
  // runs, and the folder and the log capture outlast both.
  base::log::CapturedDefaultLog log;
  base::fs::TempDir dir;
  std::unique_ptr<Controller> c;
  std::unique_ptr<base::http::Server> srv;
  std::string url;
  member op;
};

TEST_F(EnrolRoute, OneTimeTokenAdmitsOnceAndItsHolderComesBackWithoutIt) {
  // The ttl travels as a count of nanoseconds, so one hour is 3600000000000. The request names no
  // trust level, and the log line below shows the default, volunteer.
  std::string token = issueToken({{"role", "node"}, {"ttl", (base::kHour).nanoseconds()}, {"note", "rack 4"}});
  ASSERT_EQ(token.substr(0, 4), "jt1.");
  EXPECT_TRUE(log.has("join token issued role=node trust=volunteer"));
  EXPECT_TRUE(log.has("by=" + op.id));
  // The token is a secret until it is spent, so the line that records its issue must not contain
  // its text.
  EXPECT_FALSE(log.has(token));

  member a = enrol("node", token);
  ASSERT_TRUE(a.identity);
  EXPECT_EQ(a.identity->Self, (pki::Peer{"node", a.id}));
  EXPECT_TRUE(log.has("enrolled role=node id=" + a.id + " by=\"one-time token\""));

  // tryEnrol makes a new key here, so this is a different identity presenting a token that a has
  // already spent.
  auto b = tryEnrol("node", token);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().is(pki::ErrEnrollRefused));
  EXPECT_THAT(b.error().message(), HasSubstr("401 Unauthorized: join token already used"));
  EXPECT_TRUE(log.has("enrollment refused role=node id="));

  // The same key gives the same ID, which the controller already knows. That is what admits it, so
  // the spent token it still carries does no harm.
  member again = enrol("node", token, a.key);
  ASSERT_TRUE(again.identity);
  EXPECT_TRUE(log.has("enrolled role=node id=" + a.id + " by=\"known identity\""));

  // The state keeps the token's hash, never the text.
  auto saved = base::json::Canonical(c->tokens.at(tokenHash(token)).ToJSON());
  // Besides marking the token as spent, the record says which identity spent it.
  EXPECT_THAT(saved, HasSubstr("\"used_by\":\"" + a.id + "\""));
}

TEST_F(EnrolRoute, BoundTokenRefusesAnotherIdentity) {
  std::string key = base::crypto::Ed25519GenerateKey();
  std::string id = pki::ID(base::crypto::Ed25519PublicOf(key));
  std::string token = issueToken({{"role", "relay"}, {"ttl", (base::kHour).nanoseconds()}, {"bind_id", id}});
  // The refusal must not spend the token: the identity it is bound to enrols with the same text
  // right after.
  auto other = tryEnrol("relay", token);
  ASSERT_FALSE(other);
  EXPECT_THAT(other.error().message(), HasSubstr("401 Unauthorized: join token is bound to another identity"));
  member bound = enrol("relay", token, key);
  EXPECT_TRUE(bound.identity);
}

TEST_F(EnrolRoute, RevocationWakesTheLongPollRefusesTheNodeAndReleasesItsWork) {
  member node = enrol("node", issueToken({{"role", "node"}, {"ttl", (base::kHour).nanoseconds()}}));
  member gw = enrol("gateway", "gw-secret");
  ASSERT_TRUE(node.identity && gw.identity);
  {
    // Puts work on the node directly, without registering or assigning it through the routes, so
    // that the revocation has an entry in each of these maps to clear.
    std::lock_guard lock(c->mu);
    c->nodes[node.id].Node = "box";
    c->seen[node.id] = c->Now();
    c->assigned[node.id].Model = "llama-8b";
    c->migrating[node.id] = std::string(32, 'f');
  }
  // Two watchers hold the poll with the count they know; one revocation answers both.
  auto watch = [&] {
    // std::launch::async starts both polls at once. A deferred task would not run before get(),
    // and AwaitWaiters(2) below would wait for polls that had not begun.
    return std::async(std::launch::async, [&] {
      auto client = gw.identity->HTTPClient(pki::ExpectRole("controller"), base::kSecond * 50);
      // Nothing is revoked yet, so a caller that reports 0 is up to date and its poll is held.
      return gw.identity->syncRevocations(base::Background(), *client, url, 0);
    });
  };
  auto first = watch();
  auto second = watch();
  // Both polls must be waiting before the revocation is sent. One that arrived later would find a
  // newer list and be answered at once, without testing the wake-up.
  c->revWake.AwaitWaiters(2);

  auto resp = op.client->Post(base::Background(), url + "/v1/revoke", "application/json",
                              R"({"id":")" + node.id + R"(","reason":"key stolen"})");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status(), 204);

  auto n1 = first.get();
  auto n2 = second.get();
  ASSERT_TRUE(n1 && n2);
  // The poll returns the new count, one revoked identity, and has also put the ID into the
  // gateway's own identity, as the Revoked check shows.
  EXPECT_EQ(*n1, 1);
  EXPECT_EQ(*n2, 1);
  EXPECT_TRUE(gw.identity->Revoked(node.id));

  {
    std::lock_guard lock(c->mu);
    // The node's registration, last-seen time, assignment and migration all go with the
    // revocation, so nothing goes on counting on a node that is refused.
    EXPECT_EQ(c->nodes.count(node.id), 0u);
    EXPECT_EQ(c->seen.count(node.id), 0u);
    EXPECT_EQ(c->assigned.count(node.id), 0u);
    EXPECT_TRUE(c->migrating.empty());
  }
  EXPECT_TRUE(log.has("assignment released model=llama-8b node=" + node.id +
                                    " reason=\"identity revoked\""));
  EXPECT_TRUE(log.has("identity revoked id=" + node.id + " reason=\"key stolen\" by=" + op.id));

  // Its next request, on an old connection or a new one, is told that it is revoked.
  auto next = node.client->Get(base::Background(), url + "/v1/revoked");
  // The request itself has to succeed: the server accepts revoked peers at the handshake and
  // refuses them at the route, so the node reads a 403 instead of seeing a broken connection.
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->status(), 403);
  // Hands the node's certificate straight to the router, without a TLS connection, to show that
  // the refusal comes from the route.
  testing::component as;
  as.der = node.identity->Cert()->leaf.der();
  auto req = testing::inProcess("GET", "/v1/nodes/" + node.id + "/assignment", &as);
  base::http::ResponseRecorder w(req.get());
  c->Handler()(w, *req);
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.body(), "identity revoked\n");
  // A new client has to make a new handshake, which must still let the revoked certificate through
  // as far as the route.
  auto fresh = node.identity->HTTPClient(pki::ExpectRole("controller"));
  auto again = fresh->Get(base::Background(), url + "/v1/revoked");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->status(), 403);
  EXPECT_EQ(*again->ReadAll(), "identity revoked\n");

  // And it cannot come back in, token or not.
  auto back = tryEnrol("node", "", node.key);
  // The node's key is one the controller has enrolled before, so without the revocation it would
  // be let in as a known identity. Revocation has to be checked ahead of that.
  ASSERT_FALSE(back);
  EXPECT_THAT(back.error().message(), HasSubstr("403 Forbidden: identity revoked"));

  // Revoking again changes nothing and still answers 204.
  auto twice = op.client->Post(base::Background(), url + "/v1/revoke", "application/json",
                               R"({"id":")" + node.id + R"("})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->status(), 204);
  // The repeated request finds its ID already in the map, so the count that pollers compare
  // against does not move.
  EXPECT_EQ(c->revoked.size(), 1u);
}

TEST_F(EnrolRoute, RevocationTakesOnlyTheIDOfAnotherIdentity) {
  struct tc {
    const char* name;
    std::string body;
    int status;
    std::string says;
  };
  // Exactly 32 lower-case hex digits. Dropping the first gives the 31-digit row and appending a 0
  // the 33-digit one. No component has enrolled with this ID, yet it can be revoked.
  const std::string other = "0123456789abcdef0123456789abcdef";
  const tc cases[] = {
      {"32 dots", R"({"id":"................................"})", 400, "need a 32-hex-digit identity ID\n"},
      {"upper-case hex", R"({"id":"0123456789ABCDEF0123456789ABCDEF"})", 400, "need a 32-hex-digit identity ID\n"},
      {"31 digits", R"({"id":")" + other.substr(1) + R"("})", 400, "need a 32-hex-digit identity ID\n"},
      {"33 digits", R"({"id":")" + other + R"(0"})", 400, "need a 32-hex-digit identity ID\n"},
      {"not JSON", "{", 400, "need a 32-hex-digit identity ID\n"},
      {"the operator itself", R"({"id":")" + op.id + R"("})", 400, "an operator cannot revoke itself\n"},
      {"the controller", R"({"id":")" + c->tlsID->Self.ID + R"("})", 400, "cannot revoke the controller\n"},
      {"another identity", R"({"id":")" + other + R"(","reason":"lost"})", 204, ""},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    auto resp = op.client->Post(base::Background(), url + "/v1/revoke", "application/json", t.body);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status(), t.status);
    EXPECT_EQ(*resp->ReadAll(), t.says);
  }
  std::lock_guard lock(c->mu);
  // Of all the rows just the last was accepted; the refused ones must leave nothing in the map.
  ASSERT_EQ(c->revoked.size(), 1u);
  EXPECT_EQ(c->revoked.begin()->first, other);
}

TEST_F(EnrolRoute, ListAnswersAtOnceUnlessTheCallerIsCurrent) {
  {
    std::lock_guard lock(c->mu);
    // Revoked in the order b, a, while the answer below lists a first: the list comes in ID order,
    // not in order of revocation.
    c->revokeLocked(std::string(32, 'b'), "test", "");
    c->revokeLocked(std::string(32, 'a'), "test", "");
  }
  // With two identities revoked, a missing, unreadable, lower or negative count does not make the
  // caller current. RevocationWait is still an hour here, so a poll held by mistake would not
  // answer in time.
  for (const char* query : {"", "?after=x", "?after=1", "?after=-5"}) {
    auto resp = op.client->Get(base::Background(), url + "/v1/revoked" + query);
    ASSERT_TRUE(resp) << query;
    EXPECT_EQ(resp->status(), 200);
    EXPECT_EQ(*resp->ReadAll(),
              R"({"revoked":[")" + std::string(32, 'a') + R"(",")" + std::string(32, 'b') + R"("],"count":2})"
                  "\n")
        << query;
  }
  // Held with nothing new, the poll is answered with the same list when the wait ends.
  c->RevocationWait = base::kMillisecond * 50;
  // after=2 equals the count, so this caller is current and is held for the shortened wait of 50
  // ms.
  auto resp = op.client->Get(base::Background(), url + "/v1/revoked?after=2");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status(), 200);
  EXPECT_THAT(*resp->ReadAll(), HasSubstr("\"count\":2}"));
}

TEST_F(EnrolRoute, RenewalKeepsRoleAndIdentityAndRefreshesTheEnrolment) {
  member node = enrol("node", issueToken({{"role", "node"}, {"ttl", (base::kHour).nanoseconds()}}));
  // The enrolment time and the serial number are taken before the renewal, to be compared with
  // what it leaves behind.
  const base::Time before = c->enrolled.at(node.id).Last;
  const std::string oldSerial = node.identity->Cert()->leaf.serialNumber();
  ASSERT_TRUE(node.identity->Renew(base::Background(), url));
  EXPECT_NE(node.identity->Cert()->leaf.serialNumber(), oldSerial);
  EXPECT_EQ(node.identity->Self, (pki::Peer{"node", node.id}));
  // Not strictly greater, because enrolment and renewal may read the same clock value.
  EXPECT_GE(c->enrolled.at(node.id).Last, before);
  EXPECT_TRUE(log.has("certificate renewed role=node id=" + node.id));
}

TEST_F(EnrolRoute, TokenRoutesAreForOperatorsOnly) {
  member gw = enrol("gateway", "gw-secret");
  // The body is a valid request, a node token for one second (1000000000 ns), so the 403 can only
  // be due to the caller's role.
  auto resp = gw.client->Post(base::Background(), url + "/v1/tokens", "application/json",
                              R"({"role":"node","ttl":1000000000})");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status(), 403);
  EXPECT_EQ(*resp->ReadAll(), "role gateway may not call this\n");
}

TEST_F(EnrolRoute, EnrolledComponentsReadTheStateAndReplicaRoutes) {
  member gw = enrol("gateway", "gw-secret");
  auto replica = op.client->Get(base::Background(), url + "/v1/replica/status");
  ASSERT_TRUE(replica);
  EXPECT_EQ(replica->status(), 200);
  EXPECT_EQ(*replica->ReadAll(), "{\"role\":\"primary\",\"term\":1,\"last_seq\":0}\n");
  auto state = gw.client->Get(base::Background(), url + "/v1/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status(), 200);
  EXPECT_EQ(*state->ReadAll(), "{}\n");
  // The same route that answered the operator refuses a gateway: having a certificate is not
  // enough, the role has to fit as well.
  auto notOperator = gw.client->Get(base::Background(), url + "/v1/replica/status");
  ASSERT_TRUE(notOperator);
  EXPECT_EQ(notOperator->status(), 403);
  // Keeps the check of the server's role but presents no certificate. The server requests one
  // without insisting on it, so the connection is made and the route can answer 401.
  base::http::TLSClientConfig tls = op.identity->ClientConfig(pki::ExpectRole("controller"));
  tls.certificate = nullptr;
  base::http::ClientOptions options;
  options.timeout = base::kSecond * 10;
  options.tls = tls;
  base::http::Client anonymous(options);
  auto noCert = anonymous.Get(base::Background(), url + "/v1/replica/status");
  ASSERT_TRUE(noCert);
  EXPECT_EQ(noCert->status(), 401);
  EXPECT_EQ(*noCert->ReadAll(), "client certificate required\n");
}

// The controller, the CA and the component all on one fake clock, so the renewal loop
// runs its passes as the test moves time.
TEST(EnrolRouteOnAFakeClock, ATenMinuteCertificateRenewsInItsLastThirdOfLife) {
  base::log::CapturedDefaultLog log;
  // Certificates store times in whole seconds. Starting on a whole second lets the expiry be
  // compared exactly below.
  base::FakeClock clock(base::SystemClock().Now().Truncate(base::kSecond));
  base::fs::TempDir dir;
  auto c = NewController({});
  // The controller reads the time through Now, the CA and the identities through the clock passed
  // to them. All have to follow the fake clock, or request ages and certificate lifetimes would
  // drift apart as the test advances it.
  c->Now = [&clock] { return clock.Now(); };
  c->CertTTL = base::kMinute * 10;
  base::http::ServerOptions opts;
  ASSERT_TRUE(c->enableTLS(opts, dir.path(), "relay=relay-secret", clock));
  base::http::Server srv(c->Handler(), opts);
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  const std::string url = "https://127.0.0.1:" + std::to_string(srv.port());

  auto id = pki::Enroll(base::Background(), url, c->CA->PEM, "relay", base::crypto::Ed25519GenerateKey(),
                        "relay-secret", clock);
  ASSERT_TRUE(id) << id.error().message();
  const base::Time t0 = clock.Now();
  const std::string first = (*id)->Cert()->leaf.serialNumber();

  auto [ctx, cancel] = base::WithCancel(base::Background());
  // ctx comes from a structured binding, which a lambda cannot portably capture by reference
  // before C++20, so it is copied by name.
  std::thread loop([&, ctx = ctx] { (*id)->Maintain(ctx, url, c->CA->PEM, base::Duration(), ""); });
  // One pass of the renewal loop. Waiting until the loop sleeps again makes sure that it has
  // finished the pass, including a renewal, before the test looks at the certificate or moves time
  // on.
  auto tick = [&] {
    clock.Advance(base::kSecond * 30);
    clock.AwaitSleepers(1);
  };
  clock.AwaitSleepers(1);  // checked at once; then every twentieth of ten minutes
  // A third of 600 s is 200 s. After 13 ticks of 30 s, 390 s have gone and 210 s are left, too
  // early to renew; the 14th tick leaves 180 s and the loop renews.
  for (int k = 1; k <= 13; k++) tick();
  EXPECT_EQ((*id)->Cert()->leaf.serialNumber(), first) << "at 390 s, 210 s left";
  tick();
  EXPECT_NE((*id)->Cert()->leaf.serialNumber(), first) << "at 420 s, 180 s left";
  // The new certificate gets a full ten minutes from the moment of renewal, so it ends 1020 s
  // after t0.
  EXPECT_EQ((*id)->Cert()->leaf.notAfter(), t0 + base::kSecond * 420 + base::kMinute * 10);
  EXPECT_EQ(c->enrolled.at((*id)->Self.ID).Last, t0 + base::kSecond * 420);
  // The loop sleeps on a clock that nobody advances any more, so without the cancel the join would
  // wait for ever.
  cancel();
  loop.join();
  // The line break right after the ID restricts the count to lines that end there.
  EXPECT_EQ(log.count("INFO certificate renewed role=relay id=" + (*id)->Self.ID + "\n"), 1) << "the controller's line";
}

// Calls the router in-process as a caller without a certificate (the enrolment route
// is open; without a CA no route checks roles).
struct answer {
  int status;
  std::string body;
};
// A new request and recorder for every call, with no connection behind them, so the handler sees a
// caller without a certificate even when the controller has TLS set up.
answer call(Controller& c, const std::string& method, const std::string& target, std::string body = "") {
  auto req = base::http::NewRequest(method, target, std::move(body));
  base::http::ResponseRecorder w(req.get());
  c.Handler()(w, *req);
  return {w.status(), w.body()};
}

// Builds a request that is correctly signed for the time given, so a test can make it stale or
// early without spoiling its signature.
std::string enrolBody(const std::string& key, const std::string& role, const std::string& token, base::Time at) {
  return base::json::Canonical(pki::NewEnrollRequest(key, role, token, at).ToJSON());
}

TEST_F(EnrolRoute, RequestsRefusedBeforeAndAfterAdmission) {
  const base::Time now = c->Now();
  const std::string key = base::crypto::Ed25519GenerateKey();
  const std::string id = pki::ID(base::crypto::Ed25519PublicOf(key));
  std::string forged = enrolBody(key, "operator", "op-secret", now);
  // Changes the token after signing and keeps its length. The request stays well-formed JSON and
  // fails solely because the signature covers the token.
  forged.replace(forged.find("op-secret"), 9, "op-SECRET");
  std::string token = newJoinTokenText();
  {
    std::lock_guard lock(c->mu);
    // The one-time token is for the revocation check at the end. The witch entry makes admission
    // succeed for a role the CA does not know, so that the refusal comes from issuing, as a 400
    // instead of a 401.
    c->tokens[tokenHash(token)] = joinToken{.Role = "node", .Expires = now + base::kHour};
    c->JoinTokens["witch"] = "broom";
  }
  struct tc {
    const char* name;
    std::string body;
    int status;
    std::string text;
  };
  // The time rows lie 121 s either side of now, and both get the same answer. The row that is both
  // forged and stale is answered with the signature error, so the signature is checked before the
  // age.
  const tc cases[] = {
      {"not json", "{", 400, "bad request\n"},
      {"too old", enrolBody(key, "operator", "op-secret", now - base::kSecond * 121), 401,
       "enrollment request too old\n"},
      {"from the future", enrolBody(key, "operator", "op-secret", now + base::kSecond * 121), 401,
       "enrollment request too old\n"},
      {"forged and stale", [&] {
         std::string b = enrolBody(key, "operator", "op-secret", now - base::kHour);
         b.replace(b.find("op-secret"), 9, "op-SECRET");
         return b;
       }(), 401, "enrollment signature invalid\n"},
      {"forged", forged, 401, "enrollment signature invalid\n"},
      {"no token", enrolBody(key, "node", "", now), 401, "a join token is required\n"},
      {"controller", enrolBody(key, "controller", "op-secret", now), 401, "the role controller cannot enrol\n"},
      {"no such role", enrolBody(key, "witch", "broom", now), 400, "unknown role \"witch\"\n"},
  };
  for (const tc& t : cases) {
    answer a = call(*c, "POST", "/v1/enroll", t.body);
    EXPECT_EQ(a.status, t.status) << t.name;
    EXPECT_EQ(a.body, t.text) << t.name;
  }
  EXPECT_EQ(c->enrolled.at(id).Role, "witch") << "admitted, then not issued";

  // A revoked identity is refused with 403 before its token is looked at.
  {
    std::lock_guard lock(c->mu);
    c->revoked[id] = now;
  }
  // This identity is already known and its token is valid, so the revocation alone stands in its
  // way. UsedBy stays empty, so the refused request has not spent the token.
  answer a = call(*c, "POST", "/v1/enroll", enrolBody(key, "node", token, now));
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "identity revoked\n");
  EXPECT_TRUE(c->tokens.at(tokenHash(token)).UsedBy.empty());
}

// Without enableTLS there is no CA, and enroll tests for that before it reads the body. The
// renewal route is off in the same way.
TEST(EnrolRouteWithoutTLS, IsDisabled) {
  auto c = NewController({});
  answer a = call(*c, "POST", "/v1/enroll", "{}");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "enrollment disabled\n");
  a = call(*c, "POST", "/v1/renew");
  EXPECT_EQ(a.status, 404);
}

// Calls the token route without a CA, so no operator certificate is needed and the checks on the
// request itself are reached. Rows that test a later field give valid values for the earlier ones,
// so that the intended refusal is the one that answers.
TEST(TokenRequests, CheckedInOrder) {
  auto c = NewController({});
  // The longest ttl allowed, 604800000000000 ns. Exactly a week is accepted and one nanosecond
  // more is refused; at the lower end 0 is refused and 1 accepted.
  const int64_t week = (base::kHour * 24 * 7).nanoseconds();
  struct tc {
    std::string body;
    int status;
    std::string text;  // the refusal; empty for a token
  };
  const tc cases[] = {
      {"[", 400, "bad request\n"},
      {R"({"role":"controller","ttl":1})", 400, "unknown role\n"},
      {R"({"role":"node","ttl":0})", 400, "ttl must be between 0 and 7 days\n"},
      {R"({"role":"node","ttl":-1})", 400, "ttl must be between 0 and 7 days\n"},
      {R"({"role":"node","ttl":)" + std::to_string(week + 1) + "}", 400, "ttl must be between 0 and 7 days\n"},
      {R"({"role":"node","ttl":)" + std::to_string(week) + "}", 200, ""},
      {R"({"role":"node","ttl":1,"bind_id":")" + std::string(31, 'z') + R"("})", 400,
       "bind_id must be a 32-hex-digit identity ID\n"},
      {R"({"role":"node","ttl":1,"bind_id":")" + std::string(33, 'z') + R"("})", 400,
       "bind_id must be a 32-hex-digit identity ID\n"},
      {R"({"role":"node","ttl":1,"bind_id":")" + std::string(32, 'Z') + R"("})", 200, ""},
      {R"({"role":"node","ttl":1,"trust":"tee"})", 400,
       "trust must be volunteer, partner or owned (tee needs attestation)\n"},
      {R"({"role":"gateway","ttl":1,"owner":"alice"})", 400, "owner: an account name, for node tokens\n"},
      {R"({"role":"node","ttl":1,"owner":"Alice"})", 400, "owner: an account name, for node tokens\n"},
      {R"({"role":"node","ttl":1,"owner":"alice.b-2_c","trust":"owned"})", 200, ""},
  };
  for (const tc& t : cases) {
    answer a = call(*c, "POST", "/v1/tokens", t.body);
    EXPECT_EQ(a.status, t.status) << t.body;
    if (t.status != 200) {
      EXPECT_EQ(a.body, t.text) << t.body;
      continue;
    }
    TokenResponse resp;
    ASSERT_TRUE(base::json::Decode(a.body, resp)) << a.body;
    // The answer carries the token's text but the map is keyed by its hash, so finding the entry
    // shows that the two belong together. Trust is filled in even for rows that leave it out.
    const joinToken& stored = c->tokens.at(tokenHash(resp.Token));
    EXPECT_EQ(stored.Expires, resp.Expires);
    EXPECT_FALSE(stored.Trust.empty());
  }
  // Three rows are accepted and each stores one token; a refused request must store none.
  EXPECT_EQ(c->tokens.size(), 3u);
}

}  // namespace
}  // namespace garnock
