#include "agent/hive/host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/hive/hive_rig_test.h"
#include "testing/standin/child.h"

namespace agent {
namespace {

using hive_testing::errorOf;
using hive_testing::Rig;

TEST(EnrollHost, OpensTheTokenOrSaysWhy) {
  Rig rig;
  const auto ctx = base::Background();
  HostFacts facts{.Slots = 4};

  rig.store.dispatcher().SetEnrolment("h-7", "pending", "waiting for a person");
  // The extra "/" must not reach the request path, which is looked up below as
  // "/hive/v1/host/enroll".
  auto en = EnrollHost(ctx, rig.base + "/", rig.client, hive_testing::kAccountKey, rig.key, facts);
  ASSERT_TRUE(en) << en.error().message();
  EXPECT_EQ(en->ID, "h-7");
  EXPECT_EQ(en->State, "pending");
  EXPECT_EQ(en->Why, "waiting for a person");
  auto tokens = rig.store.dispatcher().HostTokens();
  // The token is found among the dispatcher's own, so EnrollHost returned it opened and not in its
  // sealed form.
  EXPECT_NE(std::find(tokens.begin(), tokens.end(), en->Token), tokens.end());
  auto sent = rig.requests("/hive/v1/host/enroll");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header["Authorization"], std::string("Bearer ") + hive_testing::kAccountKey);
  EXPECT_EQ(sent[0].header["Content-Type"], "application/json");
  // Compares the whole text, field order included, which ordered_json keeps as inserted. Facts
  // that were not set are still sent, as false.
  EXPECT_EQ(sent[0].body, R"({"public":")" + rig.key.PublicB64() +
                              R"(","facts":{"gvisor":false,"gpu":false,"slots":4},"protocol":1})");

  // The blank before and the line break after the body must be trimmed from the message. The call
  // below also passes no client, so it covers the one EnrollHost makes itself, which does reach a
  // loopback address.
  rig.store.AddScript({.path = "/hive/v1/host/enroll", .status = 403, .body = " not this account\n"});
  EXPECT_EQ(errorOf(EnrollHost(ctx, rig.base, nullptr, hive_testing::kAccountKey, rig.key, facts)),
            "dispatcher: 403 not this account");

  rig.store.dispatcher().SetEnrolment("h-8", "active", "", "h-9");
  auto other = errorOf(EnrollHost(ctx, rig.base, rig.client, hive_testing::kAccountKey, rig.key, facts));
  EXPECT_TRUE(other.starts_with("the token is not sealed to this host's key: ")) << other;
}

// Runs a host's Run in a thread of its own and stops it at the end of the scope.
struct Running {
  // Declare a Running after the rig, the host and whatever the host's callbacks capture: it is
  // then destroyed first, and Run has ended before they go.
  explicit Running(HiveHost& h) : h(h) {
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    // Started in the constructor's body, when `result` and `done` already exist, although they are
    // declared after `thread`.
    thread = std::thread([this] { result = this->h.Run(ctx); done = true; });
  }
  ~Running() { stop(); }
  // May be called more than once: the destructor calls it again after a test did, and the joinable
  // check skips the second join.
  void stop() {
    cancel();
    if (thread.joinable()) thread.join();
  }
  HiveHost& h;
  base::Context ctx;
  base::CancelFunc cancel;
  std::thread thread;
  // Written by the thread without a lock, so read it only after stop has joined.
  base::Result<void> result;
  // Atomic because a test reads it while Run may still be going.
  std::atomic<bool> done{false};
};

TEST(HiveHostRun, RefusesMissingSettingsAndSendsNothing) {
  Rig rig;
  HiveHost h;
  rig.fill(h);
  // One missing setting is enough, and the message names all of the required ones whichever is
  // absent.
  h.WorkDir.clear();
  EXPECT_EQ(errorOf(h.Run(base::Background())),
            "hive host: Key, Store or StoreFor, NewCell, WorkDir and Name are required");
  EXPECT_TRUE(rig.store.Requests().empty());

  // A context already ended: the hello's own error.
  HiveHost ended;
  rig.fill(ended);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // Run sends its hello before anything else and returns that call's error, so the polling loop is
  // never entered.
  auto err = errorOf(ended.Run(ctx));
  EXPECT_NE(err.find("context canceled"), std::string::npos) << err;
  EXPECT_TRUE(rig.requests("/hive/v1/host/poll").empty());
}

