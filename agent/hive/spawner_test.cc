/*
 * Checks how a parent task hands work to a helper on another host and takes its result back. Some
 * tests run the parent through runTask with a scripted model, others call hostSpawner or
 * delegatedGrants directly. The rig holds the peer's private key, so a test can open what was
 * submitted just as the helper's host would. The full round trip needs two runs of the parent: one
 * that spawns and posts a wait, and one that is woken once the test has stored the helper's
 * result.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/hive/task_rig_test.h"
#include "base/crypto/aes_gcm.h"
#include "base/crypto/hash.h"

namespace agent {
namespace spawner_tests {

using hive_testing::ask;
using hive_testing::errorOf;
using hive_testing::json;
using hive_testing::kTaskID;
using hive_testing::say;
using hive_testing::TaskRig;
using hive_testing::toolCall;

const base::Context kCtx = base::Background();
// Its 32 bytes make it an AES-256 key, shared by the chunks of both grants.
const std::string kGrantKey(32, '\x2a');

// A parent task that may spawn, with two library grants and a dispatcher that lists one
// usable peer and one whose key does not parse.
struct SpawnRig : TaskRig {
  SpawnRig() {
    bundle.manifest.tools = {"spawn"};
    h.GrantClient = hive.client;
    // g1 has two chunks so that a spawn call can pass on just one of them, while g2 is there to be
    // held back.
    key.Grants = {grant("g1", {"one ", "two"}), grant("g2", {"three"})};
    hive.store.dispatcher().SetPeers(
        json::array({{{"id", "h1"}, {"public", peer.PublicB64()}}, {{"id", "h2"}, {"public", "not a key"}}}).dump());
  }
  Grant grant(const std::string& name, const std::vector<std::string>& pieces) {
    Grant g{name, hive.base + "/library", base::Base64Encode(kGrantKey), {}};
    for (const auto& p : pieces) {
      auto aead = *base::crypto::AESGCM::New(kGrantKey);
      const std::string nonce = base::crypto::RandomBytes(12);
      std::string sealed = nonce;
      EXPECT_TRUE(aead.Seal(nonce, "", p, sealed));
      const std::string id = base::HexEncode(base::crypto::SHA256(sealed));
      json cap{{"i", "cap-" + id.substr(0, 8)}, {"s", base::Base64Encode("sig")}};
      GrantChunk c{id, "hivec_" + base::Base64URLEncode(cap.dump())};
      // The store gets the same capability string as the grant, so the two must be made together.
      hive.store.dispatcher().PutChunk(id, sealed, c.Cap);
      g.Chunks.push_back(c);
    }
    return g;
  }
  // What the peer opens of the one submission.
  struct Submitted {
    json body;
    TaskKey key;
    TaskBundle bundle;
  };
  // Follows the chain a helper's host needs: its private key opens the envelope, the envelope
  // gives the master key, and the keyring made from that opens the bundle. It expects exactly one
  // spawn to have been sent, and returns an empty value if there was none.
  Submitted submitted() {
    auto spawns = sent("spawn");
    EXPECT_EQ(spawns.size(), 1u);
    Submitted s;
    if (spawns.empty()) return s;
    s.body = body(spawns[0]);
    const std::string id = s.body["id"];
    auto env = base::Base64Decode(s.body["keys"].value("h1", ""));
    auto plain = peer.Open(env.value_or(""), SealAAD(id, "key"));
    EXPECT_TRUE(plain) << "the key is not sealed to the peer for the helper";
    EXPECT_TRUE(base::json::Decode(plain.value_or("{}"), s.key));
    // The keyring is made under the name derived from the helper's ID, the same name Start writes
    // into the manifest.
    auto keys = NewKeyring(*base::HexDecode(s.key.Master), HiveAgentName(id));
    EXPECT_TRUE(keys);
    auto b = openBundle(**keys, id, *base::Base64Decode(s.body["bundle"].get<std::string>()));
    EXPECT_TRUE(b) << (b ? "" : b.error().message());
    if (b) s.bundle = *b;
    return s;
  }
  SealKey peer = *NewSealKey();
};

// Chunk indexes count from zero, so {1} picks the second piece of g1.
json spawnCall() {
  return ask({toolCall(
      "c1", "spawn",
      {{"name", "w1"}, {"task", "count the words"}, {"grants", json::array({{{"name", "g1"}, {"chunks", {1}}}})}})});
}

TEST(HiveHelpers, AParentStartsItsHelperElsewhereWaitsAndReadsItsResult) {
  SpawnRig t;
  t.script(spawnCall());
  EXPECT_EQ(errorOf(t.h.runTask(kCtx, t.task())), "");

  auto peers = t.sent("peers");
  ASSERT_EQ(peers.size(), 1u);
  const auto s = t.submitted();
  // The size is that of the decoded bundle, not of its base64 text. Comparing the whole query also
  // shows that a task with a model key does not send "&free=1".
  EXPECT_EQ(peers[0].query, "bytes=" + std::to_string(base::Base64Decode(s.body["bundle"].get<std::string>())->size()));
  const std::string helperID = s.body["id"];
  EXPECT_EQ(s.body["keys"].size(), 1u) << "a host whose key does not parse gets none";
  EXPECT_EQ(s.bundle.manifest.name, HiveAgentName(helperID));
  EXPECT_EQ(s.bundle.manifest.task, "count the words");
  EXPECT_EQ(s.key.ModelKey, "model-key-1");
  EXPECT_EQ(s.key.ModelURL, t.gatewayURL);
  // Start does not fill in this field, so the helper's key carries no end time for the model key.
  EXPECT_TRUE(s.key.ModelKeyUntil.IsZero());
  ASSERT_EQ(s.key.Grants.size(), 1u) << "only the delegated grant is passed on";
  EXPECT_EQ(s.key.Grants[0].Name, "g1");
  ASSERT_EQ(s.key.Grants[0].Chunks.size(), 1u);
  // The parent's chunk 1 becomes the helper's only chunk, now at index 0.
  EXPECT_EQ(s.key.Grants[0].Chunks[0].ID, t.key.Grants[0].Chunks[1].ID);

  auto kinds = t.kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "grant"), 2) << "each granted file's use is journalled";

  auto waits = t.sent("wait");
  ASSERT_EQ(waits.size(), 1u);
  const json w = t.body(waits[0]);
  EXPECT_EQ(w["call"], "c1@1");
  EXPECT_EQ(w["children"], json::array({helperID}));
  const TaskProgress p = t.status(w);
  EXPECT_EQ(p.State, "sleeping");
  // The wait is 86400 seconds, which is one day; the parent reports itself as sleeping just as it
  // does for the sleep tool.
  EXPECT_EQ(p.WakeIn, 86400);
  EXPECT_TRUE(t.sent("result").empty());

  // The helper's host sealed its result to the reply key of the submission.
  TaskResult child{.State = "done", .Text = "42 words", .Files = {{"output/count.txt", "42"}}, .Steps = 3, .Tokens = 7};
  // The test now acts as the helper's host, which needs only the public reply key from the
  // submission.
  auto reply = ParseSealPublic(s.body["reply"].get<std::string>());
  ASSERT_TRUE(reply);
  auto sealed = Seal(*reply, base::json::Canonical(child.toJSON()), SealAAD(helperID, "result"));
  ASSERT_TRUE(sealed);
  // This has to be stored before the second run, which asks for the helper's state as soon as it
  // needs the result.
  t.hive.store.dispatcher().SetChild(helperID, json{{"state", "done"}, {"result", base::Base64Encode(*sealed)}}.dump());
  t.script(say("all counted"));
  HostTask woken = t.task();
  woken.Woken = "c1@1";
  EXPECT_EQ(errorOf(t.h.runTask(kCtx, woken)), "");
  auto chats = t.chats();
  // One request per run: the first asked for the spawn, the second tells the model how the helper
  // ended.
  ASSERT_EQ(chats.size(), 2u);
  const std::string asked = chats.back()["body"];
  EXPECT_NE(asked.find("helper w1 ended: done"), std::string::npos) << asked;
  auto results = t.sent("result");
  ASSERT_EQ(results.size(), 1u);
  const TaskResult r = t.result(t.body(results[0]));
  EXPECT_EQ(r.State, "done");
  EXPECT_EQ(r.Text, "all counted");
  bool found = false;
  // The helper's output/count.txt arrives as helpers/w1/count.txt: the output folder gives way to
  // one named after the helper, which keeps it apart from the parent's own files.
  for (const auto& f : r.Files) found |= f == TaskFile{"helpers/w1/count.txt", "42"};
  EXPECT_TRUE(found) << "the helper's file is not in the parent's workspace";
}

// Calls Result directly, with no parent run, for each kind of answer the dispatcher can give.
TEST(HiveHelpers, WhatTheDispatcherSaysOfAHelper) {
  SpawnRig t;
  hostSpawner sp(t.h, kTaskID, t.key);
  auto replyKey = *NewSealKey();
  const ChildTask child{
      .Name = "w1", .ID = "aaaaaaaaaaaaaaaaaaaaaaaa", .Master = std::string(64, 'b'), .Reply = replyKey.Bytes()};
  // The reply key is the same for any ID and only the associated data changes, so the "sealed for
  // another" case fails on the ID alone.
  auto sealedFor = [&](const std::string& id) {
    TaskResult r{.State = "done", .Text = "x"};
    return base::Base64Encode(*Seal(replyKey.Public(), base::json::Canonical(r.toJSON()), SealAAD(id, "result")));
  };
  struct Case {
    std::string name;
    std::optional<json> answer;  // none: the dispatcher has no such helper
    std::string state, error;    // of the result; state "" for none
    std::string fails{};         // the start of the error returned
  };
  // The cases share one dispatcher, and an answer stays stored under the child's ID. The dropped
  // case therefore has to come first, before any answer exists.
  const std::vector<Case> cases = {
      {"dropped", std::nullopt, "cancelled", "the dispatcher no longer has this helper"},
      {"still running", json{{"state", "running"}}, "", ""},
      {"expired", json{{"state", "failed"}, {"expired", true}}, "failed", "it ran out of time"},
      {"stopped", json{{"state", "cancelled"}}, "cancelled", "it was stopped before it finished"},
      {"its own result", json{{"state", "done"}, {"result", sealedFor(child.ID)}}, "done", ""},
      {"sealed for another", json{{"state", "done"}, {"result", sealedFor("bbbbbbbbbbbbbbbbbbbbbbbb")}}, "", "",
       "opening its result: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer) t.hive.store.dispatcher().SetChild(child.ID, c.answer->dump());
    auto got = sp.Result(kCtx, child);
    if (!c.fails.empty()) {
      EXPECT_TRUE(errorOf(got).starts_with(c.fails)) << errorOf(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    // An empty state in the table means that Result must return an empty optional, as for a helper
    // that is still running.
    ASSERT_EQ(got->has_value(), !c.state.empty());
    if (!*got) continue;
    EXPECT_EQ((*got)->State, c.state);
    EXPECT_EQ((*got)->Error, c.error);
  }
}

TEST(HiveHelpers, StartingAHelperNeedsAKeyAndAHostToSealItFor) {
  SpawnRig t;
  TaskKey free = t.key;
  free.ModelKey.clear();
  hostSpawner sp(t.h, kTaskID, free);
  // "zz" is not hex, so the first Start has to stop at the key check. The single peers request
  // counted below belongs to the second Start.
  ChildTask child{.Name = "w1", .ID = "cccccccccccccccccccccccc", .Master = "zz", .Reply = NewSealKey()->Bytes()};
  const Manifest m{.task = "help"};
  EXPECT_EQ(errorOf(sp.Start(kCtx, child, m, {})), "bad helper key");
  child.Master = std::string(64, 'd');
  EXPECT_EQ(errorOf(sp.Start(kCtx, child, m, {})), "");
  auto peers = t.sent("peers");
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_TRUE(peers[0].query.ends_with("&free=1")) << peers[0].query;
  // Starting it again after a parent's restart submits the same bundle.
  EXPECT_EQ(errorOf(sp.Start(kCtx, child, m, {})), "");
  auto spawns = t.sent("spawn");
  ASSERT_EQ(spawns.size(), 2u);
  // Sealing the same content under the same master key and ID must give the same bytes, or a
  // repeated start would look like a different helper.
  EXPECT_EQ(t.body(spawns[0])["bundle"], t.body(spawns[1])["bundle"]);

  // A list with only an unusable host ends like an empty one: no envelope can be made, so nothing
  // is posted.
  t.hive.store.dispatcher().SetPeers(json::array({{{"id", "h2"}, {"public", "not a key"}}}).dump());
  EXPECT_EQ(errorOf(sp.Start(kCtx, child, m, {})), "no machine may take a helper of this task now");
}

TEST(HiveHelpers, AParentEndsFailedWhenNoHelperCanStartOrTheDispatcherCannotWait) {
  {
    SCOPED_TRACE("no peers");
    SpawnRig t;
    // The error from Start reaches the parent's result with the helper's name put in front of it.
    t.hive.store.dispatcher().SetPeers("[]");
    t.script(spawnCall());
    EXPECT_EQ(errorOf(t.h.runTask(kCtx, t.task())), "");
    auto results = t.sent("result");
    ASSERT_EQ(results.size(), 1u);
    const TaskResult r = t.result(t.body(results[0]));
    EXPECT_EQ(r.State, "failed");
    EXPECT_EQ(r.Error, "starting helper w1: no machine may take a helper of this task now");
  }
  {
    SCOPED_TRACE("no waits");
    SpawnRig t;
    // Here the spawn itself succeeds and only the wait is refused. The parent then ends as failed,
    // with its one step and 10 tokens still counted.
    t.hive.store.AddScript(
        {.path = std::string("/hive/v1/host/tasks/") + kTaskID + "/wait", .status = 404, .body = "404 page not found"});
    t.script(spawnCall());
    EXPECT_EQ(errorOf(t.h.runTask(kCtx, t.task())), "");
    auto results = t.sent("result");
    ASSERT_EQ(results.size(), 1u);
    const TaskResult r = t.result(t.body(results[0]));
    EXPECT_EQ(r.State, "failed");
    EXPECT_EQ(r.Error, "the agent started helpers, and this dispatcher cannot wait for them");
    EXPECT_EQ(r.Steps, 1);
    EXPECT_EQ(r.Tokens, 10);
  }
}

TEST(DelegatedGrants, AHelperHoldsOnlyWhatItsSpawnCallPassedOn) {
  const std::vector<Grant> parent = {
      Grant{.Name = "a", .Chunks = {{"0", "c0"}, {"1", "c1"}, {"2", "c2"}}},
      Grant{.Name = "b", .Chunks = {{"x", "cx"}}},
  };
  // Flattens grants to "name:chunk" strings, so that one comparison covers which chunks passed and
  // in what order.
  auto chunkIDs = [](const std::vector<Grant>& gs) {
    std::vector<std::string> out;
    for (const auto& g : gs) {
      for (const auto& c : g.Chunks) out.push_back(g.Name + ":" + c.ID);
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(chunkIDs(delegatedGrants(parent, {})), V{});
  EXPECT_EQ(chunkIDs(delegatedGrants(parent, {{.name = "b"}})), (V{"b:x"}));
  // The repeat is dropped and the order becomes that of the file, not of the request.
  EXPECT_EQ(chunkIDs(delegatedGrants(parent, {{.name = "a", .chunks = {2, 0, 2}}})), (V{"a:0", "a:2"}));
  // Indexes 7 and -1 are out of range and the parent has no grant c, so neither delegation passes
  // anything.
  EXPECT_EQ(chunkIDs(delegatedGrants(parent, {{.name = "a", .chunks = {7, -1}}, {.name = "c"}})), V{});
  // Grant a is named twice, once for chunk 1 and once whole, and the whole one wins. The ttl_sec
  // on b changes nothing in what is passed on.
  EXPECT_EQ(
      chunkIDs(delegatedGrants(parent, {{.name = "a", .chunks = {1}}, {.name = "a"}, {.name = "b", .ttl_sec = 5}})),
      (V{"a:0", "a:1", "a:2", "b:x"}));
}

}  // namespace spawner_tests
}  // namespace agent
