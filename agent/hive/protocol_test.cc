/*
 * Pins the wire form of the hive host's records in both directions. Requests are built in place,
 * written through ToJSON and compared as whole canonical text, which fixes key order, left-out
 * keys, Base64 and time format at once; answers go through base::json::Decode and are checked
 * field by field. The remaining tests seal and open under SealAAD, and drive a HiveHost against
 * the rig's scripted dispatcher to fix the wording of call errors and the cut of overlong answers.
 */
#include "agent/hive/protocol.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/hive/hive_rig_test.h"

namespace agent {
namespace {

using hive_testing::Rig;

// All nine fraction digits differ, so a time written with less than nanosecond precision would
// show in the expected text.
const base::Time kAt = base::Time::Unix(1'700'000'000) + base::Duration::Nanoseconds(123'456'789);

// Most records here are filled by position, so swapping two string fields in the header would
// still compile and be caught only by the expected text.
TEST(HiveProtocol, RequestRecordsLeaveOutTheirEmptyKeys) {
  HostFacts facts{.GVisor = true, .Rootfs = "deb12@3", .CPUMax = "200000 100000", .MemMax = "1024", .Slots = 2,
                  .Caps = {"opencode"}};
  // The ordered JSON keeps the order in which ToJSON inserts its keys, so moving a key breaks a
  // case even when the values stay right.
  struct Case {
    const char* name;
    nlohmann::ordered_json got;
    std::string want;
  };
  // Bare and full records stand side by side to show which keys vanish: an empty sleep drops
  // "keys" while an empty spawn still writes {}. The quote's length of 3 is given because its
  // first byte is NUL; 00 ff 01 becomes "AP8B". The sleep case lists h2 before h1 and expects h1
  // first, since std::map sorts its keys.
  const std::vector<Case> cases = {
      {"bare facts", HostFacts{}.ToJSON(), R"({"gvisor":false,"gpu":false,"slots":0})"},
      {"enrol", enrollBody{"pub", facts}.ToJSON(),
       R"({"public":"pub","facts":{"gvisor":true,"rootfs":"deb12@3","gpu":false,"cgroup_cpu_max":"200000 100000","cgroup_mem_max":"1024","slots":2,"caps":["opencode"]},"protocol":1})"},
      {"hello", helloBody{"pub", {}}.ToJSON(), R"({"public":"pub","facts":{"gvisor":false,"gpu":false,"slots":0}})"},
      {"attest", attestBody{"n1", {"tdx", std::string("\x00\xff\x01", 3), "pub"}}.ToJSON(),
       R"({"nonce":"n1","evidence":{"kind":"tdx","quote":"AP8B","guest_key":"pub"}})"},
      {"bare poll", pollBody{}.ToJSON(), R"({"facts":{"gvisor":false,"gpu":false,"slots":0},"running":[]})"},
      {"full poll", pollBody{"pub", {}, {"a", "b"}, 1, ReleaseReport{"idle", ""}}.ToJSON(),
       R"({"public":"pub","facts":{"gvisor":false,"gpu":false,"slots":0},"running":["a","b"],"protocol":1,"release":{"state":"idle"}})"},
      {"bare beat", beatBody{"running"}.ToJSON(), R"({"state":"running"})"},
      {"beat", beatBody{"blocked", "st", "skip"}.ToJSON(), R"({"state":"blocked","status":"c3Q=","recommended":"skip"})"},
      {"bare result", resultBody{"done"}.ToJSON(), R"({"state":"done","result":""})"},
      {"result", resultBody{"failed", "s", "rr", ResultClaim{"ab", {"01", "02"}, 3, 40, 5}}.ToJSON(),
       R"({"state":"failed","status":"cw==","result":"cnI=","claim":{"text_sha256":"ab","file_sha256":["01","02"],"steps":3,"tokens":40,"model_seconds":5}})"},
      {"bare claim", ResultClaim{}.ToJSON(), R"({"steps":0,"tokens":0})"},
      {"bare sleep", sleepBody{600, "c1"}.ToJSON(), R"({"seconds":600,"call":"c1"})"},
      {"sleep", sleepBody{600, "c1", "s", {{"h2", "k2"}, {"h1", "k1"}}, 7}.ToJSON(),
       R"({"seconds":600,"call":"c1","status":"cw==","keys":{"h1":"azE=","h2":"azI="},"seen":7})"},
      {"bare wait", waitBody{"c2"}.ToJSON(), R"({"call":"c2","children":[]})"},
      {"defer", deferBody{kAt}.ToJSON(), R"({"until":"2023-11-14T22:13:20.123456789Z"})"},
      {"whole second", deferBody{base::Time::Unix(1'700'000'000)}.ToJSON(), R"({"until":"2023-11-14T22:13:20Z"})"},
      {"bare spawn", TaskSubmit{"c", "b", {}, "r"}.ToJSON(), R"({"id":"c","bundle":"Yg==","keys":{},"reply":"r"})"},
      {"spawn", TaskSubmit{"c", "b", {{"h", "k"}}, "r", "t", "a", 3, {"gpu"}, kAt}.ToJSON(),
       R"({"id":"c","bundle":"Yg==","keys":{"h":"aw=="},"reply":"r","tier":"t","agent":"a","own_wait":3,"needs":["gpu"],"deadline":"2023-11-14T22:13:20.123456789Z"})"},
      {"event", HostEvent{4, "b", "", kAt}.ToJSON(), R"({"seq":4,"box":"Yg==","at":"2023-11-14T22:13:20.123456789Z"})"},
      {"bare task", HostTask{.ID = "t", .Reply = "r"}.ToJSON(), R"({"id":"t","bundle":"","key":"","reply":"r"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::json::Canonical(c.got), c.want);
  }
}

// "later" and "attestation" have no field in the records, so this also proves that unknown keys,
// at any depth tried here, don't fail a decode.
TEST(HiveProtocol, AnswersDecodeWithTheirBytesAndUnknownKeys) {
  pollReply poll;
  ASSERT_TRUE(base::json::Decode(
      R"({"tasks":[{"id":"t1","bundle":"AP8=","key":"a2V5","reply":"r","permit":"p","model_key":"bWs=","woken":"c@3",
          "events":[{"seq":2,"hook":"aG9vaw==","at":"2023-11-14T22:13:20.5Z"}],"paging":true,"later":1}],
          "refusal":"busy","release_report":true})",
      poll));
  ASSERT_EQ(poll.Tasks.size(), 1u);
  const HostTask& t = poll.Tasks[0];
  // The explicit length matters: built from a plain C string, the expected value would end at its
  // leading NUL and be empty.
  EXPECT_EQ(t.Bundle, std::string("\x00\xff", 2));
  EXPECT_EQ(t.Key, "key");
  EXPECT_EQ(t.ModelKey, "mk");
  EXPECT_EQ(t.Woken, "c@3");
  EXPECT_TRUE(t.Paging);
  ASSERT_EQ(t.Events.size(), 1u);
  EXPECT_EQ(t.Events[0].Hook, "hook");
  // A short fraction is read as a decimal part, so ".5" is 500 milliseconds and not 5.
  EXPECT_EQ(t.Events[0].At, base::Time::Unix(1'700'000'000) + base::kMillisecond * 500);
  EXPECT_EQ(poll.Refusal, "busy");
  EXPECT_TRUE(poll.ReleaseReport);

  peersReply peers;
  ASSERT_TRUE(base::json::Decode(
      R"({"hosts":[{"id":"h1","public":"p","class":"attested","free":true,"own":true,
          "attestation":{"claims":{"host":"h1"},"raw":"AA==","sigs":[{"verifier":"v","signature":"AA=="}]}}]})",
      peers));
  ASSERT_EQ(peers.Hosts.size(), 1u);
  EXPECT_EQ(peers.Hosts[0].Class, "attested");
  EXPECT_TRUE(peers.Hosts[0].Free && peers.Hosts[0].Own);

