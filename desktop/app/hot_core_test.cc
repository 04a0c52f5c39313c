/*
 * Runs the loader against real files in a temporary folder: the fixture stages three small builds,
 * and each test writes a pointer and a state, calls the loader and reads both files back. The
 * cases follow a build through counted starts, digest checks, fallback, the timed watch,
 * confirmation and announcement. Only the watch test needs a second thread, with a fake clock in
 * place of the 45-second wait.
 */
#include "desktop/app/hot_core.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/fs.h"

namespace desktop {
namespace {

// A core data folder with staged builds 1.1.0 and 1.2.0 (program and sidecar each).
class HotCore : public ::testing::Test {
 protected:
  // Each program's content is "core " plus its version, so every build has its own digest. The
  // sidecar ends in a line feed, which the loader has to trim before comparing.
  void SetUp() override {
    for (const char* v : {"1.1.0", "1.2.0", "1.3.0"}) {
      std::string dir = tmp_.Path(std::string("cores/") + v);
      ASSERT_TRUE(base::fs::MkdirAll(dir));
      ASSERT_TRUE(base::fs::WriteAtomic(dir + "/tembramesh-core", std::string("core ") + v, 0755));
      ASSERT_TRUE(base::fs::WriteAtomic(dir + "/tembramesh-core.sha256", digest(v) + "\n"));
    }
  }
  // Computed from the expected content, not read from the folder, so it stays the original digest
  // after a test alters the program.
  static std::string digest(const std::string& v) { return Sha256Hex("core " + v); }
  std::string folder() { return tmp_.path(); }
  std::string program(const std::string& v) { return tmp_.Path("cores/" + v + "/tembramesh-core"); }
  void pointTo(const std::string& json) { ASSERT_TRUE(base::fs::WriteAtomic(CoreActivePath(folder()), json)); }
  void state(const ShellUpdateState& s) { ASSERT_TRUE(WriteUpdateState(CoreStatePath(folder()), s)); }
  ShellUpdateState state() { return ReadUpdateState(CoreStatePath(folder())); }

