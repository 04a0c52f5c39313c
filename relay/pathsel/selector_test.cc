// The choice rules: statistics, hysteresis, failover on reported failures, list changes
// and ranking. Rounds are scripted: each address's tries answer with the given round
// trips, or are lost.
#include "relay/pathsel/selector.h"

#include <cmath>
#include <map>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pathsel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Tries = std::vector<std::optional<int>>;  // milliseconds; nullopt: lost
using Plan = std::map<std::string, Tries>;      // an address not planned loses every try
// Marks a lost try inside a Plan, so that a row such as {10, X, 10} reads as one loss among three.
const std::nullopt_t X = std::nullopt;

Tries ms(int v) { return {v, v, v}; }
Tries none() { return {X, X, X}; }

// One probe round in which every address answers as planned; Tries follows the plan.
void play(Selector& s, const Plan& plan) {
  // The round gets as many tries as the longest plan. An address with a shorter plan loses the
  // surplus tries, which raises its loss, so plans within one round are normally of equal length.
  size_t n = 0;
  for (auto& [a, t] : plan) n = std::max(n, t.size());
  s.Tries = int(n);
  // The tries of a round run at once, so the per-address counter needs its own lock. Which try
  // gets which entry does not matter, since the statistics depend on the set of round trips and
  // not on their order.
  std::mutex mu;
  std::map<std::string, size_t> next;
  s.Round(base::Background(), [&](const base::Context&, const std::string& a) -> base::Result<base::Duration> {
    size_t k;
    {
      std::lock_guard lock(mu);
      k = next[a]++;
    }
    // The plan is only read here, so this lookup needs no lock.
    auto it = plan.find(a);
    if (it == plan.end() || k >= it->second.size() || !it->second[k]) return base::Error("lost");
    return base::Duration::Milliseconds(*it->second[k]);
  });
}

// The clock is declared before the selector because the selector keeps a reference to it; members
// are destroyed in reverse order, so the clock outlives its user. The callback captures this, so a
// Watched must stay where it was built.
struct Watched {
  base::FakeClock clock;
  std::unique_ptr<Selector> sel;
  std::vector<std::string> switches;
  explicit Watched(const std::vector<std::string>& addrs, int window = 10) : sel(New(addrs, clock)) {
    sel->Window = window;
    sel->OnSwitch = [this](const std::string& from, const std::string& to) { switches.push_back(from + ">" + to); };
  }
};

