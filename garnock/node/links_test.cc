// The node's links against real servers on 127.0.0.1: the signed POST, the assignment
// fetch, the gateway check over mutual TLS, and the names of the state files.
#include "garnock/node/links.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto/ed25519.h"
#include "base/fs.h"
#include "base/http/mux.h"
#include "garnock/node/assignment_fetch.h"
#include "garnock/node/weights.h"
#include "pki/ca.h"
#include "pki/envelope.h"
#include "pki/verifier.h"
#include "testing/standin/closed_port.h"

namespace garnock {
namespace {

TEST(NodeLinks, StateFilesSitBesideTheKey) {
  // The last two rows have their only dot in a folder name, one with each kind of separator, so
  // nothing may be cut from the key path before the state name is added.
  const struct {
    std::string key, name, want;
  } cases[] = {
      {"node.key", "identity.json", "node.identity.json"},
      {"keys/gpu0.key", "assignment.json", "keys/gpu0.assignment.json"},
      {"keys/gpu0.key", "fronts.json", "keys/gpu0.fronts.json"},
      {"keys.d/node", "assignment.json", "keys.d/node.assignment.json"},
      {"a.b\\node", "assignment.json", "a.b\\node.assignment.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(stateFile(c.key, c.name), c.want) << c.key;
  EXPECT_EQ(spoolFile("keys/gpu0.key"), "keys/gpu0.attestations.spool");
}

TEST(NodeLinks, ModelPathsTakeTheFileNameIntoTheModelFolder) {
  EXPECT_EQ(localModelPath("/m", "/catalog/path/x.gguf"), "/m/x.gguf");
  // A catalogue path may come from another system, so backslashes separate folders here too.
  EXPECT_EQ(localModelPath("/m", "C:\\models\\x.gguf"), "/m/x.gguf");
  // Without a model folder the path is kept as it came.
  EXPECT_EQ(localModelPath("", "/catalog/x.gguf"), "/catalog/x.gguf");
  // An empty file must stay empty; joining it to the folder would name the folder itself.
  EXPECT_EQ(localModelPath("/m", ""), "");
  Assignment a{.File = "/c/x.gguf", .Aux = {{.File = "/c/vae.bin"}}};
  // Rewrites the assignment in place, its auxiliary files as well as the main one.
  localizeAssignment(a, "/m");
  EXPECT_EQ(a.File, "/m/x.gguf");
  EXPECT_EQ(a.Aux[0].File, "/m/vae.bin");
}

// A controller stand-in whose answers the test sets, recording what it was sent.
struct fakeController {
  // 204 suits both uses: post counts any status below 300 as success, and fetchAssignment reads it
  // as no assignment.
  int status = 204;
  std::string body;
  std::string got;
  // The handler shares status, body and got with the test without a lock, so a test changes the
  // answer only between requests and reads got after the call has returned. The three are declared
  // before srv and so outlive it.
  base::http::Server srv{[this](base::http::ResponseWriter& w, base::http::Request& r) {
    // Reads at most 1 MiB; a body that is larger or breaks off leaves got empty.
    auto b = r.ReadBody(1 << 20);
    got = b ? *b : "";
    w.WriteHeader(status);
    (void)w.Write(body);
  }};
  std::string url;
  fakeController() {
    EXPECT_TRUE(srv.Listen("127.0.0.1:0"));
    url = "http://127.0.0.1:" + std::to_string(srv.port());
  }
};

TEST(NodeLinks, PostSealsTheBodyAndReportsRefusalsWithTheStatusLine) {
  fakeController ctl;
  auto l = plainLinks();
  const std::string key = base::crypto::Ed25519GenerateKey();
  ASSERT_TRUE(post(base::Background(), *l->controller, key, ctl.url + "/v1/x", {{"model", "m"}}));
  pki::Envelope env;
  ASSERT_TRUE(base::json::Decode(ctl.got, env));
  // Opens the envelope as a receiver would. It was sealed at the system clock a moment ago, well
  // within the 120 seconds given here.
  auto signer = pki::openSigned(base::SystemClock().Now(), base::kSecond * 120, env);
  ASSERT_TRUE(signer) << signer.error().message();
  // The opened envelope yields the sender's node ID, which must match the one derived from the
  // public half of the key that post was given.
  EXPECT_EQ(*signer, pki::NodeID(base::crypto::Ed25519PublicOf(key)));
  EXPECT_EQ(env.body.bytes(), R"({"model":"m"})");

  // An answer with an error status carries errPostRefused, so transportError is false even though
  // the call failed.
  ctl.status = 409;
  auto refused = post(base::Background(), *l->controller, key, ctl.url + "/v1/x", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), ctl.url + "/v1/x: 409 Conflict");
  EXPECT_FALSE(transportError(refused.error()));

  // Nothing listens at this address, so no answer comes. post returns the client's error unmarked,
  // and transportError tells the two failures apart by that.
  const standin::ClosedPort down;
  auto unreachable = post(base::Background(), *l->controller, key, down.url() + "/v1/x", {});
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(transportError(unreachable.error()));
}

TEST(NodeLinks, FetchAssignmentReadsEachAnswer) {
  fakeController ctl;
  auto l = plainLinks();
  // Reads ctl on each call, so changing its status and body between calls sets the next answer.
  auto fetch = [&] { return fetchAssignment(base::Background(), *l->controller, ctl.url + "/", "n1"); };

  auto none = fetch();
  ASSERT_TRUE(none);
  // Two layers: the fetch itself succeeded, but the optional inside holds no assignment.
  EXPECT_FALSE(*none);

  ctl.status = 200;
  ctl.body = R"({"model":"m","file":"m.gguf","engine":"cpu","gpu":false,"ctx":2048})";
  auto some = fetch();
  ASSERT_TRUE(some && *some);
  EXPECT_EQ((*some)->Model, "m");
  EXPECT_EQ((*some)->Ctx, 2048);

  // Only a 403 whose body, apart from surrounding white space, is exactly "identity revoked"
  // counts as revocation. The third row merely starts with those words and stays an ordinary
  // refusal, as does a 403 with another reason.
  const struct {
    int status;
    std::string body, want;
    bool revoked;
  } refusals[] = {
      {403, "  identity revoked\n", "this node's identity has been revoked", true},
      {403, "a node may only act for itself\n", "assignment: 403 Forbidden", false},
      {403, "identity revoked, and more", "assignment: 403 Forbidden", false},
      {500, "", "assignment: 500 Internal Server Error", false},
  };
  for (const auto& c : refusals) {
    ctl.status = c.status;
    ctl.body = c.body;
    auto r = fetch();
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message(), c.want);
    // Callers recognise revocation by this mark, not by the message, so it must be absent from the
    // other refusals.
    EXPECT_EQ(r.error().is(errIdentityRevoked), c.revoked);
  }
}

TEST(NodeLinks, OnlyGatewayCertificatesPassTheGatewayCheck) {
  base::fs::TempDir dir;
  auto ca = pki::LoadOrCreateCA(dir.path());
  ASSERT_TRUE(ca);
  // Gives each member a fresh key and a one-hour certificate from the same CA, so that the role is
  // what sets the callers apart.
  auto member = [&](const std::string& role) {
    const std::string key = base::crypto::Ed25519GenerateKey();
    auto pem = (*ca)->Issue(base::crypto::Ed25519PublicOf(key), role, base::kHour);
    EXPECT_TRUE(pem);
    auto id = pki::NewIdentity(key, *pem, (*ca)->PEM);
    EXPECT_TRUE(id);
    return *id;
  };
  auto node = member("node");
  links l;
  l.id = node;
  base::http::ServerOptions o;
  // Any certificate of this CA gets through the handshake, which leaves the choice between roles
  // to gatewayOnlyHandler.
  o.tls = node->ServerConfig(base::http::ClientAuth::Require);
  base::http::Server srv(gatewayOnlyHandler(node, [](base::http::ResponseWriter& w, base::http::Request&) {
                           (void)w.Write("engine");
                         }),
                         o);
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  const std::string url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/v1/models";

  for (const std::string role : {"gateway", "node", "operator"}) {
    auto caller = member(role);
    auto resp = caller->HTTPClient(pki::ExpectRole("node"))->Get(base::Background(), url);
    // Callers with the wrong role must still get an HTTP answer: their refusal is a 403 from the
    // handler, not a failed connection.
    ASSERT_TRUE(resp) << role << ": " << resp.error().message();
    auto body = resp->ReadAll();
    if (role == "gateway") {
      EXPECT_EQ(resp->status(), 200);
      EXPECT_EQ(*body, "engine");
    } else {
      EXPECT_EQ(resp->status(), 403) << role;
      // gatewayOnlyHandler passes the text without a newline; WriteError adds it.
      EXPECT_EQ(*body, "only gateways may call a node\n");
    }
  }
  // Without a certificate the handshake itself fails.
  auto tls = node->ClientConfig(pki::ExpectRole("node"));
  // Drops only the client's own certificate and keeps the rest of the configuration, so the
  // missing certificate is what makes the request fail.
  tls.certificate = nullptr;
  base::http::Client anonymous({.timeout = base::kSecond * 10, .tls = tls});
  EXPECT_FALSE(anonymous.Get(base::Background(), url));
}

TEST(NodeWeights, TheManifestDecidesWhatMayBeLoaded) {
  base::fs::TempDir dir;
  const std::string file = dir.Path("m.gguf");
  ASSERT_TRUE(base::fs::WriteAtomic(file, "GGUF weights", 0644));
  Assignment a{.Model = "m", .File = file};

  // Plain links without a manifest: the file as it is.
  auto plain = newWeights("", nullptr, a);
  ASSERT_TRUE(plain);
  auto opened = (*plain)->open(base::Background());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->path, file);
  EXPECT_FALSE(opened->noMmap);