TEST(HiveHostRun, PollsAtOnceThenEveryFiveSecondsAndLogsRefusals) {
  Rig rig;
  HiveHost h;
  rig.fill(h);
  h.Dispatcher = rig.base + "/";
  // The hello and the poll give the same refusal, so the poll must not count as a change.
  rig.store.dispatcher().SetHello("under maintenance", "");
  rig.store.dispatcher().SetPollAnswer("under maintenance", false);
  Running run(h);
  // Run sleeps only after a pass, so one sleeper means that the first poll has been answered.
  // Without a Quote there is no second loop to wait for.
  rig.clock.AwaitSleepers(1);
  ASSERT_EQ(rig.requests("/hive/v1/host/poll").size(), 1u);
  const std::string facts = R"("facts":{"gvisor":false,"gpu":false,"slots":2})";
  EXPECT_EQ(rig.requests("/hive/v1/host/hello")[0].body, R"({"public":")" + rig.key.PublicB64() + R"(",)" + facts + "}");
  EXPECT_EQ(rig.requests("/hive/v1/host/poll")[0].body,
            R"({"public":")" + rig.key.PublicB64() + R"(",)" + facts + R"(,"running":[],"protocol":1})");
  EXPECT_TRUE(rig.log.has("the dispatcher will give this host no work"));
  EXPECT_TRUE(rig.log.has("why=\"under maintenance\""));
  // The same refusal at the poll logs nothing more.
  EXPECT_EQ(rig.log.count("under maintenance"), 1);

  // Changed while the loop sleeps; the host learns of it at its next poll.
  rig.store.dispatcher().SetPollAnswer("", false);
  // PollEvery is unset, which means 5 s: 4 s must bring no poll, and the one second after it must.
  rig.clock.Advance(base::kSecond * 4);
  rig.clock.AwaitSleepers(1);
  EXPECT_EQ(rig.requests("/hive/v1/host/poll").size(), 1u);
  rig.clock.Advance(base::kSecond);
  rig.clock.AwaitSleepers(1);
  EXPECT_EQ(rig.requests("/hive/v1/host/poll").size(), 2u);
  EXPECT_TRUE(rig.log.has("the dispatcher now gives this host work"));

  // The failed poll is logged with method, path, status and the trimmed body, and the loop carries
  // on.
  rig.store.AddScript({.path = "/hive/v1/host/poll", .status = 409, .body = "\n another host has it "});
  rig.clock.Advance(base::kSecond * 5);
  rig.clock.AwaitSleepers(1);
  EXPECT_TRUE(rig.log.has("asking for work failed"));
  EXPECT_TRUE(rig.log.has("POST /hive/v1/host/poll: 409 Conflict another host has it")) << rig.log.lines.back();

  for (auto r : rig.store.Requests()) {
    EXPECT_TRUE(r.path == "/hive/v1/host/hello" || r.path == "/hive/v1/host/poll") << r.path;
    EXPECT_EQ(r.header["Authorization"], std::string("Bearer ") + hive_testing::kHostToken);
  }
  run.stop();
  // Ending by the context is a success for Run, even though its last poll failed.
  EXPECT_TRUE(run.result);
}

TEST(HiveHostRun, HoldStopsPollingUntilItClears) {
  Rig rig;
  HiveHost h;
  rig.fill(h);
  // Hold is called on Run's thread while the test changes `reason`, so both sides take this lock.
  std::mutex mu;
  std::string reason = "a person is using this machine";
  int polled = 0;
  h.Hold = [&] {
    std::lock_guard lock(mu);
    return reason;
  };
  h.Polled = [&] { polled++; };
  Running run(h);
  // Together with the pass that starts at once, this makes four held passes, which must give one
  // log line and no poll.
  for (int i = 0; i < 3; i++) {
    rig.clock.AwaitSleepers(1);
    rig.clock.Advance(base::kSecond * 5);
  }
  rig.clock.AwaitSleepers(1);
  EXPECT_TRUE(rig.requests("/hive/v1/host/poll").empty());
  EXPECT_EQ(rig.log.count("this host takes no work"), 1);
  {
    std::lock_guard lock(mu);
    reason.clear();
  }
  rig.clock.Advance(base::kSecond * 5);
  rig.clock.AwaitSleepers(1);
  EXPECT_EQ(rig.requests("/hive/v1/host/poll").size(), 1u);
  EXPECT_EQ(rig.log.count("this host takes work again"), 1);
  // Polled follows a successful poll only, so the held passes did not count.
  EXPECT_EQ(polled, 1);
}

