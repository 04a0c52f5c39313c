/*
 * Drives specInstallFor through repeated passes over a temporary folder and a fake clock, and
 * checks specReports on its own. A pass finds the program, leaves a request file for the client,
 * or ends the wait with an error text. Two things carry over between passes: the files on disk and
 * `since`, which is zero while no wait runs.
 */
#include "garnock/node/engines/install_requests.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "garnock/node/engines/engine_specs.h"

namespace garnock {
namespace {

// Member order matters: `requests`, `engine` and `need` are built from members declared above
// them. Neither folder is created here, so the first pass has to make `requests` itself.
struct folders {
  base::fs::TempDir dir;
  std::string requests = dir.Path("requests");
  std::string engine = dir.Path("engines/x/1");
  std::string need = base::fs::Join(requests, "need-engine-x");
  fit::EngineSpec spec{.ID = "x", .Version = "1", .Exe = "srv"};
  base::FakeClock clock{base::Time::Unix(1'700'000'000)};
  base::Time since;

  std::pair<bool, std::string> pass() {
    auto r = specInstallFor(requests, engine, since, clock.Now(), spec);
    // The time moves after the call, so passes with no clock change between them run 0, 2 and 4
    // seconds from the start.
    clock.Advance(base::kSecond * 2);
    return r;
  }
};

TEST(InstallRequests, OneRequestAtATimeUntilTheProgramIsThere) {
  folders f;
  EXPECT_EQ(f.pass(), std::make_pair(false, std::string()));
  auto text = base::fs::ReadFile(f.need);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "2023-11-14T22:13:20Z");
  struct stat st{};
  ASSERT_EQ(::stat(f.need.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(f.requests.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // While the request stands nothing is written; after the client deletes it without
  // installing anything, it is asked again.
  EXPECT_FALSE(f.pass().first);
  EXPECT_EQ(*base::fs::ReadFile(f.need), "2023-11-14T22:13:20Z");
  ASSERT_TRUE(base::fs::Remove(f.need));
  EXPECT_FALSE(f.pass().first);
  // This third pass runs 4 seconds after the first, so the later time shows a newly written
  // request.
  EXPECT_EQ(*base::fs::ReadFile(f.need), "2023-11-14T22:13:24Z");

  // A folder where the program belongs is no program.
  ASSERT_TRUE(base::fs::MkdirAll(base::fs::Join(f.engine, "srv")));
  EXPECT_FALSE(f.pass().first);
  ASSERT_TRUE(base::fs::Remove(base::fs::Join(f.engine, "srv")));
  ASSERT_TRUE(base::fs::WriteAtomic(base::fs::Join(f.engine, "srv"), "#!/bin/sh\n", 0755));
  EXPECT_EQ(f.pass(), std::make_pair(true, std::string()));
  EXPECT_TRUE(f.since.IsZero());
}

TEST(InstallRequests, TheClientsFailureEndsTheWait) {
  folders f;
  EXPECT_FALSE(f.pass().first);
  // The trailing newline must not reach the error text expected below.
  ASSERT_TRUE(base::fs::WriteAtomic(base::fs::Join(f.requests, "failed-engine-x"), "disk full\n", 0644));
  EXPECT_EQ(f.pass(), std::make_pair(false, std::string("install failed: disk full")));
  // The failure is used up by the pass that reports it, so it cannot end the next wait too.
  EXPECT_FALSE(base::fs::Exists(base::fs::Join(f.requests, "failed-engine-x")));
  EXPECT_TRUE(f.since.IsZero());

  // With no requests folder there is nowhere to ask, so the pass fails at once instead of waiting.
  base::Time since;
  EXPECT_EQ(specInstallFor("", f.engine, since, f.clock.Now(), f.spec).second, "engine x is not installed on this node");
}

TEST(InstallRequests, TheClientHasThreeHours) {
  folders f;
  const base::Time first = f.clock.Now();
  EXPECT_FALSE(f.pass().first);
  ASSERT_TRUE(base::fs::Remove(f.need));
  // Exactly three hours is still in time, and the request is written again; one second more ends
  // the wait.
  f.clock.Set(first + base::kHour * 3);
  EXPECT_EQ(f.pass().second, "");
  ASSERT_TRUE(base::fs::Remove(f.need));
  f.clock.Set(first + base::kHour * 3 + base::kSecond);
  EXPECT_EQ(f.pass().second, "the client did not install engine x in time");
  EXPECT_FALSE(base::fs::Exists(f.need));
  // The next pass starts a new wait with a new request.
  EXPECT_EQ(f.pass().second, "");
  // The pass that timed out ran at 3 h 1 s and moved the clock by 2 s, so the new wait starts at 3
  // h 3 s.
  EXPECT_EQ(f.since, first + base::kHour * 3 + base::kSecond * 3);
  EXPECT_TRUE(base::fs::Exists(f.need));
}

TEST(InstallRequests, ReportsOfTheOfferedEngines) {
  EXPECT_TRUE(specReports({}).empty());
  std::map<std::string, fit::EngineSpec> specs = {
      {"b", {.ID = "b", .Version = "2", .Roles = {"chat"}, .MaxParallel = 4, .ResumeFast = true, .Determinism = "exact"}},
      {"B", {.ID = "B", .Version = "1", .Roles = {"embedding"}}},
      {"a", {.ID = "a", .Version = "1", .Roles = {"chat"}, .MaxParallel = -2}}};
  // The order is that of the map's keys by byte, "B" before "a". A MaxParallel left unset and one
  // of -2 both become 1.
  std::vector<EngineReport> want = {
      {.ID = "B", .Version = "1", .Roles = {"embedding"}, .MaxParallel = 1},
      {.ID = "a", .Version = "1", .Roles = {"chat"}, .MaxParallel = 1},
      {.ID = "b", .Version = "2", .Roles = {"chat"}, .Determinism = "exact", .MaxParallel = 4, .ResumeFast = true}};
  EXPECT_EQ(specReports(specs), want);
}

}  // namespace
}  // namespace garnock