  base::fs::TempDir tmp_;
  // Nothing is staged at this path: ChooseCore returns the shipped path as given, without checking
  // it.
  const std::string shipped_ = "/opt/tembra/tembramesh-core";
};

// Each row stores a count, makes one choice and looks at the count afterwards. From 0 and 1 the
// build runs and 1 or 2 is saved; from 2 the count passes the limit, the build is marked bad and
// the count returns to 0. The row with 4294967295, the largest 32-bit value, shows that counting
// one more does not wrap round to an allowed number.
TEST_F(HotCore, PendingStartsAreCountedAndTheThirdFallsBack) {
  struct Case {
    uint32_t attempts;
    std::string chosen;  // empty: the previous build 1.1.0
    uint32_t after;
  } cases[] = {{0, "1.2.0", 1}, {1, "1.2.0", 2}, {2, "", 0}, {4294967295u, "", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempts);
    pointTo(R"({"version":"1.2.0","sha256":")" + digest("1.2.0") + R"("})");
    // The install id has no part in the choice; it is set to show that rewriting the state keeps
    // members the loader does not touch.
    state({.pendingVersion = "1.2.0", .previousVersion = "1.1.0", .attempts = c.attempts, .installId = "keep"});
    CoreChoice choice = ChooseCore(folder(), shipped_);
    ShellUpdateState s = state();
    EXPECT_EQ(s.attempts, c.after);
    EXPECT_EQ(s.installId, "keep");
    if (!c.chosen.empty()) {
      EXPECT_EQ(choice.version, "1.2.0");
      EXPECT_EQ(choice.path, program("1.2.0"));
      continue;
    }
    EXPECT_EQ(choice.version, "1.1.0");
    EXPECT_EQ(choice.path, program("1.1.0"));
    EXPECT_EQ(s.badVersions, std::vector<std::string>{"1.2.0"});
    EXPECT_EQ(s.pendingVersion, "");
    EXPECT_EQ(s.previousVersion, "") << "the previous build is in use now";
    // The pointer names the previous build with the digest it was checked against.
    EXPECT_EQ(*base::fs::ReadFile(CoreActivePath(folder())),
              "{\n  \"version\": \"1.1.0\",\n  \"sha256\": \"" + digest("1.1.0") + "\"\n}");
    // That start is not counted; the next choice runs 1.1.0 as it is.
    EXPECT_EQ(ChooseCore(folder(), shipped_).version, "1.1.0");
    // The fallback left no pending version, so starting 1.1.0 again adds nothing to the count.
    EXPECT_EQ(state().attempts, 0u);
  }
}

TEST_F(HotCore, ThePointerAndTheProgramMustCheckOut) {
  // The digest in capitals has to be accepted, since the loader lowers the expected value before
  // comparing.
  std::string upper = digest("1.2.0");
  for (char& ch : upper) ch = char(std::toupper(ch));
  // Each pointer is tried with no state file, so no build is pending or bad and the pointer and
  // digest checks alone decide. The digest of 1.1.0 on 1.2.0 is well formed but belongs to another
  // program; 9.9.9 is a valid name with no folder behind it.
  struct Case {
    std::string pointer;
    std::string version;  // empty: the shipped core
  } cases[] = {
      {R"({"version":"1.2.0","sha256":")" + upper + R"("})", "1.2.0"},
      {R"({"version":"1.2.0"})", "1.2.0"},  // the sidecar vouches for it
      {R"({"version":"1.2.0","sha256":")" + digest("1.1.0") + R"("})", ""},
      {R"({"version":"../x"})", ""},
      {R"({"version":"a/b"})", ""},
      {R"({"version":"a\\b"})", ""},
      {R"({"version":""})", ""},
      {R"({"version":"1.2.0","version":"1.2.0"})", ""},
      {R"({"sha256":"00"})", ""},
      {R"({"version":"9.9.9"})", ""},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    pointTo(c.pointer);
    CoreChoice choice = ChooseCore(folder(), shipped_);
    EXPECT_EQ(choice.version, c.version) << c.pointer;
    EXPECT_EQ(choice.path, c.version.empty() ? shipped_ : program(c.version)) << c.pointer;
  }
  EXPECT_FALSE(base::fs::Exists(CoreStatePath(folder()))) << "a build that is not pending is not counted";

  // Without a pointer digest, only a matching sidecar lets a build run.
  pointTo(R"({"version":"1.2.0"})");
  // The sidecar still holds the digest of the old content, so the changed program no longer
  // matches.
  ASSERT_TRUE(base::fs::WriteAtomic(tmp_.Path("cores/1.2.0/tembramesh-core"), "changed on disk"));
  EXPECT_EQ(ChooseCore(folder(), shipped_).path, shipped_);
  ASSERT_TRUE(base::fs::Remove(tmp_.Path("cores/1.2.0/tembramesh-core.sha256")));
  // An empty sidecar is no digest at all, and the build is refused before its program is hashed.
  ASSERT_TRUE(base::fs::WriteAtomic(tmp_.Path("cores/1.2.0/tembramesh-core.sha256"), ""));
  EXPECT_EQ(ChooseCore(folder(), shipped_).path, shipped_);
  // With a digest passed in, the now empty sidecar is not consulted, so the error is the mismatch
  // and not a missing digest.
  auto err = HotCorePath(folder(), "1.2.0", {"1.2.0", digest("1.2.0")});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "sha256 mismatch for core 1.2.0: expected " + digest("1.2.0") + ", got " +
                                       Sha256Hex("changed on disk"));
  EXPECT_EQ(HotCorePath(folder(), "2.0.0", {"2.0.0", ""}).error().message(),
            "missing core binary " + tmp_.Path("cores/2.0.0/tembramesh-core"));
  EXPECT_EQ(ChooseCore(std::nullopt, shipped_).path, shipped_);
}

TEST_F(HotCore, ABadVersionRunsThePreviousOnlyWhenItIsUsable) {
  pointTo(R"({"version":"1.2.0"})");
  // In every row 1.2.0 is already marked bad, so the choice goes straight to the fallback. It
  // succeeds only for a previous build that is named, staged and not bad itself.
  struct Case {
    std::string previous;
    std::vector<std::string> bad;
    std::string version;
  } cases[] = {
      {"1.1.0", {"1.2.0"}, "1.1.0"},
      {"1.1.0", {"1.2.0", "1.1.0"}, ""},
      {"", {"1.2.0"}, ""},
      {"0.9.0", {"1.2.0"}, ""},  // not staged
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.previous);
    pointTo(R"({"version":"1.2.0"})");
    state({.previousVersion = c.previous, .badVersions = c.bad});
    EXPECT_EQ(ChooseCore(folder(), shipped_).version, c.version);
    // When the fallback finds nothing usable, the pointer must keep its exact bytes and the state
    // its previous version.
    if (c.version.empty()) {
      EXPECT_EQ(*base::fs::ReadFile(CoreActivePath(folder())), R"({"version":"1.2.0"})") << "files untouched";
      EXPECT_EQ(state().previousVersion, c.previous);
    }
  }
}

