#include "agent/cell/gvisor_cell.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/cell/cell_testing.h"
#include "base/fs.h"
#include "base/proc.h"
#include "base/strings.h"

namespace agent::gvisor_cell_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using nlohmann::json;

const base::Context kCtx = base::Background();

// Waits until `done` holds, as long as a loaded machine may need.
bool waitFor(const std::function<bool()>& done) {
  // 12,000 rounds of 10 ms give about two minutes, plus the time `done` itself takes. Giving up
  // with false lets the caller's expectation fail instead of hanging the test run.
  for (int i = 0; i < 12'000; ++i) {
    if (done()) return true;
    usleep(10'000);
  }
  return false;
}

// The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type. A
// path that cannot be read gives 0, so a comparison with 0700 fails for a missing folder too.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Must match the names the cell makes itself: this process's pid, then a counter that starts at 1
// in a new cell. With pid 4242, id(2) is "agent-4242-2".
std::string id(int n) { return "agent-" + std::to_string(::getpid()) + "-" + std::to_string(n); }

void setEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

// A cell's folders in a temp folder, over either the stand-in runsc (on PATH as "runsc",
// logging every call) or the real one (over a busybox root folder).
class Sandbox {
 public:
  // The platform and fault variables are cleared first, because an earlier test in the same
  // process may have left them set and they would change what runsc is given or does.
  explicit Sandbox(bool real) {
    ws = dir.Path("ws");
    (void)base::fs::MkdirAll(ws, 0755);
    cell.Workspace = ws;
    cell.StateDir = dir.Path("state");
    cell.RootFS = dir.Path("rootfs");
    // Nothing creates this file, so the kernel of the machine running the tests cannot add a
    // platform flag to the expected lines.
    cell.osReleasePath = dir.Path("no-osrelease");
    ::unsetenv("TEMBRA_RUNSC_PLATFORM");
    ::unsetenv("RUNSC_STANDIN_FAULT");
    // The real runsc is taken from PATH as it stands and no log is set up, so tests that run in
    // both modes check results and listings instead of calls().
    if (real) {
      cell_testing::makeBusyboxRoot(cell.RootFS);
      return;
    }
    (void)base::fs::MkdirAll(dir.Path("bin"));
    std::filesystem::create_symlink(RUNSC_STANDIN, dir.Path("bin/runsc"));
    // The link's folder goes in front so that it wins over an installed runsc; the old PATH stays
    // behind it because commands still need sh, sleep and the like.
    setEnv("PATH", dir.Path("bin") + ":" + std::getenv("PATH"));
    setEnv("RUNSC_STANDIN_LOG", log());
  }

  std::string log() const { return dir.Path("runsc.log"); }
  // Every argument list the cell gave runsc, in order (the test's own calls are not
  // logged).
  std::vector<std::vector<std::string>> calls() const {
    // A log line is one call, written as a JSON array of strings, so arguments holding spaces or
    // newlines come back whole.
    std::vector<std::vector<std::string>> out;
    (void)base::fs::ForEachCompleteLine(log(), [&](std::string_view text) {
      out.push_back(json::parse(text).get<std::vector<std::string>>());
      return true;
    });
    return out;
  }
  // A runsc line under the cell's root, as the cell runs it.
  std::vector<std::string> line(std::vector<std::string> sub) const {
    // Taking the global part from the cell keeps these lines right when a test changes its
    // settings, but it also means they prove nothing about that part;
    // GlobalArgumentsFollowNetworkPlatformAndModelFolder does that.
    auto args = cell.globalArgs(cell.StateDir + "/state");
    args.insert(args.end(), sub.begin(), sub.end());
    return args;
  }
  // The sandboxes that runsc lists under the cell's root.
  std::vector<std::string> listed() const {
    // Asks runsc itself and not the cell's records, so a sandbox without a record shows up here
    // too.
    auto r = base::proc::Run(kCtx, base::proc::Command{.path = "runsc", .args = line({"list", "-quiet"}),
                                                       .extraEnv = {"RUNSC_STANDIN_LOG="}});
    std::vector<std::string> ids;
    // Splitting an empty listing can yield one empty piece; dropping it makes "no sandboxes" an
    // empty list.
    for (auto w : base::Split(base::TrimSpace(r.output), "\n")) {
      if (!w.empty()) ids.emplace_back(w);
    }
    return ids;
  }

  // A sandbox running `command` under the cell's root with a record, as a run that crashed
  // leaves it; `recorded` false leaves it as a run that crashed before its record.
  std::unique_ptr<base::proc::Process> leave(const std::string& sandbox, const std::string& command,
                                             bool recorded = true) {
    std::string bundle = cell.StateDir + "/bundles/" + sandbox;
    EXPECT_TRUE(base::fs::MkdirAll(bundle));
    // The bundle and the state root must be on disk before runsc starts, since Exec, which would
    // otherwise make them, is not used here.
    EXPECT_TRUE(base::fs::WriteAtomic(bundle + "/config.json", *cell.spec(command)));
    EXPECT_TRUE(base::fs::MkdirAll(cell.StateDir + "/state"));
    // Started without waiting and without the cell's clean-up, so the sandbox, its bundle and its
    // record stay behind. The cell's counter does not move either, which is why the caller picks
    // the id.
    auto p = base::proc::Start(base::proc::Command{.path = "runsc",
                                                   .args = line({"run", "--bundle", bundle, sandbox}),
                                                   .extraEnv = {"RUNSC_STANDIN_LOG="},
                                                   .output = base::proc::Output::kNull});
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return nullptr;
    if (recorded) cell.record(sandbox, (*p)->pid());
    // Returning before runsc lists the sandbox would let a Reset run too early and miss it, above
    // all when there is no record to go by.
    EXPECT_TRUE(waitFor([&] {
      auto l = listed();
      return std::find(l.begin(), l.end(), sandbox) != l.end();
    })) << sandbox << " never ran";
    // The caller owns the process and waits for it once a Reset has ended the sandbox.
    return std::move(*p);
  }

  // Declared first, so it is built before the constructor body uses it and destroyed after the
  // cell that points into it.
  base::fs::TempDir dir;
  std::string ws;
  GVisorCell cell;
};

// --- The command lines and the bundle, with the stand-in ---

TEST(GVisorCell, GlobalArgumentsFollowNetworkPlatformAndModelFolder) {
  base::fs::TempDir dir;
  std::string wsl = dir.Path("wsl"), debian = dir.Path("debian");
  // Two kernel texts: with no platform variable the first must lead to ptrace, while the second
  // must add no platform flag.
  ASSERT_TRUE(base::fs::WriteAtomic(wsl, "5.15.153.1-MicroSoft-standard-WSL2\n"));
  ASSERT_TRUE(base::fs::WriteAtomic(debian, "6.1.0-18-amd64\n"));
  struct Case {
    const char* name;
    bool net;
    const char* platformEnv;  // null: unset
    std::string osrelease;
    bool model;
    std::vector<std::string> tail;  // after "--root", R, "--rootless", "--ignore-cgroups"
  } cases[] = {
      {"all set", true, " kvm\n", debian, true, {"--network", "host", "--platform=kvm", "--host-uds=open"}},
      {"variable beats the kernel", false, "systrap", wsl, false, {"--network", "none", "--platform=systrap"}},
      {"wsl kernel", false, nullptr, wsl, false, {"--network", "none", "--platform=ptrace"}},
      {"blank variable", false, "  ", wsl, false, {"--network", "none", "--platform=ptrace"}},
      {"other kernel", false, nullptr, debian, false, {"--network", "none"}},
      {"no kernel text", true, nullptr, dir.Path("missing"), false, {"--network", "host"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set or removed for each case, or the "systrap" of the second case would still be there in
    // the third, which expects the kernel text to decide.
    if (c.platformEnv) {
      setEnv("TEMBRA_RUNSC_PLATFORM", c.platformEnv);
    } else {
      ::unsetenv("TEMBRA_RUNSC_PLATFORM");
    }
    GVisorCell cell;
    cell.Net = c.net;
    cell.osReleasePath = c.osrelease;
    // The folder is named but not made: a non-empty ModelDir is enough for globalArgs to add
    // --host-uds=open.
    if (c.model) cell.ModelDir = dir.Path("model");
    std::vector<std::string> want{"--root", "/r", "--rootless", "--ignore-cgroups"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    // Order and length both count. The "wsl kernel" case must give exactly seven arguments: the
    // four fixed ones, then --network, none and --platform=ptrace.
    EXPECT_THAT(cell.globalArgs("/r"), ElementsAreArray(want));
  }
  ::unsetenv("TEMBRA_RUNSC_PLATFORM");
}

TEST(GVisorCell, BundleCarriesTheCommandAndItsMounts) {
  base::fs::TempDir dir;
  GVisorCell cell;
  cell.RootFS = "/srv/rootfs";
  cell.Workspace = dir.Path("ws");
  // Quotes, backslashes, newlines, a tab and the signs < > & are what JSON writing or shell
  // quoting could alter; the command must come back from the bundle byte for byte.
  const std::string command = "echo \"it's\" 'a \"test\"'\nprintf '%s\\n' \\\\ </x>&\ncat <<EOF\n\tdone\nEOF\n";
  auto doc = cell.spec(command);
  ASSERT_TRUE(doc) << doc.error().message();
  json j = json::parse(*doc);
  EXPECT_EQ(j["process"]["args"][2], command);
  // The workspace is the last of four mounts; a model folder is added after it as a fifth and
  // moves none of the others.
  ASSERT_EQ(j["mounts"].size(), 4u);
  EXPECT_EQ(j["mounts"][3], (json{{"destination", "/workspace"}, {"options", {"rbind", "rw"}},
                                   {"source", cell.Workspace}, {"type", "bind"}}));
  EXPECT_FALSE(j["mounts"][0].contains("options")) << "/proc has no options";

  // Neither "state" nor "model" exists yet, so spec has to make both levels, and a bind mount
  // needs its source to exist.
  cell.ModelDir = dir.Path("state/model");
  doc = cell.spec(command);
  ASSERT_TRUE(doc) << doc.error().message();
  j = json::parse(*doc);
  ASSERT_EQ(j["mounts"].size(), 5u);
  EXPECT_EQ(j["mounts"][4], (json{{"destination", "/run/tembra-agent"}, {"options", {"rbind", "ro"}},
                                   {"source", cell.ModelDir}, {"type", "bind"}}));
  EXPECT_EQ(modeOf(cell.ModelDir), 0700u) << "the model folder is made first";

  // A regular file in the middle of the path makes the folder impossible to create, even for root,
  // so the error does not depend on who runs the test.
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("file"), "x"));
  cell.ModelDir = dir.Path("file/model");
  EXPECT_FALSE(cell.spec("true")) << "a model folder that cannot be made";
}

// The parsed comparison above ignores key order and spacing; this one fixes the exact bytes. The
// paths are constants because a temp folder's name would change the text from run to run.
TEST(GVisorCell, BundleBytesMatchTheGoldenFile) {
  GVisorCell cell;
  cell.RootFS = "/var/lib/tembra/hive/rootfs";
  cell.Workspace = "/var/lib/tembra/hive/agents/a1/workspace";
  auto doc = cell.spec("python3 -c 'print(\"<hi>\")' && ls");
  ASSERT_TRUE(doc) << doc.error().message();
  auto golden = base::fs::ReadFile(std::string(CELL_TESTDATA) + "/gvisor_bundle.json");
  ASSERT_TRUE(golden) << golden.error().message();
  // Trimming removes the newline at the end of the golden file, while the cell's own text is
  // compared untrimmed.
  EXPECT_EQ(*doc, base::TrimSpace(*golden));
}

TEST(GVisorCell, ExecRunsTheRunLineThenDeletesTheSandbox) {
  Sandbox sb(false);
  auto r = sb.cell.Exec(kCtx, ExecRequest{.Command = "echo hi; echo err >&2; pwd; exit 3"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Output, "hi\nerr\n" + sb.ws + "\n");
  EXPECT_EQ(r->ExitCode, 3);
  EXPECT_FALSE(r->TimedOut);
  std::string bundle = sb.cell.StateDir + "/bundles/" + id(1);
  // Exactly two calls: a command that ends by itself needs no kill line, only the delete.
  EXPECT_THAT(sb.calls(), ElementsAre(sb.line({"run", "--bundle", bundle, id(1)}),
                                      sb.line({"delete", "-force", id(1)})));
  EXPECT_EQ(modeOf(sb.cell.StateDir + "/state"), 0700u);
  EXPECT_EQ(modeOf(sb.cell.StateDir + "/bundles"), 0700u);

  r = sb.cell.Exec(kCtx, ExecRequest{.Command = "true"});
  ASSERT_TRUE(r) << r.error().message();
  // Calls 0 and 1 are the first command's run and delete, so index 2 is the second command's run,
  // whose last argument is the sandbox name.
  EXPECT_EQ(sb.calls().at(2).back(), id(2)) << "the counter gives each command its own sandbox";
}

// A sandbox ends with its command, so what the command left running in the background (a
// relay it started for itself, say) cannot outlive it on the host that runs the stand-in.
TEST(GVisorCell, WhatACommandLeftRunningEndsWithIt) {
  Sandbox sb(false);
  // The subshell ends at once and leaves the sleep behind, with its pid in the workspace where the
  // test can read it.
  auto r = sb.cell.Exec(kCtx, ExecRequest{.Command = "(sleep 300 & echo $! > bg.pid) && echo started"});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->Output, "started\n");
  auto text = base::fs::ReadFile(sb.ws + "/bg.pid");
  ASSERT_TRUE(text);
  const std::string proc = "/proc/" + std::string(base::TrimSpace(*text));
  // Killed, the sleep can stay a zombie for a moment until its new parent reaps it.
  auto gone = [&] {
    auto stat = base::fs::ReadFile(proc + "/stat");
    // The state letter follows the bracketed name, as in "4242 (sleep) Z 1", so this finds a
    // zombie; a missing file means the process is fully gone.
    return !stat || stat->find(") Z ") != std::string::npos;
  };
  // Waits about five seconds at most, far below the sleep's 300, so the test cannot pass because
  // the sleep ran out.
  for (int i = 0; i < 100 && !gone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(gone()) << "the background sleep still runs";
}

// While a command runs, its bundle and record are in place; however it ends, both are gone.
TEST(GVisorCell, ExecLeavesNoBundleOrRecordHoweverItEnds) {
  enum class how { success, failure, timeout, cancel, noRunsc, badBundle };
  struct Case {
    const char* name;
    how way;
    std::string command;
  } cases[] = {
      {"success", how::success, "true"},
      {"failure", how::failure, "exit 7"},
      {"time-out", how::timeout, "sleep 30"},
      {"cancellation", how::cancel, "while [ ! -e go ]; do sleep 0.05; done"},
      {"runsc missing", how::noRunsc, "true"},
      {"bundle not made", how::badBundle, "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cell for each case starts its counter again, so the sandbox is id(1) in all six.
    Sandbox sb(false);
    if (c.way == how::noRunsc) sb.cell.Runsc = sb.dir.Path("nowhere/runsc");
    // A model folder below a regular file makes spec fail, which ends Exec before runsc is called.
    if (c.way == how::badBundle) {
      ASSERT_TRUE(base::fs::WriteAtomic(sb.dir.Path("file"), "x"));
      sb.cell.ModelDir = sb.dir.Path("file/model");
    }
    auto [ctx, cancel] = base::WithCancel(kCtx);
    std::string bundle = sb.cell.StateDir + "/bundles/" + id(1), rec = sb.cell.recordDir() + "/" + id(1);
    std::thread canceller;
    if (c.way == how::cancel) {
      // Exec blocks this thread, so a second one looks at the folders while the command runs. The
      // command waits for a file "go" that is not made in this test, so it is the cancel that ends
      // it.
      canceller = std::thread([&, cancel = cancel] {
        // The record and the listing appear at different moments, so both are awaited. A failed
        // expectation does not return, so cancel() is still reached and Exec cannot hang.
        EXPECT_TRUE(waitFor([&] { return sb.cell.recorded().size() == 1 && !sb.listed().empty(); }));
        auto recs = sb.cell.recorded();
        if (!recs.empty()) {
          EXPECT_EQ(recs[0].id, id(1));
          EXPECT_GT(recs[0].pid, 0);
        }
        EXPECT_EQ(modeOf(bundle), 0700u);
        EXPECT_EQ(modeOf(bundle + "/config.json"), 0600u);
        EXPECT_EQ(modeOf(sb.cell.recordDir()), 0700u);
        cancel();
      });
    }
    auto r = sb.cell.Exec(ctx, ExecRequest{.Command = c.command,
                                           .Timeout = c.way == how::timeout ? base::kSecond : base::Duration()});
    // Joined before the switch, whose assertions may return early: destroying a thread that is
    // still joinable ends the whole program.
    if (canceller.joinable()) canceller.join();
    cancel();
    switch (c.way) {
      case how::success:
      case how::failure:
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->ExitCode, c.way == how::success ? 0 : 7);
        break;
      case how::timeout:
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_TRUE(r->TimedOut);
        // -1 when the runner's kill reached runsc first, else runsc's own status for the
        // sandbox that the kill line ended.
        EXPECT_THAT(r->ExitCode, ::testing::AnyOf(-1, 137));
        break;
      case how::cancel:
        // Cancellation comes back as the context's error, unlike a time-out, which is a result
        // with TimedOut set.
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(base::ErrCanceled)) << r.error().message();
        break;
      case how::noRunsc:
      case how::badBundle:
        EXPECT_FALSE(r);
        break;
    }
    // A stopped command takes three calls: run at index 0, then the kill, then the delete.
    if (c.way == how::timeout || c.way == how::cancel) {
      auto calls = sb.calls();
      ASSERT_EQ(calls.size(), 3u);
      EXPECT_EQ(calls[1], sb.line({"kill", id(1), "KILL"})) << "the stop hook kills the sandbox";
      EXPECT_EQ(calls[2], sb.line({"delete", "-force", id(1)}));
      EXPECT_THAT(sb.listed(), IsEmpty());
    }
    if (c.way == how::badBundle) {
      EXPECT_FALSE(base::fs::Exists(sb.log())) << "nothing runs";
    }
    EXPECT_FALSE(base::fs::Exists(bundle));
    EXPECT_FALSE(base::fs::Exists(rec));
  }
}

// A record counts only when its file name equals the id inside it and its pid is a number. The
// three bad files are skipped one by one and do not spoil the reading of the good one.
TEST(GVisorCell, RecordsAreReadOnlyWhenTheyNameThemselves) {
  base::fs::TempDir dir;
  GVisorCell cell;
  cell.StateDir = dir.path();
  EXPECT_THAT(cell.recorded(), IsEmpty()) << "no folder";
  cell.record("agent-1-1", 4242);
  EXPECT_EQ(modeOf(cell.recordDir()), 0700u);
  ASSERT_TRUE(base::fs::WriteAtomic(cell.recordDir() + "/agent-1-2", R"({"id":"agent-1-9","pid":1})"));
  ASSERT_TRUE(base::fs::WriteAtomic(cell.recordDir() + "/agent-1-3", "not json"));
  ASSERT_TRUE(base::fs::WriteAtomic(cell.recordDir() + "/agent-1-4", R"({"id":"agent-1-4","pid":"x"})"));
  EXPECT_THAT(cell.recorded(), ElementsAre(GVisorCell::Record{.id = "agent-1-1", .pid = 4242}));
  EXPECT_EQ(*base::fs::ReadFile(cell.recordDir() + "/agent-1-1"), R"({"id":"agent-1-1","pid":4242})");
}

TEST(GVisorCell, ResetWithNothingLeftCallsNoRunsc) {
  Sandbox sb(false);
  EXPECT_TRUE(sb.cell.Reset(kCtx));
  EXPECT_FALSE(base::fs::Exists(sb.log()));
}

TEST(GVisorCell, ResetWithAFailingListStillClearsTheRecordedSandboxes) {
  Sandbox sb(false);
  auto left = sb.leave(id(1), "sleep 600");
  ASSERT_TRUE(left);
  // Set after leave(), which itself needs a working list to see the sandbox appear.
  setEnv("RUNSC_STANDIN_FAULT", "list");
  EXPECT_TRUE(sb.cell.Reset(kCtx));
  left->Wait();
  auto calls = sb.calls();
  // Searched for instead of compared as a whole, since the failed list call is in the log as well.
  EXPECT_NE(std::find(calls.begin(), calls.end(), sb.line({"kill", id(1), "KILL"})), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), sb.line({"delete", "-force", id(1)})), calls.end());
  EXPECT_THAT(sb.cell.recorded(), IsEmpty());

  // The first Reset used up the records, so this one has only the listing to go by, and its
  // failure becomes the result.
  auto r = sb.cell.Reset(kCtx);
  ASSERT_FALSE(r) << "no records and no list";
  EXPECT_EQ(r.error().message(), "listing old sandboxes: exit status 1");
}

