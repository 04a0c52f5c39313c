/*
 * Checks that sealed task data opens only for the task and key it was made for, and that a task
 * key survives its JSON form unchanged. Keys and bundles go through a table of closures that each
 * yield an error text, the empty string meaning success. The rekey test runs a host against the
 * rig's dispatcher and opens the resulting envelopes with the private keys of the listed hosts.
 * The last test mixes good and bad wake events to see which remain.
 */
#include "agent/hive/bundle.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/hive/hive_rig_test.h"
#include "base/encoding.h"
#include "base/json_write.h"

namespace agent {
namespace {

using hive_testing::errorOf;
using hive_testing::Rig;

const std::string kTaskA = "0123456789abcdef01234567";
const std::string kTaskB = "76543210fedcba9876543210";
const std::string kMaster(32, '\x07');

TaskBundle bundleFor(const std::string& id, std::vector<TaskFile> files = {}) {
  TaskBundle b;
  b.manifest.name = HiveAgentName(id);
  b.manifest.task = "count the lines";
  b.Files = std::move(files);
  return b;
}

TEST(TaskBundle, KeysAndBundlesOpenOnlyAsTheirTask) {
  auto keysA = *NewKeyring(kMaster, HiveAgentName(kTaskA));
  auto keysB = *NewKeyring(kMaster, HiveAgentName(kTaskB));
  const std::string hex = base::HexEncode(kMaster);
  // This one is made by sealBundle itself and serves twice: for the opening cases and for the
  // comparison of bytes at the end.
  auto sealedA = *sealBundle(kMaster, kTaskA, bundleFor(kTaskA, {{"in/a.txt", "one"}}));
  // A bundle whose manifest another task's name would be sealed under that task's keys.
  auto foreign = keysA->seal("bundle", base::json::Canonical(bundleFor(kTaskB).ToJSON()));

  struct Case {
    const char* name;
    std::function<std::string()> run;
    std::string want;  // the error; empty: success
  };
  // The lambdas capture by reference and run only in the loop below, so the keyrings and sealed
  // strings above must outlive the table.
  const std::vector<Case> cases = {
      {"64 digits", [&] { return errorOf(TaskKey{.Master = hex}.master()); }, ""},
      {"62 digits", [&] { return errorOf(TaskKey{.Master = hex.substr(2)}.master()); },
       "the envelope has no valid master key"},
      {"66 digits", [&] { return errorOf(TaskKey{.Master = hex + "07"}.master()); },
       "the envelope has no valid master key"},
      {"a non-hex digit", [&] { return errorOf(TaskKey{.Master = "g" + hex.substr(1)}.master()); },
       "the envelope has no valid master key"},
      {"sealed for another name", [&] { return errorOf(sealBundle(kMaster, kTaskA, bundleFor(kTaskB))); },
       "the manifest must be named hive-" + kTaskA},
      {"opened as its own task", [&] { return errorOf(openBundle(*keysA, kTaskA, sealedA)); }, ""},
      {"opened as another task", [&] { return errorOf(openBundle(*keysB, kTaskB, sealedA)); },
       "opening bundle: wrong key or tampered data"},
      {"naming another task inside", [&] { return errorOf(openBundle(*keysA, kTaskA, foreign)); },
       "the bundle is for another task"},
      {"a .. element",
       [&] {
         // The first file is acceptable, so the error has to come from the second: it is not
         // enough to check the first name.
         auto s = keysA->seal("bundle", base::json::Canonical(bundleFor(kTaskA, {{"ok", "1"}, {"../x", "2"}}).ToJSON()));
         return errorOf(openBundle(*keysA, kTaskA, s));
       },
       "input file \"../x\" is not a plain relative path"},
      {"an absolute path",
       [&] {
         auto s = keysA->seal("bundle", base::json::Canonical(bundleFor(kTaskA, {{"/x", "2"}}).ToJSON()));
         return errorOf(openBundle(*keysA, kTaskA, s));
       },
       "input file \"/x\" is not a plain relative path"},
      {"too short", [&] { return errorOf(openBundle(*keysA, kTaskA, "short")); }, "sealed data is too short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.want);
  }

  auto back = *openBundle(*keysA, kTaskA, sealedA);
  ASSERT_EQ(back.Files.size(), 1u);
  EXPECT_EQ(back.Files[0].Data, "one");
  EXPECT_EQ(back.manifest.task, "count the lines");
  // Sealing is deterministic: equal master key, task and content must give equal bytes. A random
  // nonce would break this line.
  EXPECT_EQ(*sealBundle(kMaster, kTaskA, bundleFor(kTaskA, {{"in/a.txt", "one"}})), sealedA);
}

TEST(TaskBundle, TaskKeyRoundTripsWithItsGrants) {
  // ModelKey is left out to show that it is written as an empty string, and the 5 nanoseconds show
  // that the time keeps its full precision, ending in 20.000000005Z.
  TaskKey k{.Master = base::HexEncode(kMaster),
            .ModelURL = "https://gw.example/v1",
            .Grants = {Grant{"doc.pdf", "https://lib.example", "a2V5", {{"ab", "hivec_x"}}}},
            .ModelKeyUntil = base::Time::Unix(1'700'000'000) + base::Duration::Nanoseconds(5)};
  const std::string text = base::json::Canonical(k.ToJSON());
  // The literal fixes the member names and their order as well as the values. Renaming a field in
  // both ToJSON and ReadJSON would pass the round trip below but fail here.
  EXPECT_EQ(text, R"({"master":")" + k.Master +
                      R"(","model_key":"","model_url":"https://gw.example/v1","grants":[{"name":"doc.pdf","base":"https://lib.example","key":"a2V5","chunks":[{"id":"ab","cap":"hivec_x"}]}],"model_key_until":"2023-11-14T22:13:20.000000005Z"})");
  TaskKey back;
  ASSERT_TRUE(base::json::Decode(text, back));
  EXPECT_EQ(base::json::Canonical(back.ToJSON()), text);
}

// Host i is listed as "h" and its number with its public key; hosts 3, 13, 23 and so on are marked
// attested. One more entry at the end has a public key that cannot be read.
std::string hostsJSON(const std::vector<SealKey>& keys) {
  nlohmann::json a = nlohmann::json::array();
  for (size_t i = 0; i < keys.size(); i++) {
    nlohmann::json h{{"id", "h" + std::to_string(i)}, {"public", keys[i].PublicB64()}};
    if (i % 10 == 3) h["class"] = "attested";
    a.push_back(h);
  }
  a.push_back({{"id", "bad-key"}, {"public", "not a key"}});
  return a.dump();
}

TEST(Rekey, SealsTheKeyToTheFirst64HostsNotAttested) {
  Rig rig;
  HiveHost h;
  rig.fill(h);
  std::vector<SealKey> keys;
  // A hundred hosts less ten attested ones leave ninety candidates, more than the 64 envelopes
  // expected, so the limit is really reached.
  for (int i = 0; i < 100; i++) keys.push_back(*NewSealKey());
  rig.store.dispatcher().SetPeers(hostsJSON(keys));
  TaskKey key{.Master = base::HexEncode(kMaster)};

  // The run that asks has ended: the envelopes are still made.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  auto got = h.rekey(ctx, kTaskA, 1234, key);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 64u);
  int want = 0;
  for (int i = 0; i < 100 && want < 64; i++) {
    if (i % 10 == 3) {
      EXPECT_FALSE(got->count("h" + std::to_string(i)));
      continue;
    }
    want++;
    const std::string id = "h" + std::to_string(i);
    ASSERT_TRUE(got->count(id)) << id;
    // Opening with host i's own key and the label "key" shows that the envelope was sealed to that
    // host and bound to this task.
    auto plain = keys[i].Open(got->at(id), SealAAD(kTaskA, "key"));
    ASSERT_TRUE(plain) << id;
    EXPECT_EQ(*plain, base::json::Canonical(key.ToJSON()));
  }
  // Hosts 0 to 70 are 71, of which seven (3, 13, up to 63) are attested, so h70 takes the 64th
  // envelope and h71 is the first one left out.
  EXPECT_FALSE(got->count("h71"));  // past the 64th envelope

  // The key had no model key in the first call, whose query carries free=1; with one set, the
  // second query must not.
  key.ModelKey = "mk";
  (void)h.rekey(ctx, kTaskA, 1234, key);
  auto asked = rig.requests("/hive/v1/host/tasks/");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].path, "/hive/v1/host/tasks/" + kTaskA + "/peers");
  EXPECT_EQ(asked[0].query, "bytes=1234&free=1");
  EXPECT_EQ(asked[1].query, "bytes=1234");

