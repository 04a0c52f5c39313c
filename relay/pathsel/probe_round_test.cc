// Probe rounds and their timing: tries run together, each is cut at its deadline on the
// selector's clock, a round whose context ends records nothing, and Run waits its period
// after each round. The last test probes real TCP listeners on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http/dial.h"
#include "relay/pathsel/selector.h"
#include "testing/standin/closed_port.h"

namespace pathsel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A FakeClock that also notes every wait it is asked for: when and for how long.
class RecordingClock : public base::FakeClock {
 public:
  struct Wait {
    base::Time at;
    base::Duration d;
  };
  bool Sleep(const base::Context& ctx, base::Duration d) const override {
    {
      std::lock_guard lock(mu_);
      waits_.push_back({Now(), d});
    }
    cv_.notify_all();
    return FakeClock::Sleep(ctx, d);
  }
  // Blocks until `n` waits of length `d` have begun; returns the n-th.
  Wait AwaitWait(base::Duration d, size_t n) const {
    std::unique_lock lock(mu_);
    Wait found;
    cv_.wait(lock, [&] {
      size_t seen = 0;
      for (const Wait& w : waits_) {
        if (w.d == d && ++seen == n) {
          found = w;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<Wait> waits_;
};

// Lets a test see tries in flight and let them go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool open = false;

  // Called by a probe: counts it, then waits until the gate opens or the try's context ends.
  void Pass(const base::Context& ctx) {
    base::DoneCallback wake = ctx.OnDone([this] {
      { std::lock_guard lock(mu); }
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    started++;
    cv.notify_all();
    cv.wait(lock, [&] { return open || ctx.Done(); });
  }
  void AwaitStarted(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started >= n; });
  }
  void Open() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(SelectorRound, AllTriesRunAtOnce) {
  base::FakeClock clock;
  auto sel = New({"a", "b", "c"}, clock);
  const int all = 3 * sel->Tries;
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0;
  bool allIn = false, gaveUp = false;
  sel->Round(base::Background(), [&](const base::Context&, const std::string&) -> base::Result<base::Duration> {
    std::unique_lock lock(mu);
    if (++inFlight == all) allIn = true;
    cv.notify_all();
    // Bounded in real time only so that tries run one after another fail instead of hanging.
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return allIn; })) {
      gaveUp = true;
      allIn = true;
      cv.notify_all();
    }
    return base::kMillisecond;
  });
  EXPECT_FALSE(gaveUp);
  for (const char* a : {"a", "b", "c"}) EXPECT_DOUBLE_EQ(sel->StatsOf(a).Loss, 0) << a;
  EXPECT_THAT(sel->Ranked(), ElementsAre("a", "b", "c"));
}

TEST(SelectorRound, TryDeadlineOnTheClock) {
  struct Case {
    const char* name;
    base::Duration advance;  // the clock moves this far while the try is in flight
    bool answered;
  };
  const Case cases[] = {
      {"answer just before the deadline", base::Duration::Milliseconds(4999), true},
      {"answer at the deadline is lost", base::kSecond * 5, false},
      {"answer long after the deadline is lost", base::kMinute, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    auto sel = New({"a"}, clock);
    sel->Tries = 1;
    Gate gate;
    std::thread round([&] {
      sel->Round(base::Background(), [&](const base::Context& ctx, const std::string&) -> base::Result<base::Duration> {
        gate.Pass(ctx);
        return base::kMillisecond;  // even when the deadline has passed
      });
    });
    gate.AwaitStarted(1);
    clock.AwaitSleepers(1);  // the round waits for its deadline
    clock.Advance(c.advance);
    if (c.answered) gate.Open();
    round.join();
    EXPECT_DOUBLE_EQ(sel->StatsOf("a").Loss, c.answered ? 0 : 1);
  }
}

TEST(SelectorRound, EndedContextRecordsNothing) {
  base::FakeClock clock;
  auto sel = New({"a", "b"}, clock);
  std::vector<std::string> switches;
  sel->OnSwitch = [&](const std::string& from, const std::string& to) { switches.push_back(from + ">" + to); };
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Gate slow, fast;
  std::thread round([&, ctx = ctx] {
    sel->Round(ctx, [&](const base::Context& tryCtx, const std::string& a) -> base::Result<base::Duration> {
      if (a == "b") {
        std::lock_guard lock(fast.mu);
        fast.started++;
        fast.cv.notify_all();
        return base::kMillisecond;
      }
      slow.Pass(tryCtx);
      return base::Error("canceled");
    });
  });
  fast.AwaitStarted(sel->Tries);
  slow.AwaitStarted(sel->Tries);
  cancel();  // recorded, this round would move to b at once: a lost every try
  round.join();
  EXPECT_EQ(sel->Current(), "a");
  EXPECT_THAT(switches, IsEmpty());
  EXPECT_TRUE(std::isinf(sel->StatsOf("b").Score));
  EXPECT_THAT(sel->Ranked(), IsEmpty());
}

TEST(SelectorRound, ThrowingProbeLosesItsTry) {
  base::FakeClock clock;
  auto sel = New({"a", "b"}, clock);
  sel->Round(base::Background(), [](const base::Context&, const std::string& a) -> base::Result<base::Duration> {
    if (a == "a") throw std::runtime_error("probe broke");
    return base::kMillisecond;
  });
  EXPECT_DOUBLE_EQ(sel->StatsOf("a").Loss, 1);
  EXPECT_EQ(sel->Current(), "b");
}

TEST(SelectorRun, RoundsWaitTheirPeriodAfterEachRound) {
  struct Case {
    const char* name;
    base::Duration period, roundTakes;
  };
  const Case cases[] = {
      {"instant rounds", base::kMinute, base::Duration()},
      {"the period starts when the round ends", base::kMinute, base::kSecond * 2},
      {"a round longer than the period", base::kSecond, base::kSecond * 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingClock clock;
    const base::Time t0 = clock.Now();
    auto sel = New({"a"}, clock);
    sel->Tries = 1;
    ASSERT_NE(c.period, sel->Timeout);  // the waits are told apart by their length
    std::mutex mu;
    std::vector<base::Time> starts;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::thread run([&, ctx = ctx] {
      sel->Run(ctx, [&](const base::Context&, const std::string&) -> base::Result<base::Duration> {
        {
          std::lock_guard lock(mu);
          starts.push_back(clock.Now());
        }
        clock.Advance(c.roundTakes);
        return base::kMillisecond;
      }, c.period);
    });
    const base::Duration cycle = c.roundTakes + c.period;
    for (int k = 0; k < 3; k++) {
      RecordingClock::Wait w = clock.AwaitWait(c.period, size_t(k + 1));
      EXPECT_EQ(w.at, t0 + cycle * k + c.roundTakes) << "pause " << k;
      clock.AwaitSleepers(1);
      clock.Advance(c.period);
    }
    clock.AwaitWait(c.period, 4);
    cancel();  // ends Run in its pause
    run.join();
    std::lock_guard lock(mu);
    ASSERT_EQ(starts.size(), 4u);
    for (int k = 0; k < 4; k++) EXPECT_EQ(starts[k], t0 + cycle * k) << "round " << k;
    EXPECT_DOUBLE_EQ(sel->StatsOf("a").Loss, 0);
  }
}

TEST(SelectorRun, EndedContextStopsAtOnce) {
  base::FakeClock clock;
  auto sel = New({"a"}, clock);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  int calls = 0;
  sel->Run(ctx, [&](const base::Context&, const std::string&) -> base::Result<base::Duration> {
    calls++;
    return base::kMillisecond;
  }, base::kMinute);
  EXPECT_EQ(calls, 0);
}

// A socket listening on 127.0.0.1 on a port of the kernel's choice.
class Port {
 public:
  Port() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    listen(fd_, 64);  // the kernel completes the handshakes; nobody needs to accept
  }
  ~Port() {
    if (fd_ >= 0) close(fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(SelectorRound, RealTCPProbe) {
  Port live;
  const standin::ClosedPort dead;
  auto sel = New({dead.addr(), live.Addr()});
  sel->Timeout = base::kSecond * 5;
  std::vector<std::string> switches;
  sel->OnSwitch = [&](const std::string& from, const std::string& to) { switches.push_back(from + ">" + to); };
  Probe connect = [](const base::Context& ctx, const std::string& addr) -> base::Result<base::Duration> {
    auto start = std::chrono::steady_clock::now();
    base::Result<int> fd = base::http::DialTCP(ctx, addr, base::Duration(), base::Duration());
    if (!fd) return fd.error();
    close(*fd);
    return base::Duration::From(std::chrono::steady_clock::now() - start);
  };
  sel->Round(base::Background(), connect);
  EXPECT_EQ(sel->Current(), live.Addr());
  EXPECT_THAT(switches, ElementsAre(dead.addr() + ">" + live.Addr()));
  EXPECT_THAT(sel->Ranked(), ElementsAre(live.Addr()));
  EXPECT_DOUBLE_EQ(sel->StatsOf(dead.addr()).Loss, 1);
  EXPECT_GT(sel->StatsOf(live.Addr()).Latency, base::Duration());
}

}  // namespace
}  // namespace pathsel