TEST(HiveHostRun, AFailedPollWithAReportStopsReportsUntilAsked) {
  Rig rig;
  HiveHost h;
  rig.fill(h);
  h.Release = [] { return ReleaseReport{"idle", "h1"}; };
  rig.store.dispatcher().SetPollAnswer("", true);
  Running run(h);
  // One step of 5 s lets exactly one poll through and waits until it is over.
  auto pass = [&] {
    rig.clock.Advance(base::kSecond * 5);
    rig.clock.AwaitSleepers(1);
  };
  rig.clock.AwaitSleepers(1);                                            // 1: no report yet, asked for one
  rig.store.AddScript({.path = "/hive/v1/host/poll", .status = 500});
  pass();                                                                // 2: carries one, fails
  // This answer reaches the host only in the reply to poll 3, after that poll's body was sent.
  // Poll 3 goes without a report because the failure before it cleared the flag.
  rig.store.dispatcher().SetPollAnswer("", false);
  pass();                                                                // 3: none; not asked
  pass();                                                                // 4: none
  rig.store.dispatcher().SetPollAnswer("", true);
  pass();                                                                // 5: none; asked again
  pass();                                                                // 6: carries one
  std::vector<bool> carried;
  for (const auto& r : rig.requests("/hive/v1/host/poll")) {
    carried.push_back(r.body.find(R"("release":{"state":"idle","hash":"h1"})") != std::string::npos);
  }
  // One entry per poll, in the order sent; the first is false because a host sends no report
  // before a reply has asked for one.
  EXPECT_EQ(carried, (std::vector<bool>{false, true, false, false, false, true}));
}

// A task that runs until its context ends and it is let go.
struct HeldHost : HiveHost {
  // The tasks use this part of the host, so they must be gone before it is; a test lets
  // the host end only once every task it was given has begun.
  ~HeldHost() override {
    std::unique_lock lock(mu);
    letGo = true;
    cv.notify_all();
    cv.wait(lock, [&] { return active == 0; });
  }
  // Ends only when two things have happened: its context has ended and `letGo` is set. A test must
  // therefore cancel the context before the host is destroyed, or the destructor waits for
  // `active` without end.
  base::Result<void> runTask(const base::Context& ctx, const HostTask& task) override {
    {
      std::lock_guard lock(mu);
      // Recorded before the wait, so that a test can tell when a task's thread has really begun.
      started.push_back(task.ID);
      active++;
    }
    cv.notify_all();
    ctx.Wait();
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return letGo; });
    active--;
    // Called with the lock held, so the destructor cannot wake and destroy `cv` in the middle of
    // it.
    cv.notify_all();
    return {};
  }
  // Hides the host's private mutex of the same name. They are two locks: holding this one does not
  // block Running or isIdle.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> started;
  bool letGo = false;
  int active = 0;
};

TEST(HiveHostRun, StartsEachTaskOnceAndWaitsForThemAll) {
  Rig rig;
  HeldHost h;
  rig.fill(h);
  const std::string a(24, 'a'), b(24, 'b');
  auto task = [](const std::string& id) { return R"({"id":")" + id + R"(","bundle":"","key":"","reply":"r"})"; };
  // The same id twice in one reply must start one task.
  rig.store.dispatcher().QueuePoll("[" + task(a) + "," + task(a) + "]");
  Running run(h);
  rig.clock.AwaitSleepers(1);
  // Here `a` comes back while it is still running, so only `b` may start.
  rig.store.dispatcher().QueuePoll("[" + task(a) + "," + task(b) + "]");
  rig.clock.Advance(base::kSecond * 5);
  rig.clock.AwaitSleepers(1);
  {
    std::unique_lock lock(h.mu);
    // The threads are detached and may begin late, so the test waits for both entries before it
    // compares them.
    h.cv.wait(lock, [&] { return h.started.size() == 2; });
    std::sort(h.started.begin(), h.started.end());  // the tasks' threads start in any order
    EXPECT_EQ(h.started, (std::vector<std::string>{a, b}));
  }
  EXPECT_EQ(h.Running(), 2);
  EXPECT_FALSE(h.isIdle());  // two slots, two tasks: more than half busy
  rig.clock.Advance(base::kSecond * 5);
  rig.clock.AwaitSleepers(1);
  auto polls = rig.requests("/hive/v1/host/poll");
  // Polls were due at 0, 5 and 10 s. The second was sent before its reply brought `b`, so it lists
  // `a` alone; the third lists both.
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_NE(polls[1].body.find(R"("running":[")" + a + R"("])"), std::string::npos) << polls[1].body;
  const std::string both1 = R"("running":[")" + a + R"(",")" + b + R"("])";
  const std::string both2 = R"("running":[")" + b + R"(",")" + a + R"("])";
  EXPECT_TRUE(polls[2].body.find(both1) != std::string::npos || polls[2].body.find(both2) != std::string::npos)
      << polls[2].body;

  // Cancels without joining: stop would block here, since Run waits for tasks that are held until
  // `letGo` is set.
  run.cancel();
  // Run waits for the tasks, which wait to be let go.
  EXPECT_FALSE(run.done);
  {
    std::lock_guard lock(h.mu);
    h.letGo = true;
  }
  h.cv.notify_all();
  run.stop();
  EXPECT_TRUE(run.done);
  // A task removes its id before it is counted as ended, so the map is empty once Run has
  // returned.
  EXPECT_EQ(h.Running(), 0);
}

