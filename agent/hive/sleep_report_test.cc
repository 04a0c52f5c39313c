#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/hive/task_rig_test.h"

namespace agent {
namespace sleep_report_tests {

using hive_testing::ask;
using hive_testing::errorOf;
using hive_testing::json;
using hive_testing::kTaskID;
using hive_testing::say;
using hive_testing::TaskRig;
using hive_testing::toolCall;

const base::Context kCtx = base::Background();

// The constructor body already uses peer1 and peer2, although they are declared last, because
// default member initializers run before the body.
struct SleepRig : TaskRig {
  SleepRig() {
    bundle.manifest.tools = {"sleep"};
    hive.store.dispatcher().SetPeers(
        json::array({{{"id", "h1"}, {"public", peer1.PublicB64()}}, {{"id", "h2"}, {"public", peer2.PublicB64()}}})
            .dump());
  }
  // The task key a peer opens from a sleep's envelope.
  TaskKey keyFor(const json& envelopes, const std::string& hostID, const SealKey& peer) {
    // The expectations do not stop the helper, so each step has a fallback: an empty string to
    // open, then an empty JSON object to decode. A bad envelope thus shows up as failed
    // expectations instead of a crash.
    auto bytes = base::Base64Decode(envelopes.value(hostID, ""));
    EXPECT_TRUE(bytes) << hostID;
    // Opening needs the same associated data the sealer used, so this also proves that the
    // envelope was made for this task and as a key.
    auto plain = peer.Open(bytes.value_or(""), SealAAD(kTaskID, "key"));
    EXPECT_TRUE(plain) << hostID;
    TaskKey k;
    EXPECT_TRUE(base::json::Decode(plain.value_or("{}"), k));
    return k;
  }
  SealKey peer1 = *NewSealKey();
  SealKey peer2 = *NewSealKey();
};

TEST(HiveTaskSleep, HandsTheTaskBackSealedForEachPeerAndGoesOnWhenWoken) {
  SleepRig t;
  t.script(ask({toolCall("s1", "sleep", {{"seconds", 600}})}));
  EXPECT_EQ(errorOf(t.h.runTask(kCtx, t.task())), "");
  auto sleeps = t.sent("sleep");
  ASSERT_EQ(sleeps.size(), 1u);
  const json b = t.body(sleeps[0]);
  EXPECT_EQ(b["seconds"], 600);
  // The model named its call s1, but the sleep is posted as s1@1, and this longer form is what a
  // wake has to quote.
  EXPECT_EQ(b["call"], "s1@1");
  EXPECT_FALSE(b.contains("seen"));
  const TaskProgress p = t.status(b);
  EXPECT_EQ(p.State, "sleeping");
  EXPECT_EQ(p.WakeIn, 600);
  ASSERT_TRUE(b["keys"].is_object());
  EXPECT_EQ(b["keys"].size(), 2u);
  EXPECT_EQ(t.keyFor(b["keys"], "h1", t.peer1).Master, t.master);
  EXPECT_EQ(t.keyFor(b["keys"], "h2", t.peer2).ModelKey, "model-key-1");
  EXPECT_TRUE(t.sent("result").empty());
  // The folder goes even though the task has not ended, so the second run cannot lean on files
  // left by the first.
  EXPECT_TRUE(t.folderGone());

  HostTask woken = t.task();
  woken.Woken = "s1@1";
  const base::Time at = base::Time::Unix(1'800'000'000);
  // The two events are sealed in different ways: the first with the task's own keyring, the second
  // to the host's public key with associated data for a webhook. Both texts must reach the model.
  woken.Events = {
      HostEvent{.Seq = 1, .Box = t.keys()->seal("event", R"({"text":"look at the logs too","nonce":"n1"})"), .At = at},
      HostEvent{.Seq = 2, .Hook = *Seal(t.hive.key.Public(), "invoice paid", SealAAD(kTaskID, "webhook")), .At = at}};
  t.script(say("checked"));
  EXPECT_EQ(errorOf(t.h.runTask(kCtx, woken)), "");
  auto chats = t.chats();
  // Requests add up over both runs, one each, so the last one belongs to the woken run.
  ASSERT_EQ(chats.size(), 2u);
  const std::string asked = chats.back()["body"];
  EXPECT_NE(asked.find("look at the logs too"), std::string::npos) << asked;
  EXPECT_NE(asked.find("invoice paid"), std::string::npos) << asked;
  auto results = t.sent("result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(t.result(t.body(results[0])).State, "done");
  EXPECT_EQ(t.result(t.body(results[0])).Text, "checked");
  EXPECT_EQ(t.sent("sleep").size(), 1u);
}

TEST(HiveTaskSleep, DispatchersThatCannotTakeKeysOrSleepsAtAll) {
  {
    SCOPED_TRACE("an older dispatcher refuses the keys");
    SleepRig t;
    // The refusal makes the host post the sleep a second time, for the same call but without keys.
    // The task still sleeps, so no result may be sent.
    t.hive.store.dispatcher().RefuseSleepKeys(true);
    t.script(ask({toolCall("s1", "sleep", {{"seconds", 600}})}));
    EXPECT_EQ(errorOf(t.h.runTask(kCtx, t.task())), "");
    auto sleeps = t.sent("sleep");
    ASSERT_EQ(sleeps.size(), 2u);
    EXPECT_TRUE(t.body(sleeps[0]).contains("keys"));
    const json again = t.body(sleeps[1]);
    EXPECT_FALSE(again.contains("keys"));
    EXPECT_FALSE(again.contains("seen"));
    EXPECT_EQ(again["call"], "s1@1");
    EXPECT_TRUE(t.sent("result").empty());
  }
  {
    SCOPED_TRACE("a dispatcher without sleeps");
    SleepRig t;
    // A 404 on the sleep path ends the task as failed, because nothing would wake it. The one
    // model step and its 10 tokens are still reported.
    t.hive.store.AddScript({.path = std::string("/hive/v1/host/tasks/") + kTaskID + "/sleep",
                            .status = 404,
                            .body = "404 page not found"});
    t.script(ask({toolCall("s1", "sleep", {{"seconds", 600}})}));
    EXPECT_EQ(errorOf(t.h.runTask(kCtx, t.task())), "");
    auto results = t.sent("result");
    ASSERT_EQ(results.size(), 1u);
    const TaskResult r = t.result(t.body(results[0]));
    EXPECT_EQ(r.State, "failed");
    EXPECT_EQ(r.Error, "the agent asked to wait, and this dispatcher cannot wake tasks");
    EXPECT_EQ(r.Steps, 1);
    EXPECT_EQ(r.Tokens, 10);
  }
  {
    SCOPED_TRACE("any other refusal is only logged");
    SleepRig t;
    // Unlike the 404 above, a 500 does not end the task: there is no result, and runTask still
    // returns no error.
    t.hive.store.AddScript(
        {.path = std::string("/hive/v1/host/tasks/") + kTaskID + "/sleep", .status = 500, .body = "try later"});
    t.script(ask({toolCall("s1", "sleep", {{"seconds", 600}})}));
    EXPECT_EQ(errorOf(t.h.runTask(kCtx, t.task())), "");
    EXPECT_TRUE(t.sent("result").empty());
    EXPECT_TRUE(t.hive.log.has("could not hand a sleeping task back"));
  }
}

TEST(HiveTaskSleep, AResidentTaskWhoseRunFailsIsHandedBackToTryAgainLater) {
  SleepRig t;
  t.script(json{{"error", {{"message", "overloaded"}}}}, 500, 2);
  EXPECT_EQ(errorOf(t.h.runTask(kCtx, t.task())), "");
  auto sleeps = t.sent("sleep");
  ASSERT_EQ(sleeps.size(), 1u);
  const json b = t.body(sleeps[0]);
  // The run had no Woken value, so this is the first restart: 10 minutes, or 600 seconds, as in
  // the first row of the table in the last test.
  EXPECT_EQ(b["call"], "restart-1");
  EXPECT_EQ(b["seconds"], 600);
  EXPECT_EQ(t.status(b).WakeIn, 600);
  EXPECT_TRUE(t.hive.log.has("hive resident task failed; trying again later"));
  EXPECT_TRUE(t.hive.log.has("call=restart-1"));
  EXPECT_TRUE(t.sent("result").empty());

  // After the fifth attempt the failure is the task's end.
  HostTask last = t.task();
  // With restart-5 as the waking call there is no further restart, so the model's error is sent as
  // the result and the count of sleeps stays at one.
  last.Woken = "restart-5";
  EXPECT_EQ(errorOf(t.h.runTask(kCtx, last)), "");
  EXPECT_EQ(t.sent("sleep").size(), 1u);
  auto results = t.sent("result");
  ASSERT_EQ(results.size(), 1u);
  const TaskResult r = t.result(t.body(results[0]));
  EXPECT_EQ(r.State, "failed");
  EXPECT_NE(r.Error.find("overloaded"), std::string::npos) << r.Error;
}

TEST(RestartAfter, DoublesTheWaitUpToFiveAttemptsWhileTheKeyLasts) {
  const base::Time now = base::Time::Unix(1'700'000'000);
  struct Case {
    std::string woken;
    std::optional<Restart> want;
  };
  const base::Duration minute = base::kSecond * 60;
  // Restart n waits 10 minutes times 2 to the power n-1, so the fourth waits 80 and the fifth 160.
  // An empty value or a tool call's ID starts the count at one. A restart name with a number below
  // 1, no number, or the number 5 gives no restart.
  const std::vector<Case> cases = {
      {"", Restart{"restart-1", minute * 10}},
      {"s1@4", Restart{"restart-1", minute * 10}},
      {"restart-1", Restart{"restart-2", minute * 20}},
      {"restart-3", Restart{"restart-4", minute * 80}},
      {"restart-4", Restart{"restart-5", minute * 160}},
      {"restart-5", std::nullopt},
      {"restart-0", std::nullopt},
      {"restart-x", std::nullopt},
      {"restart-", std::nullopt},
      {"restart--2", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.woken);
    // The zero time as third argument sets no limit; otherwise every row would be refused, since
    // it lies before now.
    auto got = restartAfter(c.woken, now, base::Time{});
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->call, c.want->call);
    EXPECT_EQ(got->delay, c.want->delay);
  }
  // The third argument is when the key runs out, and time must be left after the wait as well. A
  // 10-minute wait passes with 120 minutes left but not with 65, and a 20-minute wait is refused
  // with 79, where 59 would remain.
  EXPECT_TRUE(restartAfter("", now, now + minute * 120));
  EXPECT_FALSE(restartAfter("", now, now + minute * 65));
  EXPECT_FALSE(restartAfter("restart-1", now, now + minute * 79));
}

}  // namespace sleep_report_tests
}  // namespace agent