  childrenReply child;
  ASSERT_TRUE(base::json::Decode(R"({"state":"done","expired":true,"result":"cmVz"})", child));
  EXPECT_EQ(child.Result, "res");
  EXPECT_TRUE(child.Expired);

  // One bad byte field deep inside a task fails the whole answer: the task isn't skipped and the
  // field isn't left empty. The space and the "!" are outside the Base64 alphabet.
  pollReply bad;
  EXPECT_FALSE(base::json::Decode(R"({"tasks":[{"bundle":"not base64!"}]})", bad));
}

TEST(HiveProtocol, SealAADBindsIDAndPurpose) {
  // 4 + 1 + 3 + 1 + 3 = 12 bytes; the length is passed because the literal holds NULs.
  EXPECT_EQ(SealAAD("abc", "key"), std::string("hive\0abc\0key", 12));
  auto key = *NewSealKey();
  auto env = *Seal(key.Public(), "secret", SealAAD("t1", "key"));
  // Only the pair used for sealing opens the envelope. Changing the ID or the purpose alone is
  // enough to fail, which keeps an envelope from being moved to another task or used as another
  // kind of key.
  EXPECT_TRUE(key.Open(env, SealAAD("t1", "key")));
  EXPECT_FALSE(key.Open(env, SealAAD("t2", "key")));
  EXPECT_FALSE(key.Open(env, SealAAD("t1", "model-key")));
}

TEST(HiveProtocol, CallErrorsNameMethodPathStatusAndBody) {
  Rig rig;
  HiveHost h;
  rig.fill(h);
  h.Dispatcher = rig.base + "/";
  const auto ctx = base::Background();

  // The spaces and newline around the body check that it is trimmed before it joins the error
  // text.
  rig.store.AddScript({.method = "POST", .path = "/hive/v1/host/poll", .status = 409, .body = "  taken elsewhere \n"});
  EXPECT_EQ(hive_testing::errorOf(h.pollOnce(ctx)), "POST /hive/v1/host/poll: 409 Conflict taken elsewhere");

  // No body is scripted, so the status has to be in the error by itself.
  rig.store.AddScript({.method = "GET", .path = "/hive/v1/host/tasks/", .status = 404});
  auto err = hive_testing::errorOf(h.call(ctx, "GET", "/hive/v1/host/tasks/x/children/y", nullptr, nullptr));
  EXPECT_NE(err.find(" 404 "), std::string::npos) << err;

  // The trailing "/" of the base is dropped: every path arrived as sent.
  for (const auto& r : rig.store.Requests()) EXPECT_TRUE(r.path.starts_with("/hive/v1/host/")) << r.path;

  // An older dispatcher refuses the sleep's newer fields by name.
  rig.store.dispatcher().RefuseSleepKeys(true);
  // Twenty-four "a" characters have the form runTask accepts as a task ID.
  const std::string sleepPath = "/hive/v1/host/tasks/" + std::string(24, 'a') + "/sleep";
  const nlohmann::ordered_json withKeys = sleepBody{600, "c@2", "", {{"h1", "k"}}}.ToJSON();
  // An empty map leaves "keys" out altogether, so this body passes while the refusal is still
  // switched on.
  const nlohmann::ordered_json plain = sleepBody{600, "c@2"}.ToJSON();
  EXPECT_EQ(hive_testing::errorOf(h.call(ctx, "POST", sleepPath, &withKeys, nullptr)),
            "POST " + sleepPath + R"(: 400 Bad Request json: unknown field "keys")");
  EXPECT_EQ(hive_testing::errorOf(h.call(ctx, "POST", sleepPath, &plain, nullptr)), "");

  // An answer over 64 MiB is cut there, so it no longer decodes.
  rig.store.AddScript({.method = "POST",
                       .path = "/hive/v1/host/poll",
                       .body = R"({"refusal":")" + std::string(kHiveAnswerLimit, 'a') + R"("})"});
  // The wrapper adds 14 bytes to a value as long as the limit, so the cut takes the closing quote
  // and brace and leaves an unfinished string.
  EXPECT_NE(hive_testing::errorOf(h.pollOnce(ctx)), "");
}

}  // namespace
}  // namespace agent