TEST(HiveHost, IsIdleWhileAtMostHalfItsSlotsAreBusy) {
  struct Case {
    int64_t slots;
    int tasks;
    bool idle;
  };
  // With no slot or one slot, a single task still counts as idle. Above that the limit is half: 1
  // task of 2 slots, 2 of 4.
  for (const Case c : {Case{0, 1, true}, Case{1, 1, true}, Case{1, 2, false}, Case{2, 1, true}, Case{2, 2, false},
                       Case{4, 2, true}, Case{4, 3, false}}) {
    SCOPED_TRACE(testing::Message() << c.slots << " slots, " << c.tasks << " tasks");
    Rig rig;
    HeldHost h;
    rig.fill(h);
    // Set after fill, which puts 2 there.
    h.Facts.Slots = c.slots;
    std::string tasks;
    for (int i = 0; i < c.tasks; i++) {
      // 23 letters and a digit make ids of 24 characters that differ; equal ones would be skipped
      // as already running.
      tasks += std::string(tasks.empty() ? "" : ",") + R"({"id":")" + std::string(23, 'a') + char('0' + i) +
               R"(","bundle":"","key":"","reply":"r"})";
    }
    rig.store.dispatcher().QueuePoll("[" + tasks + "]");
    auto [ctx, cancel] = base::WithCancel(base::Background());
    // pollOnce enters each id before it starts the thread, so isIdle can be checked at once,
    // whether or not the threads have begun.
    ASSERT_TRUE(h.pollOnce(ctx));
    EXPECT_EQ(h.isIdle(), c.idle);
    // The held tasks must have begun before the host may let them go and end.
    std::unique_lock lock(h.mu);
    h.cv.wait(lock, [&] { return int(h.started.size()) == c.tasks; });
    lock.unlock();
    // Lets the tasks past their wait for the context; the host's destructor then sets `letGo` and
    // waits until they are out.
    cancel();
  }
}

TEST(HiveHostRun, ATaskThatCannotBePreparedIsLogged) {
  Rig rig;
  HiveHost h;
  rig.fill(h);
  // The id has 24 characters but ends in an upper-case letter, which the real runTask refuses.
  rig.store.dispatcher().QueuePoll(R"([{"id":"0123456789abcdef0123456A","bundle":"","key":"","reply":"r"}])");
  // The poll itself succeeds: a task's failure shows in the log and not in pollOnce's result.
  ASSERT_TRUE(h.pollOnce(base::Background()));
  while (h.Running() > 0) std::this_thread::yield();
  // The error is logged before the id is removed, so once Running is 0 the line must be there.
  EXPECT_TRUE(rig.log.has("hive task stopped with an error"));
  EXPECT_TRUE(rig.log.has(R"(bad task id \"0123456789abcdef0123456A\")")) << rig.log.lines.back();
}

TEST(HiveHostRun, AttestsEveryTwentyMinutesAndLogsAFailure) {
  Rig rig;
  HiveHost h;
  rig.fill(h);
  h.Quote = [](const std::string&, const std::string&) {
    return base::Result<std::pair<std::string, std::string>>(std::pair{std::string("tdx"), std::string("q")});
  };
  rig.store.dispatcher().SetHello("", "n-1");
  Running run(h);
  rig.clock.AwaitSleepers(2);  // the poll loop and the attestation loop
  EXPECT_EQ(rig.requests("/hive/v1/host/attest").size(), 1u);
  // One second short of the 1200 s between attestations. The poll loop takes the jump in two
  // passes instead of some 240, as it drops the ticks it missed.
  rig.clock.Advance(base::kSecond * 1199);
  rig.clock.AwaitSleepers(2);
  EXPECT_EQ(rig.requests("/hive/v1/host/attest").size(), 1u);
  // With an empty nonce, Attest stops after its hello, so the next round logs a failure and posts
  // nothing.
  rig.store.dispatcher().SetHello("", "");
  rig.clock.Advance(base::kSecond);
  rig.clock.AwaitSleepers(2);
  EXPECT_EQ(rig.requests("/hive/v1/host/attest").size(), 1u);
  EXPECT_TRUE(rig.log.has("could not attest this host"));
  EXPECT_TRUE(rig.log.has("the dispatcher gave no nonce"));
}