// Address b is listed but not planned, so it loses its tries and cannot displace a. What is
// checked is therefore the history of a alone.
TEST(SelectorStats, FromHistory) {
  const double inf = INFINITY;
  struct Case {
    const char* name;
    int window;
    std::vector<Tries> rounds;
    double loss;
    int latencyMs;
    double score;
    bool usable;
  };
  // Scores are in nanoseconds: 2.25e7 is (1 + 10 × 0.125) × 10 ms. In the last row the window of 2
  // drops the 10 ms round and keeps three lost tries and three of 20 ms, giving loss 0.5 and (1 +
  // 5) × 20 ms = 1.2e8. One loss in three is 0.333, just over the limit of 0.3.
  const Case cases[] = {
      {"no history", 10, {}, 0, 0, inf, false},
      {"median of odd count", 10, {{10, 30, 20}}, 0, 20, 2e7, true},
      {"upper middle of even count", 10, {{10, 30}}, 0, 30, 3e7, true},
      {"one lost of three is above the limit", 10, {{10, X, 10}}, 1.0 / 3, 10, (1 + 10.0 / 3) * 1e7, false},
      {"loss weighs the score", 10, {{10, 10, 10, 10}, {10, 10, 10, X}}, 0.125, 10, 2.25e7, true},
      {"every try lost", 10, {none(), none()}, 1, 0, inf, false},
      {"rounds older than the window drop out", 2, {ms(100), ms(100), ms(10), ms(10)}, 0, 10, 1e7, true},
      {"a lost round inside the window counts", 2, {ms(10), none(), ms(20)}, 0.5, 20, 1.2e8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Watched w({"a", "b"}, c.window);
    for (const Tries& r : c.rounds) play(*w.sel, {{"a", r}});
    Stats s = w.sel->StatsOf("a");
    EXPECT_EQ(s.Addr, "a");
    EXPECT_DOUBLE_EQ(s.Loss, c.loss);
    EXPECT_EQ(s.Latency, base::Duration::Milliseconds(c.latencyMs));
    if (std::isinf(c.score)) {
      EXPECT_TRUE(std::isinf(s.Score));
    } else {
      EXPECT_DOUBLE_EQ(s.Score, c.score);
    }
    EXPECT_EQ(w.sel->Usable("a"), c.usable);
  }
}

// A window of 1 makes each round's score stand alone. With 10, earlier rounds stay in the pooled
// median and loss, so one differing round might not change the outcome a row wants to show.
TEST(SelectorRound, SwitchingRules) {
  struct Case {
    const char* name;
    std::vector<std::string> addrs;
    int window;
    std::vector<Plan> rounds;
    std::vector<std::string> current;  // after each round
    std::vector<std::string> switches;
  };
  // Here b is the faster one: 5 ms is below the 7 ms that a gain of 0.3 demands against 10 ms, so
  // while a is current each such round adds one to b's streak.
  const Plan aWins = {{"a", ms(10)}, {"b", ms(5)}};
  // For 1000 ms the threshold is 700 ms, so 699 passes, while 7 ms against 10 ms does not, the
  // comparison being strict. In the row with three addresses the winners are b, c, b, b, b and the
  // streaks 1, 1, 1, 2, 3, so the switch comes in round five. Where a stops answering, its history
  // is 3 answers in 6 tries, loss 0.5, and it is left without any streak.
  const Case cases[] = {
      {"clearly better for three rounds", {"a", "b"}, 10, {aWins, aWins, aWins}, {"a", "a", "b"}, {"a>b"}},
      {"exactly seventy percent never wins", {"a", "b"}, 10,
       {{{"a", ms(10)}, {"b", ms(7)}}, {{"a", ms(10)}, {"b", ms(7)}}, {{"a", ms(10)}, {"b", ms(7)}},
        {{"a", ms(10)}, {"b", ms(7)}}},
       {"a", "a", "a", "a"}, {}},
      {"just under seventy percent wins", {"a", "b"}, 10,
       {{{"a", ms(1000)}, {"b", ms(699)}}, {{"a", ms(1000)}, {"b", ms(699)}}, {{"a", ms(1000)}, {"b", ms(699)}}},
       {"a", "a", "b"}, {"a>b"}},
      {"a round without enough gain restarts the streak", {"a", "b"}, 1,
       {aWins, aWins, {{"a", ms(10)}, {"b", ms(7)}}, aWins, aWins, aWins},
       {"a", "a", "a", "a", "a", "b"}, {"a>b"}},
      {"the current address winning again clears the streak", {"a", "b"}, 1,
       {aWins, aWins, {{"a", ms(5)}, {"b", ms(10)}}, aWins, aWins, aWins},
       {"a", "a", "a", "a", "a", "b"}, {"a>b"}},
      {"a different challenger starts its own streak", {"a", "b", "c"}, 1,
       {{{"a", ms(10)}, {"b", ms(5)}, {"c", ms(6)}},
        {{"a", ms(10)}, {"b", ms(6)}, {"c", ms(5)}},
        {{"a", ms(10)}, {"b", ms(5)}, {"c", ms(6)}},
        {{"a", ms(10)}, {"b", ms(5)}, {"c", ms(6)}},
        {{"a", ms(10)}, {"b", ms(5)}, {"c", ms(6)}}},
       {"a", "a", "a", "a", "b"}, {"a>b"}},
      {"a current address that never answered leaves at once", {"a", "b", "c"}, 10,
       {{{"a", none()}, {"b", ms(50)}, {"c", ms(40)}}}, {"c"}, {"a>c"}},
      {"a current address above the loss limit leaves for a slower one", {"a", "b"}, 10,
       {{{"a", {10, 10, X}}, {"b", ms(50)}}}, {"b"}, {"a>b"}},
      {"a current address that stops answering leaves at the next round", {"a", "b"}, 10,
       {{{"a", ms(10)}, {"b", ms(20)}}, {{"a", none()}, {"b", ms(20)}}}, {"a", "b"}, {"a>b"}},
      {"nothing usable: the current address stays", {"a", "b"}, 10,
       {{{"a", none()}, {"b", none()}}, {{"a", none()}, {"b", {5, X, X}}}}, {"a", "a"}, {}},
      {"a slightly faster challenger never switches", {"a", "b"}, 10,
       {{{"a", ms(10)}, {"b", ms(8)}}, {{"a", ms(10)}, {"b", ms(8)}}, {{"a", ms(10)}, {"b", ms(8)}},
        {{"a", ms(10)}, {"b", ms(8)}}},
       {"a", "a", "a", "a"}, {}},
      {"one candidate", {"a"}, 10, {{{"a", none()}}, {{"a", ms(10)}}}, {"a", "a"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Watched w(c.addrs, c.window);
    std::vector<std::string> current;
    for (const Plan& p : c.rounds) {
      play(*w.sel, p);
      // Taken after every round, so a switch that comes a round too early or too late fails the
      // row even if the final address is right.
      current.push_back(w.sel->Current());
    }
    EXPECT_EQ(current, c.current);
    EXPECT_EQ(w.switches, c.switches);
  }
}

// Probe history and traffic reports are set up separately: a row without a first round leaves
// every score infinite, which forces the fallback to list order.
TEST(SelectorFailed, Failover) {
  struct Case {
    const char* name;
    std::vector<std::string> addrs;
    std::optional<Plan> before;         // one probe round first
    std::vector<std::string> reports;   // "F:x" failed, "O:x" ok
    std::string current;
    std::vector<std::string> switches;
  };
  // In the wrapping row each failover adds a round of lost tries to the address being left, so
  // nothing becomes usable and the walk goes a, b, c, a. Each switch also resets the count, which
  // is why every address takes three reports of its own.
  const Case cases[] = {
      {"three failures go to the best other address", {"a", "b", "c"},
       Plan{{"a", ms(10)}, {"b", ms(20)}, {"c", ms(12)}}, {"F:a", "F:a", "F:a"}, "c", {"a>c"}},
      {"a usable address goes before list order", {"a", "b", "c"},
       Plan{{"a", ms(10)}, {"b", none()}, {"c", ms(30)}}, {"F:a", "F:a", "F:a"}, "c", {"a>c"}},
      {"nothing usable: the list is walked in order and wraps", {"a", "b", "c"}, std::nullopt,
       {"F:a", "F:a", "F:a", "F:b", "F:b", "F:b", "F:c", "F:c", "F:c"}, "a", {"a>b", "b>c", "c>a"}},
      {"two failures do not switch", {"a", "b"}, std::nullopt, {"F:a", "F:a"}, "a", {}},
      {"a success in between restarts the count", {"a", "b"}, std::nullopt,
       {"F:a", "F:a", "O:a", "F:a", "F:a"}, "a", {}},
      {"and the third after it switches", {"a", "b"}, std::nullopt,
       {"F:a", "F:a", "O:a", "F:a", "F:a", "F:a"}, "b", {"a>b"}},
      {"a success of another address does not restart it", {"a", "b"}, std::nullopt,
       {"F:a", "F:a", "O:b", "F:a"}, "b", {"a>b"}},
      {"failures of an address that is not current", {"a", "b"}, std::nullopt,
       {"F:b", "F:b", "F:b", "F:b"}, "a", {}},
      {"one candidate ignores failures", {"a"}, Plan{{"a", ms(10)}}, {"F:a", "F:a", "F:a", "F:a"}, "a", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Watched w(c.addrs);
    if (c.before) play(*w.sel, *c.before);
    for (const std::string& r : c.reports) {
      // The first letter picks the call; substr(2) skips the letter and the colon, leaving the
      // address.
      if (r[0] == 'F') w.sel->Failed(r.substr(2));
      else w.sel->OK(r.substr(2));
    }
    EXPECT_EQ(w.sel->Current(), c.current);
    EXPECT_EQ(w.switches, c.switches);
  }
}

TEST(SelectorFailed, FailuresEnterTheHistory) {
  Watched w({"a", "b"});
  play(*w.sel, {{"a", ms(10)}, {"b", ms(20)}});
  // Three is the default FailThreshold, so the last call makes the switch.
  for (int i = 0; i < 3; i++) w.sel->Failed("a");
  ASSERT_EQ(w.sel->Current(), "b");
  // Three successful tries, then a synthetic round of three lost ones.
  EXPECT_DOUBLE_EQ(w.sel->StatsOf("a").Loss, 0.5);
  // The lost round is charged to the failing address alone.
  EXPECT_DOUBLE_EQ(w.sel->StatsOf("b").Loss, 0);
  // So a is not taken back by the next round, though it is faster.
  play(*w.sel, {{"a", ms(10)}, {"b", ms(20)}});
  // After this round a has 6 answers in 9 tries. Its loss of 0.333 is still over the limit, so it
  // cannot even be a challenger, whatever its latency.
  EXPECT_EQ(w.sel->Current(), "b");
  EXPECT_THAT(w.switches, ElementsAre("a>b"));
}

// The callback locks the selector again through Current(). Calling it with the lock held would
// make the same thread lock a plain std::mutex twice. It must also see the new address, so the
// switch has to be complete before the call.
TEST(SelectorFailed, CallbackMayCallBack) {
  base::FakeClock clock;
  auto sel = New({"a", "b"}, clock);
  std::string seen;
  sel->OnSwitch = [&](const std::string&, const std::string&) { seen = sel->Current(); };
  for (int i = 0; i < 3; i++) sel->Failed("a");
  EXPECT_EQ(seen, "b");
}

// The constructor goes through SetAddrs, which ignores an empty list, so the selector exists
// without a candidate and each call has to cope with that.
TEST(SelectorAddrs, Empty) {
  Watched w({});
  EXPECT_EQ(w.sel->Current(), "");
  EXPECT_THAT(w.sel->Addrs(), IsEmpty());
  int calls = 0;
  w.sel->Round(base::Background(), [&](const base::Context&, const std::string&) -> base::Result<base::Duration> {
    calls++;
    return base::kMillisecond;
  });
  EXPECT_EQ(calls, 0);
  // Stops at the two-address minimum, before the fallback would take the front of an empty list.
  w.sel->Failed("");
  w.sel->SetAddrs({});
  EXPECT_EQ(w.sel->Current(), "");
  EXPECT_THAT(w.sel->Ranked(), IsEmpty());
  EXPECT_THAT(w.switches, IsEmpty());
}

TEST(SelectorAddrs, SetAddrs) {
  Watched w({"a", "b", "c"});
  EXPECT_EQ(w.sel->Current(), "a");
  play(*w.sel, {{"a", ms(10)}, {"b", ms(20)}, {"c", ms(30)}});

  // The empty list is ignored, not taken as a request to remove everything.
  w.sel->SetAddrs({});
  EXPECT_THAT(w.sel->Addrs(), ElementsAre("a", "b", "c"));

  // The current address stays; b keeps its history, c loses it, d starts without.
  w.sel->SetAddrs({"d", "b", "a"});
  EXPECT_EQ(w.sel->Current(), "a");
  EXPECT_EQ(w.sel->StatsOf("b").Latency, base::Duration::Milliseconds(20));
  EXPECT_TRUE(std::isinf(w.sel->StatsOf("c").Score));
  EXPECT_TRUE(std::isinf(w.sel->StatsOf("d").Score));
  // Order follows the score, 10 ms before 20 ms, although the new list names b first; d has no
  // answers and is left out.
  EXPECT_THAT(w.sel->Ranked(), ElementsAre("a", "b"));

  // Without the current address the first new one is current, silently, and the
  // failure count starts over.
  w.sel->Failed("a");
  w.sel->Failed("a");
  w.sel->SetAddrs({"b", "d"});
  EXPECT_EQ(w.sel->Current(), "b");
  // Two failures of a came before the list change. Had the count survived, this first failure of b
  // would be the third and would switch to d.
  w.sel->Failed("b");
  w.sel->Failed("b");
  EXPECT_EQ(w.sel->Current(), "b");
  EXPECT_THAT(w.switches, IsEmpty());

  // The caller's list is copied.
  std::vector<std::string> list = {"x", "y"};
  w.sel->SetAddrs(list);
  list[0] = "z";
  EXPECT_THAT(w.sel->Addrs(), ElementsAre("x", "y"));
}

// With a window of 1 the removed history cannot influence later scores, so the timing of the
// switch depends on the streak alone.
TEST(SelectorAddrs, RemovedAddressDropsItsPendingStreak) {
  Watched w({"a", "b", "c"}, 1);
  const Plan bWins = {{"a", ms(10)}, {"b", ms(5)}, {"c", ms(20)}};
  play(*w.sel, bWins);
  play(*w.sel, bWins);
  // b stands at two rounds of the three it needs. Leaving the list must clear that, or the next
  // winning round after its return would switch at once.
  w.sel->SetAddrs({"a", "c"});
  w.sel->SetAddrs({"a", "b", "c"});
  play(*w.sel, bWins);  // b starts its streak again
  EXPECT_EQ(w.sel->Current(), "a");
  play(*w.sel, bWins);
  // The third win since b came back, and so the one that switches.
  play(*w.sel, bWins);
  EXPECT_EQ(w.sel->Current(), "b");
}

// One round per row is enough, since Ranked reads the statistics and pays no attention to which
// address is current.
TEST(SelectorRanked, Order) {
  struct Case {
    const char* name;
    std::vector<std::string> addrs;
    Plan plan;
    std::vector<std::string> want;
  };
  // The lossy address at 5 ms with half its tries lost scores (1 + 5) × 5 = 30 ms, better than the
  // 50 ms of the clean one, yet ranks behind it: loss is compared first. In the last row the
  // scores are 300, 30 and 100 ms, and c leads as the only address within the limit.
  const Case cases[] = {
      {"by score", {"a", "b", "c"}, {{"a", ms(30)}, {"b", ms(10)}, {"c", ms(20)}}, {"b", "c", "a"}},
      {"never answered is left out", {"a", "b"}, {{"a", none()}, {"b", ms(10)}}, {"b"}},
      {"equal scores keep list order", {"a", "b", "c"}, {{"a", ms(10)}, {"b", ms(10)}, {"c", ms(5)}},
       {"c", "a", "b"}},
      {"a lossy address goes behind a slow clean one", {"lossy", "clean"},
       {{"lossy", {5, X}}, {"clean", {50, 50}}}, {"clean", "lossy"}},
      {"lossy addresses are ordered by score too", {"a", "b", "c"},
       {{"a", {50, X}}, {"b", {5, X}}, {"c", {100, 100}}}, {"c", "b", "a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Watched w(c.addrs);
    play(*w.sel, c.plan);
    EXPECT_EQ(w.sel->Ranked(), c.want);
  }
}

TEST(SelectorChoose, ChooseAndUsable) {
  Watched w({"a", "b", "c"});
  play(*w.sel, {{"a", ms(10)}, {"b", {20, 20, X}}, {"c", ms(5)}});
  EXPECT_TRUE(w.sel->Usable("a"));
  EXPECT_FALSE(w.sel->Usable("b"));  // loss above the limit
  EXPECT_TRUE(w.sel->Usable("c"));
  EXPECT_FALSE(w.sel->Usable("d"));  // not listed

  w.sel->Choose("d");
  // a also stays although c is twice as fast, because c has won just one round so far.
  EXPECT_EQ(w.sel->Current(), "a");
  w.sel->Failed("a");
  w.sel->Failed("a");
  // Taken before the third failure of a, so the pending count of two has to go with the switch.
  w.sel->Choose("c");
  EXPECT_EQ(w.sel->Current(), "c");
  w.sel->Choose("a");  // and the failure count starts over
  // It would be the third failure of a if the earlier two still counted.
  w.sel->Failed("a");
  EXPECT_EQ(w.sel->Current(), "a");
  // Choose moved the current address twice without telling the callback.
  EXPECT_THAT(w.switches, IsEmpty());
}

}  // namespace
}  // namespace pathsel
