#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/cell/gvisor_cell.h"
#include "agent/hive/task_rig_test.h"
#include "agent/store/lease.h"
#include "agent/tools/breaker.h"

namespace agent {
namespace run_task_tests {

using hive_testing::ask;
using hive_testing::errorOf;
using hive_testing::eventually;
using hive_testing::json;
using hive_testing::kTaskID;
using hive_testing::say;
using hive_testing::TaskRig;
using hive_testing::toolCall;

const base::Context kCtx = base::Background();

// A named pipe that a command reads from until the test writes to it.
struct Fifo {
  // The path is built from dir, so dir must stay declared before it.
  Fifo() { EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0); }
  void release() {
    // Opening for writing blocks until the command has the pipe open for reading, so a release
    // that comes early waits. Closing the descriptor afterwards gives the reader its end of file,
    // which lets cat exit.
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "go\n", 3), 3);
    ::close(fd);
  }
  base::fs::TempDir dir;
  std::string path = dir.Path("hold");
};

// Runs runTask in a thread of its own.
struct Started {
  Started(HiveHost& h, HostTask task) {
    std::tie(ctx, cancel) = base::WithCancel(kCtx);
    // Started in the body, when every member exists, because the thread writes to result, which is
    // declared after it. The thread holds this and the host by reference, so the object must not
    // move and must be declared after the rig.
    thread = std::thread([this, &h, task] { result = h.runTask(ctx, task); });
  }
  // A failed ASSERT leaves the test early; without this join the thread's destructor would
  // terminate the process.
  ~Started() { join(); }
  void join() {
    if (thread.joinable()) thread.join();
  }
  base::Context ctx;
  base::CancelFunc cancel;
  std::thread thread;
  // Written by the thread, so it may be read only after join.
  base::Result<void> result;
};

bool hasEntry(TaskRig& t, const std::string& kind) {
  auto k = t.kinds();
  return std::find(k.begin(), k.end(), kind) != k.end();
}

// Covers the full path: poll, permit store, command, live beats, a renewed permit, sealed result
// and removed folder.
TEST(HiveTask, RunsFromThePollToOneSealedResult) {
  TaskRig t;
  Fifo fifo;
  t.h.Store = nullptr;  // the store is reached with the dispatcher's permit
  t.bundle.Files = {{"a.txt", "alpha"}, {"input/b.txt", "beta"}};
  // A bare "a.txt" is expected under input/, as is a file already named with that folder. The &&
  // chain reaches the pipe only if both are there, and the cat then holds the command open.
  t.script(ask({toolCall(
      "c1", "shell",
      {{"command", "mkdir -p output && cp input/a.txt output/r.txt && test -f input/b.txt && cat " + fifo.path}})}));
  t.script(say("done it"));
  HostTask task = t.task();
  task.Permit = "permit-1";
  // The task goes through its JSON form, so the poll's decoding is exercised as well.
  t.hive.store.dispatcher().QueuePoll(json::array({json::parse(base::json::Canonical(task.ToJSON()))}).dump());
  // The answer doesn't cancel but hands out a new permit, which later store requests must carry.
  t.hive.store.dispatcher().SetBeatAnswer(false, "permit-2");

  std::optional<base::Result<void>> stopped;
  auto [ctx, cancel] = base::WithCancel(kCtx);
  std::thread run([&, ctx = ctx] { stopped = t.h.Run(ctx); });
  ASSERT_TRUE(eventually([&] { return hasEntry(t, "intent"); })) << "the command never started";
  // The poll loop, the refresher, the beat watcher and the lease renewal wait on the clock.
  for (int tick = 0; tick < 2; tick++) {
    // Waiting for all four sleepers before each step matters: a thread that went to sleep after
    // the advance would miss that tick. Two steps of five seconds give the two beats expected
    // below.
    t.hive.clock.AwaitSleepers(4);
    t.hive.clock.Advance(base::kSecond * 5);
  }
  t.hive.clock.AwaitSleepers(4);
  auto beats = t.sent("beat");
  ASSERT_GE(beats.size(), 2u);
  for (const auto& b : beats) EXPECT_EQ(t.body(b)["state"], "running");
  const TaskProgress live = t.status(t.body(beats.back()));
  EXPECT_EQ(live.State, "running");
  EXPECT_EQ(live.Steps, t.inspect().result.Steps);
  EXPECT_GE(live.Steps, 1);
  EXPECT_TRUE(live.Notices.empty());

  fifo.release();
  // The result is sent before runTask returns, so the running count is awaited too; otherwise the
  // folder check could come too early.
  ASSERT_TRUE(eventually([&] { return !t.sent("result").empty() && t.h.Running() == 0; }));
  cancel();
  run.join();
  ASSERT_TRUE(stopped && *stopped);

  auto results = t.sent("result");
  ASSERT_EQ(results.size(), 1u);
  const json body = t.body(results[0]);
  EXPECT_EQ(body["state"], "done");
  const TaskResult r = t.result(body);
  EXPECT_EQ(r.State, "done");
  EXPECT_EQ(r.Text, "done it");
  ASSERT_EQ(r.Files.size(), 1u);
  EXPECT_EQ(r.Files[0], (TaskFile{"output/r.txt", "alpha"}));
  // One step for the answer with the tool call and one for the closing text, matching the two
  // chats counted below.
  EXPECT_EQ(r.Steps, 2);
  EXPECT_EQ(r.Error, "");
  // The claim must follow from the sealed result itself, so it is rebuilt from the opened one.
  EXPECT_EQ(body["claim"], json::parse(base::json::Canonical(ClaimOf(r).ToJSON())));
  EXPECT_EQ(body["claim"]["text_sha256"], sha256Hex("done it"));
  EXPECT_EQ(body["claim"]["file_sha256"], json::array({sha256Hex("alpha")}));
  EXPECT_EQ(t.status(body).State, "done");
  EXPECT_TRUE(t.folderGone());

  // Every store request names the task; those after the beat carry the permit it handed out.
  std::vector<standin::hive_store::Recorded> store;
  for (const auto& q : t.hive.store.Requests()) {
    // Requests with the account key are the test's own reads of the store, and they would spoil
    // the first and last entries checked below.
    const bool host = q.header.count("Authorization") && q.header.at("Authorization") != "Bearer account-key";
    if (host && (q.path.starts_with("/blobs/") || q.path.starts_with("/heads/"))) store.push_back(q);
  }
  ASSERT_FALSE(store.empty());
  for (const auto& q : store) EXPECT_EQ(q.header.count("X-Hive-Task") ? q.header.at("X-Hive-Task") : "", kTaskID);
  EXPECT_EQ(store.front().header.at("Authorization"), "Bearer permit-1");
  EXPECT_EQ(store.back().header.at("Authorization"), "Bearer permit-2");
  // The model key went to the task's gateway only.
  auto chats = t.chats();
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0]["header"]["Authorization"], "Bearer model-key-1");
}

