/*
 * Drives the scale decision with hand-set clocks and loads, carrying one state through successive
 * calls to show when its timers start, fire and clear. Further tests cover window parsing and the
 * warm floor, and the messages that catalog validation gives for bad scaling settings. Time moves
 * only when a test changes the input's `Now`, so the threshold seconds can be hit exactly.
 */
#include "garnock/sched/scale_decision.h"

#include <gtest/gtest.h>

#include "garnock/controller/start_checks.h"

namespace garnock {
namespace {

const base::Time kT0 = base::Time::Unix(1'781'000'000);

TEST(DecideScale, BoundsComeFirstAndLeaveTimersAlone) {
  ScalePolicy p;
  scaleState st;
  // A load of 100 would count as hot, so the untouched timer at the end proves that the bounds
  // return before any timer runs.
  auto [n, why] = decideScale(p, st, {.Replicas = 2, .Floor = 3, .Max = 4, .Load = 100, .Now = kT0});
  EXPECT_EQ(n, 3);
  EXPECT_EQ(why, "below the floor");
  std::tie(n, why) = decideScale(p, st, {.Replicas = 5, .Floor = 1, .Max = 4, .Load = 100, .Now = kT0});
  EXPECT_EQ(n, 4);
  EXPECT_EQ(why, "above the maximum");
  EXPECT_EQ(st.HotSince, base::Time{});
}

TEST(DecideScale, HighLoadWaitsThenAddsOneThenCoolsDown) {
  ScalePolicy p;
  scaleState st;
  // 7 requests over 2 * 4 slots is 0.875, above the default high mark, so the first call only
  // starts the timer.
  scaleInput in{.Replicas = 2, .Floor = 1, .Max = 4, .Slots = 4, .Load = 7, .Now = kT0};
  auto [n, why] = decideScale(p, st, in);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(why, "");
  EXPECT_EQ(st.HotSince, kT0);

  // One second short of the default wait; the next step lands exactly on 30 seconds, which is
  // enough.
  in.Now = kT0 + base::kSecond * 29;
  EXPECT_EQ(decideScale(p, st, in).first, 2);
  in.Now = kT0 + base::kSecond * 30;
  std::tie(n, why) = decideScale(p, st, in);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(why, "load stayed above the high mark");

  // The caller applies the returned count itself; the decision never changes its input.
  in.Replicas = 3;
  in.Load = 100;
  in.Now = in.Now + base::kSecond * 10;
  std::tie(n, why) = decideScale(p, st, in);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(why, "cooling down");
  // Scaling up cleared the timer, so this call starts it afresh at its own time.
  EXPECT_EQ(st.HotSince, in.Now) << "the hot timer runs through the cooldown";
}

TEST(DecideScale, RejectionsAddAtOnceUnlessSomethingStandsInTheWay) {
  ScalePolicy p;
  // With zero load, only the rejection can make the model hot, and it skips the wait for sustained
  // load.
  const scaleInput base{.Replicas = 2, .Floor = 1, .Max = 4, .Slots = 4, .Load = 0, .Rejected = true, .Now = kT0};
  struct tc {
    const char* name;
    scaleInput in;
    base::Time lastChange;
    int64_t want;
    std::string why;
  };
  scaleInput starting = base, atMax = base;
  starting.Starting = 1;
  // At the maximum no branch applies, so the count stays and the reason is empty.
  atMax.Max = 2;
  const tc cases[] = {
      {"free to grow", base, {}, 3, "requests were turned away as overloaded"},
      {"cooldown", base, kT0 - base::kSecond * 59, 2, "cooling down"},
      {"starting", starting, {}, 2, "a replica is still starting"},
      {"at the maximum", atMax, {}, 2, ""},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    // A zero last change means no earlier scaling, so no cooldown applies.
    scaleState st{.LastChange = t.lastChange};
    auto [n, why] = decideScale(p, st, t.in);
    EXPECT_EQ(n, t.want);
    EXPECT_EQ(why, t.why);
  }
}

TEST(DecideScale, ColdDropsAfterDownAfterButNeverTheLastReplica) {
  ScalePolicy p;
  scaleState st;
  // 2 over 12 slots is about 0.17, under the low mark, and the same load on two replicas would be
  // only 0.25.
  scaleInput in{.Replicas = 3, .Floor = 0, .Max = 4, .Slots = 4, .Load = 2, .Now = kT0};
  EXPECT_EQ(decideScale(p, st, in).first, 3);
  in.Now = kT0 + base::kSecond * 299;
  EXPECT_EQ(decideScale(p, st, in).first, 3);
  in.Now = kT0 + base::kSecond * 300;
  auto [n, why] = decideScale(p, st, in);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(why, "load stayed below the low mark");

  scaleState last;
  // One idle replica is never cold, even with a floor of 0, so its timer has not started after an
  // hour.
  scaleInput one{.Replicas = 1, .Floor = 0, .Max = 4, .Slots = 4, .Load = 0, .Now = kT0};
  decideScale(p, last, one);
  one.Now = kT0 + base::kHour;
  EXPECT_EQ(decideScale(p, last, one).first, 1);
  EXPECT_EQ(last.ColdSince, base::Time{});

  // Cold also needs the load to fit one replica fewer: with the low mark at 0.5, two
  // replicas at 0.45 would reach 0.9 on one.
  ScalePolicy wide;
  wide.Low = 0.5;
  scaleState tight;
  scaleInput t{.Replicas = 2, .Floor = 0, .Max = 4, .Slots = 10, .Load = 7, .Now = kT0};
  // 7 over 20 slots is 0.35, and one replica would carry it at 0.7, so the cold timer starts.
  decideScale(wide, tight, t);
  EXPECT_EQ(tight.ColdSince, kT0);
  t.Load = 9;
  decideScale(wide, tight, t);
  EXPECT_EQ(tight.ColdSince, base::Time{});
}

TEST(DecideScale, ZeroReplicasWithLoadScaleToOne) {
  ScalePolicy p;
  scaleState st;
  // Even from zero replicas, load without a rejection must last for the full `UpAfter` before the
  // first one is added.
  scaleInput in{.Replicas = 0, .Floor = 0, .Max = 1, .Slots = 4, .Load = 1, .Now = kT0};
  EXPECT_EQ(decideScale(p, st, in).first, 0);
  in.Now = kT0 + p.UpAfter;
  EXPECT_EQ(decideScale(p, st, in).first, 1);
}

TEST(WarmWindows, MinutesAndActivity) {
  struct mc {
    const char* text;
    std::optional<int> want;
  };
  // The hour may have one or two digits but the minutes need exactly two, and stray characters or
  // spaces fail.
  for (const mc& t : {mc{"9:00", 540}, mc{"09:05", 545}, mc{"0:00", 0}, mc{"23:59", 1439}, mc{"24:00", {}},
                      mc{"25:00", {}}, mc{"9:60", {}}, mc{"9:0", {}}, mc{"009:00", {}}, mc{"09:00 ", {}},
                      mc{"", {}}, mc{"a9:00", {}}, mc{":00", {}}}) {
    EXPECT_EQ(minutesOf(t.text), t.want) << t.text;
  }
  const base::Time midnight = base::Time::Unix(1'781'049'600);  // a UTC midnight
  // The hour offsets below are only right if this constant is a real day boundary, so it is
  // checked first.
  ASSERT_EQ(midnight.UnixNano() / 1'000'000'000 % 86400, 0);
  auto at = [&](int h, int m) { return midnight + base::kHour * h + base::kMinute * m; };
  const WarmWindow night{.From = "22:00", .To = "06:00", .Replicas = 2};
  EXPECT_TRUE(active(night, at(23, 30)));
  // The end is exclusive: 05:59 is inside the window and 06:00 is not.
  EXPECT_TRUE(active(night, at(5, 59)));
  EXPECT_FALSE(active(night, at(6, 0)));
  EXPECT_FALSE(active(night, at(12, 0)));
  // The texts differ but parse to the same minute, and an empty span is never active.
  const WarmWindow same{.From = "09:00", .To = "9:00", .Replicas = 2};
  EXPECT_FALSE(active(same, at(9, 0)));

  CatalogModel m;
  m.WarmSchedule = {night, {.From = "5:00", .To = "7:00", .Replicas = 3}};
  // Both windows cover 05:30, and the larger count wins instead of the two adding up to 5.
  EXPECT_EQ(warmFloor(at(5, 30), m), 3);
  EXPECT_EQ(warmFloor(at(23, 0), m), 2);
  EXPECT_EQ(warmFloor(at(12, 0), m), 0);
}

TEST(ValidateScaling, FirstFailureAcrossTheCatalog) {
  auto entry = [](std::string name) {
    CatalogModel m;
    m.Name = std::move(name);
    m.Replicas = 1;
    return m;
  };
  CatalogModel fine = entry("fine");
  fine.MaxReplicas = 3;
  fine.WarmSchedule = {{.From = "9:00", .To = "17:30", .Replicas = 2}, {.From = "09:00", .To = "9:00", .Replicas = 1}};
  CatalogModel badMax = entry("a");
  badMax.Replicas = 2;
  badMax.MaxReplicas = 1;
  CatalogModel negMax = entry("neg");
  negMax.MaxReplicas = -1;
  // The target range excludes 1. In the table this entry comes after one with a bad maximum, yet
  // its error is reported first, because targets are checked over the whole catalog before the
  // other rules.
  CatalogModel badTarget = entry("z");
  badTarget.Target = 1;
  CatalogModel splitTarget = entry("s");
  // A valid target, so that the split alone causes the failure.
  splitTarget.Target = 0.9;
  splitTarget.Split = 2;
  CatalogModel splitScaled = entry("p");
  splitScaled.MaxReplicas = 2;
  // The engine kind is what disqualifies this entry; its split is left unset.
  splitScaled.Kind = "sdcpp";
  auto window = [&](WarmWindow w) {
    CatalogModel m = entry("w");
    m.WarmSchedule = {w};
    return m;
  };
  struct tc {
    const char* name;
    std::vector<CatalogModel> catalog;
    std::string want;
  };
  const tc cases[] = {
      {"all fine", {fine}, ""},
      {"targets before the rest", {badMax, badTarget}, "z: target must be in [0, 1), say 0.999"},
      {"max below replicas", {fine, badMax}, "a: max_replicas is below replicas"},
      {"negative max", {negMax}, "neg: max_replicas is below replicas"},
      {"target on a split",
       {splitTarget},
       "s: target is for whole llama.cpp models (not split models or image and video runtimes)"},
      {"scaling a picture engine",
       {splitScaled},
       "p: only whole llama.cpp models can be scaled (not split models or image and video runtimes)"},
      {"from", {window({.From = "25:00", .To = "06:00", .Replicas = 1})}, "w: warm_schedule from must be HH:MM"},
      {"to equals from",
       {window({.From = "06:00", .To = "06:00", .Replicas = 1})},
       "w: warm_schedule to must be HH:MM, different from from"},
      {"replicas 0", {window({.From = "1:00", .To = "2:00", .Replicas = 0})}, "w: warm_schedule replicas must be 1 to 64"},
      {"replicas 65", {window({.From = "1:00", .To = "2:00", .Replicas = 65})}, "w: warm_schedule replicas must be 1 to 64"},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    auto ok = validateScaling(t.catalog);
    // An empty expected text means that validation succeeded.
    EXPECT_EQ(ok ? "" : ok.error().message(), t.want);
  }
}

}  // namespace
}  // namespace garnock
