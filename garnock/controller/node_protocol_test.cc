/*
 * Drives the controller's node routes end to end: registration, assignment poll, instance report
 * and failure report. Three tests run a TLS rig, where each component sends over its own
 * connection and signs with its own key, while the polling test calls the handler in-process and
 * needs no connection. Requests are checked both by their answers and by reading the controller's
 * maps, which the tests over the rig do under its mutex once it is serving. An envelope carries
 * the time it was signed, so that time has to come from the clock the controller in that test
 * uses.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "garnock/controller/api_answers.h"
#include "garnock/test_support/controller_testing.h"
#include "pki/envelope.h"
#include "testing/gateway_upstream/gateway.h"

namespace garnock {
namespace {

using testing::component;

// What came back for one request. A request that got no response at all has status -1 and the
// error text as its body, so a failed status check can print the cause.
struct answer {
  int status = 0;
  std::string body;
};

answer send(const component& as, const std::string& method, const std::string& url, std::string body = "") {
  base::http::ClientRequest req;
  req.method = method;
  req.url = url;
  req.body = std::move(body);
  auto resp = as.client->Do(base::Background(), std::move(req));
  if (!resp) return {-1, resp.error().message()};
  // A body that cannot be read turns into an empty one while the status is kept, so a test that
  // needs the text must compare it as well.
  auto b = resp->ReadAll(1 << 20);
  return {resp->status(), b ? *b : ""};
}

// Signs `body` with the component's key as of `at`, which lets a caller make a stale envelope by
// passing an earlier time. A failed seal aborts because gtest's fatal assertions work only in
// functions returning void.
std::string sealed(const component& as, const nlohmann::ordered_json& body, base::Time at) {
  pki::Envelope env;
  if (!pki::seal(as.key, body, at, env)) abort();
  return base::json::Canonical(env.ToJSON());
}

// A node with no machine ID, so it is a machine of its own. Its room counts TotalMB: 24576 less a
// reserve of 24576 / 20 = 1228 leaves 23348 MiB, enough for the 6 GiB (6144 MiB) model below.
Descriptor gpuNode() {
  Descriptor d;
  d.Node = "n1";
  d.OS = "linux";
  d.Backends = {{.Engine = "cuda",
                 .Status = "ok",
                 .Devices = {{.ID = "CUDA0", .TotalMB = 24576, .FreeMB = 24000}},
                 .Bench = BenchResult{.GenerateTokS = 42}}};
  return d;
}

TEST(NodeProtocol, RegisterPollReportRouteAndFail) {
  CatalogModel m;
  m.Name = "llama-8b";
  m.File = "llama-8b.gguf";
  m.VRAMGiB = 6;
  m.Replicas = 1;
  m.Serves = {"llama"};
  m.SHA256 = std::string(64, 'a');
  m.Size = 4096;
  testing::tlsRig rig(false, {m});
  base::FakeClock clock(base::Time::Unix(1'781'000'000));
  // The clock and the ledger URL are set before serving starts, since the handlers read both.
  rig.c->Now = [&clock] { return clock.Now(); };
  rig.c->LedgerURL = "https://ledger.example";
  rig.serve();
  const component node = rig.member("node");
  const component gateway = rig.member("gateway");
  const std::string base = rig.url + "/v1/nodes/" + node.id;

  // Registration: the signer must be the connection's identity, and the envelope fresh.
  answer a = send(node, "POST", rig.url + "/v1/nodes", sealed(rig.member("node"), gpuNode().ToJSON(), clock.Now()));
  // The envelope itself opens, as it is fresh and properly signed; the second member's key just is
  // not the one behind the connection.
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "descriptor signed by a different key than the connection\n");
  // 121 seconds is one past the window. Registration passes the envelope error on as its answer,
  // unlike the report routes.
  a = send(node, "POST", rig.url + "/v1/nodes", sealed(node, gpuNode().ToJSON(), clock.Now() - base::kSecond * 121));
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, "envelope signed 2m1s ago, outside the 2m0s window\n");
  {
    // Refused before the body is in; the caller, still sending, gets the answer.
    auto huge = sealed(node, gpuNode().ToJSON(), clock.Now());
    // The padding goes in just before the closing brace, so the body stays valid JSON and its size
    // is the only ground for refusal.
    huge.insert(huge.size() - 1, ",\"pad\":\"" + std::string(4 * kEnvelopeLimit, 'x') + "\"");
    a = send(node, "POST", rig.url + "/v1/nodes", huge);
    EXPECT_EQ(a.status, 413) << a.body;
    EXPECT_EQ(a.body, "request body too large\n");
  }
  {
    std::lock_guard lock(rig.c->mu);
    EXPECT_TRUE(rig.c->nodes.empty()) << "nothing is stored for a refused registration";
  }
  // Registration re-plans before it answers, so the assignment is already there for the poll that
  // follows.
  a = send(node, "POST", rig.url + "/v1/nodes", sealed(node, gpuNode().ToJSON(), clock.Now()));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"node_id":")" + node.id + "\"}\n");

  // The poll returns the catalog model, filled with clearance, manifest and ledger.
  a = send(node, "GET", base + "/assignment");
  ASSERT_EQ(a.status, 200) << a.body;
  Assignment got;
  ASSERT_TRUE(base::json::Decode(a.body, got));
  EXPECT_EQ(got.Model, "llama-8b");
  EXPECT_EQ(got.Engine, "cuda");
  EXPECT_TRUE(got.GPU);
  EXPECT_EQ(got.MaxClass, "public");
  EXPECT_EQ(got.Ledger, "https://ledger.example");
  ASSERT_TRUE(got.Manifest);
  EXPECT_TRUE(pki::VerifyCASigned(rig.ca->PEM, got.Manifest->Body, got.Manifest->Signature));
  EXPECT_EQ(got.Manifest->Body, R"({"model":"llama-8b","sha256":")" + m.SHA256 + R"(","size":4096})");

  // An instance report puts one row into the gateways' routing table.
  Instance inst{.Model = "llama-8b", .Endpoint = "https://n1.example:18101", .Engine = "cuda", .GPU = true};
  // The right key signed this, but the report routes give one answer for a stale envelope and for
  // a wrong signer.
  a = send(node, "POST", base + "/instances", sealed(node, inst.ToJSON(), clock.Now() - base::kSecond * 121));
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, "signature does not match node\n");
  Instance other = inst;
  other.Model = "other";
  // The signature holds but the model is not the assigned one, so no instance is stored; the node
  // still counts as heard from.
  EXPECT_EQ(send(node, "POST", base + "/instances", sealed(node, other.ToJSON(), clock.Now())).status, 409);
  a = send(node, "POST", base + "/instances", sealed(node, inst.ToJSON(), clock.Now()));
  EXPECT_EQ(a.status, 204) << a.body;

  standin::gateway_upstream::Gateway gw(rig.url, gateway.client, gateway.client, gateway.id);
  auto rows = gw.Clusters(base::Background());
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].name, "n1/cuda");
  EXPECT_EQ((*rows)[0].url, "https://n1.example:18101");
  EXPECT_EQ((*rows)[0].nodeID, node.id);
  // The speed is the GenerateTokS of the node's registered benchmark, not part of the instance
  // report.
  EXPECT_EQ((*rows)[0].speed, 42);
  EXPECT_EQ((*rows)[0].serves, (std::map<std::string, std::string>{{"llama", "llama-8b"}}));
  EXPECT_EQ(standin::gateway_upstream::Route(*rows, "llama", "public")->nodeID, node.id);
  EXPECT_EQ(send(node, "GET", rig.url + "/v1/clusters").body, "role node may not call this\n");

  // A failure report releases the model: the next poll has nothing, and the pair cools
  // down for ten minutes.
  a = send(node, "POST", base + "/failures", sealed(node, FailureReport{"llama-8b", "oom"}.ToJSON(), clock.Now()));
  EXPECT_EQ(a.status, 204) << a.body;
  EXPECT_EQ(send(node, "GET", base + "/assignment").status, 204);
  {
    std::lock_guard lock(rig.c->mu);
    EXPECT_EQ(rig.c->cooldown.at(node.id + "|llama-8b"), clock.Now() + base::kMinute * 10);
    // False marks a cooldown that registering again must not lift; registration clears only the
    // entries set to true.
    EXPECT_FALSE(rig.c->lostOnly.at(node.id + "|llama-8b"));
  }
  // The first report already took the assignment away, so this one matches nothing and is refused
  // before it could release anything.
  a = send(node, "POST", base + "/failures", sealed(node, FailureReport{"llama-8b", "again"}.ToJSON(), clock.Now()));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, "no such assignment\n");
  rows = gw.Clusters(base::Background());
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());

  // After the cooldown the model comes back with the next re-plan.
  clock.Advance(base::kMinute * 10);
  // The clock now stands exactly at the cooldown's end, which already counts as over. Registering
  // triggers the re-plan.
  a = send(node, "POST", rig.url + "/v1/nodes", sealed(node, gpuNode().ToJSON(), clock.Now()));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(send(node, "GET", base + "/assignment").status, 200);
}

TEST(NodeProtocol, PollOfUnknownNodeAndReRegistration) {
  CatalogModel m;
  m.Name = "m";
  m.VRAMGiB = 1;
  m.Replicas = 1;
  testing::tlsRig rig(true, {m});
  const component node = rig.member("node");
  EXPECT_EQ(send(node, "GET", rig.url + "/v1/nodes/" + node.id + "/assignment").status, 204);
  {
    std::lock_guard lock(rig.c->mu);
    EXPECT_TRUE(rig.c->seen.empty()) << "an unknown node's poll is not contact";
  }
  // No fake clock is installed here, so envelopes are signed with the system time.
  const base::Time now = base::SystemClock().Now();
  ASSERT_EQ(send(node, "POST", rig.url + "/v1/nodes", sealed(node, gpuNode().ToJSON(), now)).status, 200);
  {
    std::lock_guard lock(rig.c->mu);
    ASSERT_TRUE(rig.c->assigned.count(node.id));
    // Leaves traces of an earlier run: an instance, an old start time and two cooldowns that
    // differ only in their lostOnly flag. Registering again must drop the first, renew the second
    // and tell the last two apart.
    rig.c->instances[node.id] = {};
    rig.c->assignedAt[node.id] = now - base::kHour;
    rig.c->cooldown[node.id + "|lost"] = now + base::kHour;
    rig.c->lostOnly[node.id + "|lost"] = true;
    rig.c->cooldown[node.id + "|failed"] = now + base::kHour;
    rig.c->lostOnly[node.id + "|failed"] = false;
  }
  Descriptor d = gpuNode();
  d.Node = "renamed";
  ASSERT_EQ(send(node, "POST", rig.url + "/v1/nodes", sealed(node, d.ToJSON(), now)).status, 200);
  // Held to the end of the test, so no request may be sent below: its handler would wait for this
  // mutex. Declared after the rig, it is released before the rig is torn down.
  std::lock_guard lock(rig.c->mu);
  EXPECT_EQ(rig.c->nodes.at(node.id).Node, "renamed");
  EXPECT_EQ(rig.c->assigned.at(node.id).Model, "m") << "the assignment stays";
  EXPECT_FALSE(rig.c->instances.count(node.id)) << "the instance is forgotten";
  EXPECT_GT(rig.c->assignedAt.at(node.id), now - base::kMinute);
  EXPECT_FALSE(rig.c->cooldown.count(node.id + "|lost")) << "a lost node starts clean";
  EXPECT_TRUE(rig.c->cooldown.count(node.id + "|failed"));
}

TEST(NodeProtocol, PollsFollowTheWorkersAndTheClearance) {
  base::fs::TempDir dir;
  CatalogModel m;
  m.Name = "big";
  m.Split = 3;
  auto c = NewController({m});
  base::FakeClock clock(base::Time::Unix(1'781'000'000));
  c->Now = [&clock] { return clock.Now(); };
  c->StatePath = dir.Path("state.json");
  c->nodes["h"] = gpuNode();
  c->assigned["h"] = {.Model = "big", .Role = "head", .Workers = {"w1", "w2"}};
  c->assigned["w1"] = {.Model = "big", .Role = "rpc", .Head = "h"};
  c->assigned["w2"] = {.Model = "big", .Role = "rpc", .Head = "h"};
  c->attestRefs["r"] = {.Ref = "r", .Claims = {.Class = "secret"}, .Since = clock.Now(), .Until = clock.Now() + base::kMinute};
  c->attestCur["h"] = "r";
  const auto h = c->Handler();
  // The handler locks the mutex itself, so a caller must not hold it. Each call is a full poll and
  // may store the peer list and write the state file.
  auto poll = [&] {
    auto req = testing::inProcess("GET", "/v1/nodes/h/assignment", nullptr);
    base::http::ResponseRecorder w(req.get());
    h(w, *req);
    Assignment a;
    EXPECT_EQ(w.status(), 200);
    EXPECT_TRUE(base::json::Decode(w.body(), a));
    return a;
  };
  // Replaces the worker's instance. The endpoint depends only on the ID, so a new epoch alone
  // stands for a restart.
  auto worker = [&](const std::string& id, int64_t epoch) {
    c->instances[id] = {{.Model = "big", .Endpoint = "10.0.0.1:" + id, .Role = "rpc", .Epoch = epoch}, clock.Now()};
  };

  worker("w1", 1);
  Assignment a = poll();
  EXPECT_TRUE(a.RPC.empty()) << "not every worker runs yet";
  EXPECT_EQ(a.MaxClass, "secret");
  EXPECT_FALSE(base::fs::Exists(c->StatePath));

  worker("w2", 2);
  a = poll();
  const std::vector<RPCPeer> peers = {{"w1", "10.0.0.1:w1", 1}, {"w2", "10.0.0.1:w2", 2}};
  EXPECT_EQ(a.RPC, peers);
  EXPECT_EQ(c->assigned["h"].RPC, peers) << "the head's list is stored";
  ASSERT_TRUE(base::fs::Exists(c->StatePath));
  // With the file removed, its presence after a later poll shows that this poll saved.
  ASSERT_TRUE(base::fs::Remove(c->StatePath));
  EXPECT_EQ(poll().RPC, peers);
  EXPECT_FALSE(base::fs::Exists(c->StatePath)) << "the same list is not saved again";

  worker("w2", 3);  // restarted
  // Only the epoch differs from the stored list, and that is enough for the peers to compare
  // unequal, be stored and be saved again.
  EXPECT_EQ(poll().RPC[1].Epoch, 3);
  EXPECT_EQ(c->assigned["h"].RPC[1].Epoch, 3);
  EXPECT_TRUE(base::fs::Exists(c->StatePath));

  // The time now equals the attestation's Until, which already counts as lapsed.
  clock.Advance(base::kMinute);
  EXPECT_EQ(poll().MaxClass, "public") << "the attestation lapsed";
}

TEST(NodeProtocol, AFailedWorkerTakesItsPipelineDown) {
  CatalogModel m;
  m.Name = "big";
  m.VRAMGiB = 60;
  m.Replicas = 1;
  m.Split = 3;
  testing::tlsRig rig(true, {m});
  const component head = rig.member("node"), w1 = rig.member("node"), w2 = rig.member("node");
  {
    // The pipeline is put in place by hand and none of its members is registered, so there is no
    // node on which a re-plan could place the model again.
    std::lock_guard lock(rig.c->mu);
    rig.c->assigned[head.id] = {.Model = "big", .Role = "head", .Workers = {w1.id, w2.id}};
    rig.c->assigned[w1.id] = {.Model = "big", .Role = "rpc", .Head = head.id};
    rig.c->assigned[w2.id] = {.Model = "big", .Role = "rpc", .Head = head.id};
  }
  const std::string url = rig.url + "/v1/nodes/" + w1.id + "/failures";
  answer a = send(w1, "POST", url, sealed(w1, FailureReport{"big", "rpc server died"}.ToJSON(), base::SystemClock().Now()));
  EXPECT_EQ(a.status, 204) << a.body;
  std::lock_guard lock(rig.c->mu);
  EXPECT_TRUE(rig.c->assigned.empty()) << "the head and the other worker go with the failed worker";
  // Only the worker that reported the failure cools down; the head and the other worker stay free
  // to take the model.
  EXPECT_EQ(rig.c->cooldown.size(), 1u);
  EXPECT_TRUE(rig.c->cooldown.count(w1.id + "|big"));
}

}  // namespace
}  // namespace garnock
