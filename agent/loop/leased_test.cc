// The leased run on real ground: the task of the loop rig, its lease in the hive store
// stand-in over HTTP on 127.0.0.1, a fake clock for the lease, and a shell command that
// keeps the run going until the test writes the FIFO it reads.
#include "agent/loop/leased.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "agent/loop/loop_rig_test.h"
#include "agent/store/http_store.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/log_capture.h"
#include "testing/hive_store/hive_store.h"

namespace agent {
namespace {

using looprig::ask;
using looprig::call;
using looprig::kCtx;
using looprig::say;

constexpr const char* kHead = "/heads/hive-t1.lease";

struct LeasedTask {
  LeasedTask() : hive("hive-token"), server(hive.handler()) {
    EXPECT_TRUE(server.Listen("127.0.0.1:0"));
    store = std::make_shared<HTTPStore>();
    store->BaseURL = "http://127.0.0.1:" + std::to_string(server.port());
    store->Token = "hive-token";
    store->Client = std::make_shared<base::http::Client>();
    fifo = t.dir.Path("go");
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  }
  ~LeasedTask() { (void)server.Shutdown(base::kSecond); }

  Lease lease(const std::string& holder) { return Lease(store, t.keys, "hive-t1", holder, kDefaultLeaseTTL, clock); }

  // A task whose one command waits for the FIFO, then ends.
  void scriptLongRun() {
    t.model.script(200, ask({call("c1", "shell", {{"command", "cat " + fifo}})}));
    t.model.script(200, say("all done"));
  }
  std::future<LeasedRun> start(Lease& l) {
    auto f = std::async(std::launch::async, [&] { return RunLeased(kCtx, l, t.runner); });
    clock.AwaitSleepers(1);  // the renewal task waits for its first tick
    return f;
  }
  // Moves the clock to the next tick and waits until the renewal task is back waiting.
  void tick() {
    clock.Advance(kDefaultLeaseTTL / 3);
    clock.AwaitSleepers(1);
  }
  void release() {
    int fd = ::open(fifo.c_str(), O_WRONLY);  // blocks until the command reads
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x\n", 2), 2);
    ::close(fd);
  }
  int leaseWrites() {
    int n = 0;
    for (const auto& r : hive.Requests()) n += r.method == "POST" && r.path == kHead;
    return n;
  }