// Another host's live lease isn't a failure: runTask returns without an error, and the only report
// is a defer to the exact end of that lease.
TEST(HiveTask, ALeaseHeldByAnotherHostDefersTheTaskUntilItEnds) {
  TaskRig t;
  auto store = t.storeWith(hive_testing::kAccountKey);
  Lease other(store, t.keys(), HiveAgentName(kTaskID), "host-b", base::kSecond * 60, t.hive.clock);
  ASSERT_TRUE(other.Acquire(kCtx));
  auto held = other.Current(kCtx);
  ASSERT_TRUE(held);

  EXPECT_EQ(errorOf(t.h.runTask(kCtx, t.task())), "");
  auto defers = t.sent("defer");
  ASSERT_EQ(defers.size(), 1u);
  EXPECT_EQ(t.body(defers[0])["until"], held->Until.RFC3339());
  EXPECT_TRUE(t.sent("result").empty());
  EXPECT_TRUE(t.sent("beat").empty());
  EXPECT_TRUE(t.folderGone());
}

// The recommendation follows the cell's network, not the reason for the block, so the same kill
// switch is tried with and without it.
TEST(HiveTask, AKillSwitchBlocksWithARecommendationAndADecisionResolvesIt) {
  for (const bool network : {false, true}) {
    SCOPED_TRACE(network ? "with network" : "without network");
    TaskRig t;
    t.network = network;
    BreakerConfig breaker;
    bool stop = true;
    // The switch reads stop by reference, so clearing it later lets the second run through with
    // the same breaker.
    breaker.KillSwitch = [&](const base::Context&, const Manifest&) {
      return std::pair<bool, std::string>(stop, "the owner paused this machine");
    };
    t.h.Breaker = &breaker;
    t.script(ask({toolCall("c1", "shell", {{"command", "echo hi"}})}));
    EXPECT_EQ(errorOf(t.h.runTask(kCtx, t.task())), "");
    auto beats = t.sent("beat");
    ASSERT_EQ(beats.size(), 1u);
    const json b = t.body(beats[0]);
    EXPECT_EQ(b["state"], "blocked");
    EXPECT_EQ(b["recommended"], network ? "skip" : "rerun");
    const TaskProgress p = t.status(b);
    EXPECT_EQ(p.State, "blocked");
    EXPECT_EQ(p.Recommended, network ? "skip" : "rerun");
    EXPECT_EQ(p.Reason, "the owner paused this machine");
    EXPECT_TRUE(t.sent("result").empty());

    if (network) continue;
    stop = false;
    t.script(say("went on"));
    HostTask again = t.task();
    // Only one more model answer is scripted: the second run resumes the journal and does not ask
    // again for the command.
    again.Decision = "rerun";
    EXPECT_EQ(errorOf(t.h.runTask(kCtx, again)), "");
    EXPECT_TRUE(hasEntry(t, "resolve"));
    auto results = t.sent("result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(t.result(t.body(results[0])).Text, "went on");
  }
}

TEST(HiveTask, TheOwnerCancelsThroughABeat) {
  TaskRig t;
  Fifo fifo;
  t.script(ask({toolCall("c1", "shell", {{"command", "cat " + fifo.path}})}));
  // The first beat's answer already carries the cancel, so one advance of the clock is enough.
  t.hive.store.dispatcher().SetBeatAnswer(true, "");
  Started run(t.h, t.task());
  ASSERT_TRUE(eventually([&] { return hasEntry(t, "intent"); }));
  // Three sleepers and not four, since runTask is called directly and no poll loop waits on the
  // clock.
  t.hive.clock.AwaitSleepers(3);
  t.hive.clock.Advance(base::kSecond * 5);
  // The pipe is never released, so this join returns only if the cancel really ends the command.
  run.join();
  EXPECT_EQ(errorOf(run.result), "");
  EXPECT_TRUE(t.hive.log.has("hive task cancelled by its owner"));
  auto results = t.sent("result");
  ASSERT_EQ(results.size(), 1u);
  // The owner's cancel stops the run's own context and not the host's, so a result is still sent.
  EXPECT_EQ(t.body(results[0])["state"], "failed");
  EXPECT_NE(t.result(t.body(results[0])).Error, "");
  EXPECT_TRUE(t.folderGone());
}

TEST(HiveTask, ALostLeaseOrAStoppingHostEndsTheRunWithoutAReport) {
  {
    SCOPED_TRACE("another host moved the lease");
    TaskRig t;
    Fifo fifo;
    t.script(ask({toolCall("c1", "shell", {{"command", "cat " + fifo.path}})}));
    Started run(t.h, t.task());
    ASSERT_TRUE(eventually([&] { return hasEntry(t, "intent"); }));
    auto store = t.storeWith(hive_testing::kAccountKey);
    const std::string lease = HiveAgentName(kTaskID) + ".lease";
    auto head = store->GetHead(kCtx, lease);
    ASSERT_TRUE(head);
    // Writing with the current version succeeds and moves the head on, leaving the running host
    // with an outdated version for its next renewal.
    ASSERT_TRUE(store->CASHead(kCtx, lease, head->Version, "someone else"));
    t.hive.clock.AwaitSleepers(3);
    t.hive.clock.Advance(base::kSecond * 20);  // the renewal finds the head moved
    run.join();
    EXPECT_EQ(errorOf(run.result), "");
    EXPECT_TRUE(t.hive.log.has("hive task taken over by another host; stopping here"));
    EXPECT_TRUE(t.sent("result").empty());
    // Not even a sleep may be sent, because the task now belongs to the other host.
    EXPECT_TRUE(t.sent("sleep").empty());
    EXPECT_TRUE(t.folderGone());
  }
  {
    SCOPED_TRACE("the host stops");
    TaskRig t;
    Fifo fifo;
    t.bundle.manifest.tools = {"sleep"};  // even a resident task is not handed back
    t.script(ask({toolCall("c1", "shell", {{"command", "cat " + fifo.path}})}));
    Started run(t.h, t.task());
    ASSERT_TRUE(eventually([&] { return hasEntry(t, "intent"); }));
    run.cancel();
    run.join();
    EXPECT_NE(errorOf(run.result), "");
    // The clock was never advanced, so no beat had gone out either, and the dispatcher must have
    // heard nothing at all.
    EXPECT_TRUE(t.hive.requests("/hive/").empty());
    EXPECT_TRUE(t.folderGone());
  }
}

}  // namespace run_task_tests
}  // namespace agent