  // From here on a CA is given, and the same assignment that loaded without one is refused until
  // it carries a signed manifest.
  auto ca = pki::LoadOrCreateCA(dir.Path("tls"));
  ASSERT_TRUE(ca);
  auto noManifest = newWeights((*ca)->PEM, nullptr, a);
  ASSERT_FALSE(noManifest);
  EXPECT_EQ(noManifest.error().message(), "assignment carries no signed manifest");

  auto sum = artifact::HashFile(file);
  ASSERT_TRUE(sum);
  // Signs with the CA whose PEM newWeights is given, and puts the manifest into a copy, so a
  // itself stays unsigned for the next case.
  auto sign = [&](artifact::Manifest m) {
    auto s = artifact::Sign(m, **ca);
    EXPECT_TRUE(s);
    Assignment signedA = a;
    signedA.Manifest = *s;
    return signedA;
  };
  // Hash and size are those of the real file; the model name alone is wrong, and newWeights
  // refuses it before any open.
  auto other = newWeights((*ca)->PEM, nullptr, sign({.Model = "b", .SHA256 = sum->sha256, .Size = sum->size}));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "manifest is for b, assignment for m");

  auto good = newWeights((*ca)->PEM, nullptr, sign({.Model = "m", .SHA256 = sum->sha256, .Size = sum->size}));
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_TRUE((*good)->open(base::Background()));

  // The file holds 12 bytes and the manifest says 13. The model name fits, so newWeights succeeds
  // and the mismatch only shows at open, which means callers have to check both results.
  auto longer = newWeights((*ca)->PEM, nullptr, sign({.Model = "m", .SHA256 = sum->sha256, .Size = sum->size + 1}));
  ASSERT_TRUE(longer);
  EXPECT_FALSE((*longer)->open(base::Background()));
}

}  // namespace
}  // namespace garnock