TEST(GVisorCell, ResetFailsOnASandboxThatSurvives) {
  Sandbox sb(false);
  auto left = sb.leave(id(1), "sleep 600");
  ASSERT_TRUE(left);
  setEnv("RUNSC_STANDIN_FAULT", "survive");
  auto r = sb.cell.Reset(kCtx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "old sandboxes could not be removed: [" + id(1) + "]");
  EXPECT_THAT(sb.cell.recorded(), IsEmpty()) << "the records go all the same";

  ::unsetenv("RUNSC_STANDIN_FAULT");
  // With the fault lifted and the records gone, runsc's list is the one remaining trace of the
  // sandbox.
  EXPECT_TRUE(sb.cell.Reset(kCtx)) << "the listing alone finds it next time";
  left->Wait();
  EXPECT_THAT(sb.listed(), IsEmpty());
}

// --- The same behaviours with the stand-in and with the real runsc ---

class GVisorBoth : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      // Skipping in SetUp keeps the test body from running, so sb() is not called while sb_ is
      // still null; the busybox root is not built either.
      if (auto trouble = cell_testing::runscTrouble()) GTEST_SKIP() << *trouble;
    }
    sb_ = std::make_unique<Sandbox>(GetParam());
  }
  Sandbox& sb() { return *sb_; }

 private:
  std::unique_ptr<Sandbox> sb_;
};