  looprig::Task t;
  standin::hive_store::HiveStore hive;
  base::http::Server server;
  std::shared_ptr<HTTPStore> store;
  base::FakeClock clock;
  std::string fifo;
};

TEST(RunLeased, RenewsEveryThirdOfItsTimeAndReleasesAtTheEnd) {
  base::log::CapturedDefaultLog log;
  LeasedTask lt;
  lt.scriptLongRun();
  const base::Time start = lt.clock.Now();
  Lease mine = lt.lease("host-a");
  auto run = lt.start(mine);
  EXPECT_EQ(lt.leaseWrites(), 1) << "acquired once";

  for (int k = 1; k <= 3; ++k) {
    lt.tick();
    auto held = mine.Current(kCtx);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(held->Holder, "host-a");
    EXPECT_EQ(held->Until, start + base::kSecond * (20 * k) + kDefaultLeaseTTL) << "renewal " << k;
  }
  EXPECT_EQ(lt.leaseWrites(), 4);

  Lease other = lt.lease("host-b");
  // The first run's one model call comes in its own time; count from after it, while its
  // command waits for the FIFO and nothing else of it can reach the model.
  while (lt.t.model.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto requestsBefore = lt.t.model.requests().size();
  auto second = RunLeased(kCtx, other, lt.t.runner);
  ASSERT_TRUE(second.error);
  EXPECT_TRUE(second.error->is(ErrLeaseHeld));
  EXPECT_EQ(second.error->message().rfind("another executor holds the lease: host-a, until ", 0), 0u)
      << second.error->message();
  EXPECT_EQ(lt.t.model.requests().size(), requestsBefore) << "the second run ran something";

  lt.hive.AddScript({.method = "POST", .path = kHead, .status = 500, .body = "boom", .count = 1});
  lt.tick();
  EXPECT_EQ(log.count("lease renewal failed; retrying"), 1);
  EXPECT_TRUE(log.has("err=\"store: 500 Internal Server Error: boom\""));
  lt.tick();
  EXPECT_EQ(mine.Current(kCtx)->Until, start + base::kSecond * 100 + kDefaultLeaseTTL) << "the next tick renews";

  lt.release();
  LeasedRun done = run.get();
  ASSERT_FALSE(done.error) << done.error->message();
  EXPECT_EQ(done.result.Status, "done");
  EXPECT_EQ(done.result.Text, "all done");
  EXPECT_EQ(log.count("lease renewal failed; retrying"), 1) << "one failed tick, one warning";
  EXPECT_TRUE(other.Acquire(kCtx)) << "a released lease is free at once";
}

// A lost lease ends the run at the tick that finds it lost, and the run reports why.
TEST(RunLeased, ALostLeaseStopsTheRunWithItsCause) {
  struct Case {
    const char* name;
    std::function<void(LeasedTask&)> lose;
    int ticks;  // the tick at which the loss is seen
    std::string want;
    const base::Error* sentinel;
  };
  const std::vector<Case> cases = {
      {"another holder wrote the lease",
       [](LeasedTask& lt) {
         auto head = lt.store->GetHead(kCtx, "hive-t1.lease");
         ASSERT_TRUE(head);
         ASSERT_TRUE(lt.store->CASHead(kCtx, "hive-t1.lease", head->Version, head->Data));
       },
       1, "another executor has taken over this agent", &ErrTakenOver},
      // Failures at 20, 40 and 60 s are within the time to live of the last success.
      {"every renewal fails",
       [](LeasedTask& lt) {
         lt.hive.AddScript({.method = "POST", .path = kHead, .status = 500, .body = "boom", .count = -1});
       },
       4, "the lease could not be renewed: store: 500 Internal Server Error: boom", &ErrLeaseLost},
  };
  for (const auto& tc : cases) {
    base::log::CapturedDefaultLog log;
    LeasedTask lt;
    lt.scriptLongRun();
    Lease mine = lt.lease("host-a");
    auto run = lt.start(mine);
    tc.lose(lt);
    for (int k = 1; k < tc.ticks; ++k) lt.tick();
    EXPECT_EQ(log.count("lease renewal failed; retrying"), tc.ticks - 1) << tc.name;
    EXPECT_EQ(run.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << tc.name << ": stopped early";
    lt.clock.Advance(kDefaultLeaseTTL / 3);
    LeasedRun lost = run.get();
    ASSERT_TRUE(lost.error) << tc.name;
    EXPECT_EQ(lost.error->message(), tc.want) << tc.name;
    EXPECT_TRUE(lost.error->is(*tc.sentinel)) << tc.name;
    EXPECT_EQ(lost.result.Status, "") << tc.name;
    EXPECT_NE(lt.t.kinds().back(), "done") << tc.name << ": the cut-off run went on";
  }
}

TEST(RunLeased, AModelErrorLeavesTheLeaseToLapse) {
  LeasedTask lt;
  lt.t.model.script(500, {{"error", {{"message", "the model is down"}}}});
  Lease mine = lt.lease("host-a");
  LeasedRun r = RunLeased(kCtx, mine, lt.t.runner);
  ASSERT_TRUE(r.error);
  EXPECT_FALSE(r.error->is(ErrLeaseLost)) << r.error->message();
  Lease other = lt.lease("host-b");
  EXPECT_FALSE(other.Acquire(kCtx)) << "the lease was released after an error";
  lt.clock.Advance(kDefaultLeaseTTL);
  EXPECT_TRUE(other.Acquire(kCtx)) << "the lease did not lapse";
}

}  // namespace
}  // namespace agent