TEST(HiveHostAttest, PostsTheNonceWithTheHostKey) {
  Rig rig;
  HiveHost h;
  rig.fill(h);
  const auto ctx = base::Background();
  // Refused before any request, as there is nothing to call for a quote.
  EXPECT_EQ(errorOf(h.Attest(ctx, nullptr)), "hive host: no way to get a hardware quote");

  std::string quotedKey, quotedNonce;
  QuoteFunc quote = [&](const std::string& key, const std::string& nonce) {
    quotedKey = key, quotedNonce = nonce;
    // The quote holds a byte that is not text: the two bytes 0x71 0x01 become "cQE=" in the body
    // below, so it travels as Base64.
    return base::Result<std::pair<std::string, std::string>>(std::pair{std::string("tdx"), std::string("q\x01")});
  };
  rig.store.dispatcher().SetHello("", "n-42");
  ASSERT_TRUE(h.Attest(ctx, quote));
  EXPECT_EQ(quotedKey, rig.key.PublicB64());
  EXPECT_EQ(quotedNonce, "n-42");
  auto sent = rig.requests("/hive/v1/host/attest");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body,
            R"({"nonce":"n-42","evidence":{"kind":"tdx","quote":"cQE=","guest_key":")" + rig.key.PublicB64() + R"("}})");

  rig.store.dispatcher().SetHello("", "");
  EXPECT_EQ(errorOf(h.Attest(ctx, quote)), "hive host: the dispatcher gave no nonce");
}

}  // namespace
}  // namespace agent

namespace agent {
namespace {

// The stand-in as a program: a test in another process steers it over HTTP.
TEST(HiveStoreStandinProgram, EnrolsAndHandsOutTasksSteeredOverHTTP) {
  auto child = standin::Start(HIVE_STORE_STANDIN, {"-token", "acct"});
  ASSERT_TRUE(child) << child.error().message();
  auto client = std::make_shared<base::http::Client>();
  const auto ctx = base::Background();
  // ASSERT_TRUE returns from the lambda only, so a steering call that fails is reported but does
  // not end the test.
  auto steer = [&](const std::string& route, const std::string& body) {
    auto resp = client->Post(ctx, child->url + "/standin/hive/" + route, "application/json", body);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status(), 200) << route << ": " << *resp->ReadAll();
  };
  steer("enrolment", R"({"id":"h-3","state":"active"})");
  const std::string task(24, 'c');
  // Queued before the host exists and handed out by the first poll, which comes further down.
  steer("queue", R"({"tasks":[{"id":")" + task + R"(","bundle":"","key":"","reply":"r","permit":"p-1"}]})");
  steer("poll", R"({"refusal":"","release_report":true})");

  auto key = *NewSealKey();
  auto en = EnrollHost(ctx, child->url, client, "acct", key, {});
  ASSERT_TRUE(en) << en.error().message();
  EXPECT_EQ(en->ID, "h-3");

  // Run would refuse this host, as it has no store, NewCell, WorkDir or Name. Using `call`
  // directly needs none of them and starts no task from the reply.
  HiveHost h;
  h.Dispatcher = child->url;
  h.Token = en->Token;
  h.Key = key;
  pollReply reply;
  const nlohmann::ordered_json body = pollBody{}.ToJSON();
  ASSERT_TRUE(h.call(ctx, "POST", "/hive/v1/host/poll", &body, decodeInto(reply)));
  ASSERT_EQ(reply.Tasks.size(), 1u);
  EXPECT_EQ(reply.Tasks[0].Permit, "p-1");
  EXPECT_TRUE(reply.ReleaseReport);

  // The blob store takes the task's permit for that task only.
  auto blob = [&](const std::string& taskID) {
    base::http::ClientRequest req;
    req.method = "PUT";
    req.url = child->url + "/blobs/" + std::string(64, '0');
    req.body = "x";
    req.header.Set("Authorization", "Bearer p-1");
    // The permit stays the same in both requests below; this header alone tells the store which
    // task it is used for.
    req.header.Set("X-Hive-Task", taskID);
    return client->Do(ctx, std::move(req))->status();
  };
  EXPECT_EQ(blob(task), 400);  // admitted; the body is not that blob
  // The two codes tell the checks apart: the right task gets as far as the content check, the
  // other is turned away at admission.
  EXPECT_EQ(blob(std::string(24, 'd')), 401);
}

}  // namespace
}  // namespace agent