// The parameter picks the runsc, and the suffix makes names such as
// Runsc/GVisorBoth.TimeOutKillsTheSandbox/Standin, by which one mode can be filtered.
INSTANTIATE_TEST_SUITE_P(Runsc, GVisorBoth, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Real" : "Standin"; });

TEST_P(GVisorBoth, OutputInOrderAndTheExitStatus) {
  auto r = sb().cell.Exec(kCtx, ExecRequest{.Command = "echo hi; echo err >&2; exit 3"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Output, "hi\nerr\n");
  EXPECT_EQ(r->ExitCode, 3);
  EXPECT_FALSE(r->TimedOut);
  // Checks the workspace in both directions: a host file is read inside, then a file made inside
  // is read on the host.
  ASSERT_TRUE(base::fs::WriteAtomic(sb().ws + "/in.txt", "from the host"));
  r = sb().cell.Exec(kCtx, ExecRequest{.Command = "cat in.txt; echo made > out.txt"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Output, "from the host");
  EXPECT_EQ(*base::fs::ReadFile(sb().ws + "/out.txt"), "made\n") << "the workspace is writable";
}

TEST_P(GVisorBoth, TimeOutKillsTheSandbox) {
  auto r = sb().cell.Exec(kCtx, ExecRequest{.Command = "sleep 30", .Timeout = base::kSecond});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->TimedOut);
  // 137 is 128 + 9, the usual status for a process ended by SIGKILL; -1 is what the runner reports
  // when runsc itself was killed by a signal.
  EXPECT_THAT(r->ExitCode, ::testing::AnyOf(-1, 137));
  EXPECT_THAT(sb().listed(), IsEmpty());
}

TEST_P(GVisorBoth, GuardStopsAWorkspaceThatGrowsPastItsLimit) {
  // 1 << 20 is 1,048,576 bytes, shown as "1.0 MiB" in the message. A round of the loop adds 4 x
  // 65,536 = 262,144 bytes, so the fifth round passes the limit.
  sb().cell.Limits.MaxBytes = 1 << 20;
  // About 2.5 MiB a second, so the guard's first measurement finds it over the limit
  // while it is far from filling anything.
  auto r = sb().cell.Exec(kCtx, ExecRequest{.Command = "while :; do dd if=/dev/zero bs=65536 count=4 "
                                                       "2>/dev/null >> grow; sleep 0.1; done",
                                            .Timeout = base::kSecond * 120});
  // A guard stop is a result and not an error: the reason is appended to the output and TimedOut
  // stays false. The two-minute time-out is a backstop.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->Output, EndsWith("\n[stopped by the host: the workspace is over its 1.0 MiB limit]"));
  EXPECT_EQ(r->ExitCode, -1);
  EXPECT_FALSE(r->TimedOut);
  EXPECT_THAT(sb().listed(), IsEmpty());
  EXPECT_FALSE(base::fs::Exists(sb().cell.recordDir() + "/" + id(1)));
}

TEST_P(GVisorBoth, ResetClearsWhatACrashedRunLeft) {
  auto recorded = sb().leave(id(1), "sleep 600");
  auto unrecorded = sb().leave(id(2), "sleep 600", false);
  ASSERT_TRUE(recorded && unrecorded);
  // Confirms the staging: if both sandboxes had records, the clearing of one known from the
  // listing alone would go untested.
  ASSERT_EQ(sb().cell.recorded().size(), 1u);
  EXPECT_TRUE(sb().cell.Reset(kCtx));
  recorded->Wait();
  unrecorded->Wait();
  EXPECT_THAT(sb().listed(), IsEmpty());
  EXPECT_THAT(sb().cell.recorded(), IsEmpty());
  for (int n : {1, 2}) EXPECT_FALSE(base::fs::Exists(sb().cell.StateDir + "/bundles/" + id(n))) << "bundle " << n;
}

TEST_P(GVisorBoth, TwoCommandsAtOnceGetTheirOwnSandboxes) {
  // The slots are made before the threads start and each thread writes its own, so no lock is
  // needed.
  std::vector<base::Result<ExecResult>> results(2, base::Error("not run"));
  std::vector<std::thread> runs;
  for (int i = 0; i < 2; ++i) {
    runs.emplace_back([&, i] {
      results[i] = sb().cell.Exec(kCtx, ExecRequest{.Command = "while [ ! -e go ]; do sleep 0.05; done; echo done"});
    });
  }
  // Asserted only after the joins. "go" is written even when the wait failed, because the two
  // commands would otherwise loop without end.
  bool both = waitFor([&] { return sb().listed().size() == 2; });
  auto ids = sb().listed();
  // Either thread may start first, so the ids are sorted before they are compared.
  std::sort(ids.begin(), ids.end());
  ASSERT_TRUE(base::fs::WriteAtomic(sb().ws + "/go", ""));
  for (auto& t : runs) t.join();
  ASSERT_TRUE(both);
  EXPECT_THAT(ids, ElementsAre(id(1), id(2)));
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Output, "done\n");
    EXPECT_EQ(r->ExitCode, 0);
  }
}

TEST(GVisorCellReal, ModelFolderIsReadOnlyInside) {
  if (auto trouble = cell_testing::runscTrouble()) GTEST_SKIP() << *trouble;
  Sandbox sb(true);
  sb.cell.ModelDir = sb.dir.Path("state/model");
  ASSERT_TRUE(base::fs::MkdirAll(sb.cell.ModelDir));
  ASSERT_TRUE(base::fs::WriteAtomic(sb.cell.ModelDir + "/hello", "model data\n", 0644));
  auto r = sb.cell.Exec(kCtx, ExecRequest{.Command = "cat /run/tembra-agent/hello; echo x > /run/tembra-agent/new"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->Output, HasSubstr("model data\n"));
  // This text belongs to the read-only error, so the write was refused by the mount and not by
  // file permissions. The write comes last in the command, so its failure is also the exit status.
  EXPECT_THAT(r->Output, HasSubstr("Read-only file system"));
  EXPECT_NE(r->ExitCode, 0);
  EXPECT_FALSE(base::fs::Exists(sb.cell.ModelDir + "/new"));
}

}  // namespace
}  // namespace agent::gvisor_cell_test