// Runs the watch once with one recorded start and once with two; only the second may reject the
// build, remove the pointer and restart.
TEST_F(HotCore, TheWatchdogRejectsOnlyASecondUnconfirmedStart) {
  for (uint32_t attempts : {1u, 2u}) {
    SCOPED_TRACE(attempts);
    pointTo(R"({"version":"1.2.0"})");
    state({.pendingVersion = "1.2.0", .attempts = attempts});
    base::FakeClock clock;
    std::vector<std::string> logs;
    int restarts = 0;
    bool rejected = false;
    std::thread watch([&] {
      rejected = WatchHotCore(clock, base::Background(), folder(), "1.2.0", [&] { ++restarts; },
                              [&](const std::string& l) { logs.push_back(l); });
    });
    // The watch must be asleep before the clock moves, or its 45 seconds would be counted from a
    // later time.
    clock.AwaitSleepers(1);
    // 44 seconds leave the watch sleeping and the state unchanged; the one second added below
    // completes the 45.
    clock.Advance(base::kSecond * 44);
    clock.AwaitSleepers(1);
    EXPECT_EQ(state().attempts, attempts) << "not before 45 seconds";
    clock.Advance(base::kSecond);
    // The watch thread writes the result, the log and the restart count, so they are read only
    // after the join.
    watch.join();
    EXPECT_EQ(rejected, attempts == 2);
    EXPECT_EQ(restarts, attempts == 2 ? 1 : 0);
    if (attempts == 1) {
      EXPECT_TRUE(logs.empty());
      EXPECT_TRUE(base::fs::Exists(CoreActivePath(folder())));
      continue;
    }
    EXPECT_EQ(logs, std::vector<std::string>{"[core-loader] hot core 1.2.0 failed health-ok twice; falling back to bundled core"});
    EXPECT_FALSE(base::fs::Exists(CoreActivePath(folder())));
    EXPECT_EQ(state().badVersions, std::vector<std::string>{"1.2.0"});
  }
}

// Confirming 1.2.0 clears its pending mark and count but keeps 1.1.0 as the previous build. The
// announcement checks then go from no pointer to a good one, a differing version, a broken pointer
// and a bad version.
TEST_F(HotCore, ConfirmationAndAnnouncements) {
  state({.pendingVersion = "1.2.0", .previousVersion = "1.1.0", .attempts = 1});
  ConfirmHotCore(folder(), "1.1.0");
  EXPECT_EQ(state().attempts, 1u) << "another version's health confirms nothing";
  ConfirmHotCore(folder(), "1.2.0");
  EXPECT_EQ(state().pendingVersion, "");
  EXPECT_EQ(state().attempts, 0u);
  EXPECT_EQ(state().previousVersion, "1.1.0");

  EXPECT_EQ(CoreUpdatedRefusal(folder(), "1.3.0"), "read cores/active.json: open " + CoreActivePath(folder()) +
                                                       ": no such file or directory");
  pointTo(R"({"version":"1.3.0","sha256":")" + digest("1.3.0") + R"("})");
  EXPECT_EQ(CoreUpdatedRefusal(folder(), "1.3.0"), std::nullopt);
  EXPECT_EQ(CoreUpdatedRefusal(folder(), "1.2.9"), "active.json version 1.3.0 does not match core-updated 1.2.9");
  pointTo("{");
  EXPECT_EQ(CoreUpdatedRefusal(folder(), "1.3.0"), "parse cores/active.json: not a JSON object");
  // The broken pointer is still in place, yet the answer names the bad list, because that is
  // checked before the pointer is read.
  state({.badVersions = {"1.3.0"}});
  EXPECT_EQ(CoreUpdatedRefusal(folder(), "1.3.0"), "core 1.3.0 is in bad_versions");
}

}  // namespace
}  // namespace desktop