  // A 500 from the dispatcher must yield no envelopes and leave the failure, with the answer's
  // status and body, in the log.
  rig.store.AddScript({.path = "/hive/v1/host/tasks/", .status = 500, .body = "down"});
  EXPECT_FALSE(h.rekey(base::Background(), kTaskA, 10, key));
  EXPECT_TRUE(rig.log.has("could not rekey a sleeping task"));
  EXPECT_TRUE(rig.log.has("500 Internal Server Error down"));
  rig.store.dispatcher().SetPeers("[]");
  EXPECT_FALSE(h.rekey(base::Background(), kTaskA, 10, key));
}

TEST(OpenEvents, OpensBoxesAndHooksAndDropsTheRest) {
  auto keys = *NewKeyring(kMaster, HiveAgentName(kTaskA));
  auto host = *NewSealKey();
  const base::Time at = base::Time::Unix(1'700'000'000);
  const std::string nonce70(70, 'n');
  auto box = [&](const std::string& text, const std::string& nonce) {
    return keys->seal("event", nlohmann::json{{"text", text}, {"nonce", nonce}}.dump());
  };
  // The byte 0xff is not valid UTF-8. It must come out as the replacement character, the bytes EF
  // BF BD, with the rest of the payload unchanged.
  auto hook = *Seal(host.Public(), "{\"ok\":\"\xff\"}", SealAAD(kTaskA, "webhook"));
  std::string tampered = box("changed", "n2");
  // One flipped bit in the last byte is enough to make the box fail its authentication.
  tampered.back() ^= 1;
  // Events 1 to 3 open. Event 4 was altered, event 5 opens but is not JSON, and event 6 is sealed
  // to this host but bound to another task, so these three are dropped.
  const std::vector<HostEvent> events = {
      {1, box("please also check the logs", "n1"), "", at},
      {2, box("long nonce", nonce70), "", at},
      {3, "", hook, at + base::kSecond},
      {4, tampered, "", at},
      {5, keys->seal("event", "not json"), "", at},
      {6, "", *Seal(host.Public(), "elsewhere", SealAAD(kTaskB, "webhook")), at},
  };
  auto got = openEvents(*keys, &host, kTaskA, events);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Seq, 1);
  EXPECT_EQ(got[0].Text, "please also check the logs");
  EXPECT_EQ(got[0].Nonce, "n1");
  EXPECT_EQ(got[0].From, "");
  EXPECT_EQ(got[1].Nonce, std::string(64, 'n') + "…");
  EXPECT_EQ(got[2].Seq, 3);
  EXPECT_EQ(got[2].Text, "{\"ok\":\"\xEF\xBF\xBD\"}");
  EXPECT_EQ(got[2].From, "webhook");
  EXPECT_EQ(got[2].Nonce, "");
  EXPECT_EQ(got[2].At, at + base::kSecond);

  // Without the host's key a hook cannot be opened.
  auto noHost = openEvents(*keys, nullptr, kTaskA, events);
  // Both boxes remain, as they need just the task's keyring; event 3 is the one lost.
  ASSERT_EQ(noHost.size(), 2u);
  EXPECT_EQ(noHost[1].Seq, 2);
}

}  // namespace
}  // namespace agent
