/*
 * Drives the self-updater from scheduled check to roll-back, against a feed server that serves one
 * signed installer and a clock that stands still until a test advances it. What the updater would
 * tell the core goes into `lines_`, its log into `logs_`, and the calls that stop the core are
 * counted, so a test asserts on text and on the files left under the temporary folder. State
 * between two starts lives only in those files: a second updater over the same folder plays the
 * next start of the program. Blocking calls run on a thread of their own, and a test first awaits
 * the sleeper, then moves the clock. The installer is a real child process, so its traces are
 * polled for in real time.
 */
#include "desktop/update/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include "base/fs.h"
#include "base/proc.h"
#include "desktop/update/state_file.h"
#include "testing/fileserver/app_feed.h"
#include "testing/fileserver/fileserver.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;

// An updater on a moved clock against a real HTTPS feed server, with the rest of the
// program reduced to what it records.
class UpdaterTest : public ::testing::Test {
 protected:
  // The order matters: the installer must be on disk to be signed, and `signature_` must be set
  // before `serveFeed` puts it into the feed. The signed file and the served bytes are the same
  // string, so a download fails its signature only where a test arranges it.
  void SetUp() override {
    ASSERT_TRUE(srv_.ok());
    ASSERT_TRUE(keys_.ok()) << "minisign did not make keys";
    ASSERT_TRUE(base::fs::MkdirAll(tmp_.Path("prog")));
    ASSERT_TRUE(base::fs::WriteAtomic(tmp_.Path("installer.run"), installer_));
    signature_ = keys_.Sign(tmp_.Path("installer.run"));
    srv_.put("app/installer.run", installer_);
    serveFeed("0.4.32");
  }

  // Replaces the feed at the same address, so an updater already running sees the new version at
  // its next check. Whatever the version, the feed points to the same installer and signature.
  void serveFeed(const std::string& version, nlohmann::json extra = nlohmann::json::object()) {
    srv_.put("app/latest.json", standin::appFeed(version, srv_.url("/file/app/installer.run"), signature_, extra));
  }

  // The own version is 0.4.31, so the feed of `SetUp` with 0.4.32 is one step newer. The hooks
  // capture the fixture and may be called from the updater's tasks; a test keeps the result as a
  // local, whose destructor waits for those tasks while the fixture still stands.
  std::unique_ptr<Updates> make() {
    UpdaterSettings s{.clock = &clock_,
                      .dataDir = tmp_.Path("data"),
                      .ownVersion = "0.4.31",
                      .publicKey = keys_.publicKey(),
                      .feeds = {.url = srv_.url("/file/app/latest.json")},
                      .extraRootsPEM = srv_.caPEM(),
                      .programPath = tmp_.Path("prog/tembramesh")};
    // Unlike in the program, `endProgram` and `restartProgram` return here. That lets a test look
    // at the files afterwards, and it makes each restart count as failed, which is why a completed
    // roll-back still logs "restart failed". The restart records only `argv.at(1)`, here
    // "--hidden".
    UpdaterHooks h{
        .writeLine = [this](const std::string& l) { record(lines_, l); },
        .mainWindowVisible = [this] { return visible_.load(); },
        .beforeExit = [this] { ++exits_; },
        .clearQuitting = [this] { ++cleared_; },
        .endProgram = [this](int code) { record(lines_, "ended " + std::to_string(code)); },
        .restartProgram = [this](const std::vector<std::string>& argv) { record(logs_, "restart " + argv.at(1)); },
        .argv = {"tembramesh", "--hidden"},
        .log = [this](const std::string& l) { record(logs_, l); },
    };
    return std::make_unique<Updates>(std::move(s), std::move(h));
  }

  void record(std::vector<std::string>& to, const std::string& line) {
    std::lock_guard lock(mu_);
    to.push_back(line);
    cv_.notify_all();
  }
  // Takes the vector by reference and copies it under the lock, since a task may be appending to
  // it; the caller then works on a snapshot.
  std::vector<std::string> copy(const std::vector<std::string>& of) {
    std::lock_guard lock(mu_);
    return of;
  }
  // Waits up to 60 seconds of real time, not of the moved clock. The search starts at the first
  // entry, so a line recorded earlier satisfies it at once; to await a repetition, count the
  // entries instead, as the automatic install test does.
  bool waitFor(const std::vector<std::string>& in, const std::string& line) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return std::find(in.begin(), in.end(), line) != in.end(); });
  }
  // A failed ASSERT in this helper leaves only the helper; the calling test runs on, marked as
  // failed.
  void writeState(const ShellUpdateState& s) { ASSERT_TRUE(WriteUpdateState(tmp_.Path("data/update-state.json"), s)); }

  // Stands before `keys_`, whose initializer already uses a path in this folder; members are built
  // in the order they are declared.
  base::fs::TempDir tmp_;
  standin::FileServer srv_{{.tls = true}};
  standin::MinisignKeys keys_{tmp_.Path("keys")};
  // Writes its arguments into a file "ran" beside itself, which shows both that it was started and
  // from which folder, and with which arguments.
  const std::string installer_ = "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/ran\"\n";
  std::string signature_;
  base::FakeClock clock_;
  std::atomic<bool> visible_{false};
  std::atomic<int> exits_{0}, cleared_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_, logs_;
};

TEST_F(UpdaterTest, FirstCheckTwentySecondsInThenSixHoursAfterEachCheck) {
  auto u = make();
  u->autoUpdate = false;  // checks only
  u->StartSchedule();
  // Without this wait the clock could move before the schedule has gone to sleep, and its 20
  // seconds would then count from the later time. After 19 seconds a sleeper must still be there
  // and no request made; the 20th second brings the check.
  clock_.AwaitSleepers(1);
  clock_.Advance(base::kSecond * 19);
  clock_.AwaitSleepers(1);
  EXPECT_EQ(srv_.count("/file/app/latest.json"), 0);
  clock_.Advance(base::kSecond);
  ASSERT_TRUE(waitFor(lines_, R"(update-view {"available":"0.4.32"})"));
  EXPECT_EQ(srv_.count("/file/app/latest.json"), 1);
  // The answer line alone does not show that the schedule sleeps again, and the 6 hours run from
  // the end of the check, so the sleeper is awaited before the clock moves to one second short of
  // them.
  clock_.AwaitSleepers(1);
  clock_.Advance(base::kHour * 6 - base::kSecond);
  clock_.AwaitSleepers(1);
  EXPECT_EQ(srv_.count("/file/app/latest.json"), 1);
  serveFeed("0.4.31");  // nothing newer now: the record empties
  clock_.Advance(base::kSecond);
  ASSERT_TRUE(waitFor(lines_, "update-view {}"));
  EXPECT_EQ(srv_.count("/file/app/latest.json"), 2);
}

// Polls every 50 ms for at most 600 rounds, about 30 seconds of real time, for effects that
// announce themselves by no recorded line. The condition is evaluated once more for the result, so
// it must stay true once it is.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 600 && !cond(); ++i) std::this_thread::sleep_for(50ms);
  return cond();
}

// The tool prints 64 hex digits before the file name. A failed run gives an empty string, on which
// the callers' `std::stoi` throws, so a missing tool fails the test rather than passing it.
std::string sha256sum(const std::string& text) {
  auto r = base::proc::Run(base::Background(), {.path = "sha256sum", .input = base::proc::Input::kBytes, .stdinBytes = text});
  return r.ok() ? r.output.substr(0, 64) : "";
}

TEST_F(UpdaterTest, BadVersionsRolloutAndNamesDecideWhatIsOffered) {
  // An installation whose bucket for 1.2.3 is 0, by an independent hash.
  std::string id;
  // A bucket is the first four hex digits of the hash of "id:version", modulo 100: "00c8" is 200
  // and gives bucket 0. Bucket 0 is sought because it separates the edges: a rollout of 1 lets it
  // in, a rollout of 0 still defers it.
  for (int i = 0; id.empty(); ++i)
    if (RolloutBucket("id-" + std::to_string(i), "1.2.3") == 0) id = "id-" + std::to_string(i);
  EXPECT_EQ(std::stoi(sha256sum(id + ":1.2.3").substr(0, 4), nullptr, 16) % 100, 0);
  int other = std::stoi(sha256sum(id + ":1.2.4").substr(0, 4), nullptr, 16) % 100;
  EXPECT_EQ(RolloutBucket(id, "1.2.4"), other);
  EXPECT_NE(other, 0) << "another version, another bucket";
  ASSERT_TRUE(base::fs::MkdirAll(tmp_.Path("data")));
  ASSERT_TRUE(base::fs::WriteAtomic(tmp_.Path("data/install-id"), id + "\n"));

  // An empty `log` means that the log is not looked at, not that nothing may be logged. The -1
  // case is offered although no bucket lies below -1, so a negative percentage does not hold a
  // version back. The last two versions contain path parts, and a version names a folder in the
  // update cache; they count as no release, not as an error.
  struct Case {
    std::string version;
    nlohmann::json extra;
    bool offered;
    std::string log;
  } cases[] = {
      {"1.2.3", {{"rollout_pct", 1}}, true, ""},
      {"1.2.4", {{"rollout_pct", 1}}, false, fmt::format("[updater] version 1.2.4 deferred by rollout_pct=1 (bucket={})", other)},
      {"1.2.3", {{"rollout_pct", 0}}, false, "[updater] version 1.2.3 deferred by rollout_pct=0 (bucket=0)"},
      {"1.2.4", {{"rollout_pct", "50"}}, true, ""},
      {"1.2.4", {{"rollout_pct", -1}}, true, ""},
      {"0.4.30", {}, false, ""},
      {"0.4.40", {}, false, "[updater] skipping blacklisted version 0.4.40"},
      {"../x", {}, false, ""},
      {"9.0/..", {}, false, ""},
  };
  writeState({.badVersions = {"0.4.40"}});
  auto u = make();
  // One updater goes through all the cases, so a version that is not offered must also clear the
  // `available` left by an offered one before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " " + c.extra.dump());
    serveFeed(c.version, c.extra);
    std::string error;
    auto outcome = u->CheckForUpdate(&error);
    EXPECT_EQ(outcome, c.offered ? Updates::Outcome::kRelease : Updates::Outcome::kNone) << error;
    EXPECT_EQ(u->View().available, c.offered ? c.version : "");
    if (!c.log.empty()) {
      EXPECT_EQ(copy(logs_).back(), c.log);
    }
  }
}

TEST_F(UpdaterTest, ABuildWithoutAKeyAsksNobody) {
  UpdaterSettings s{.clock = &clock_, .dataDir = tmp_.Path("data"), .ownVersion = "0.4.31",
                    .feeds = {.url = srv_.url("/file/app/latest.json")}};
  Updates u(std::move(s), UpdaterHooks{.writeLine = [this](const std::string& l) { record(lines_, l); }});
  EXPECT_EQ(u.CheckAndReply(UpdateTarget{3}), Updates::Outcome::kNone);
  EXPECT_EQ(copy(lines_), std::vector<std::string>{"update-done 3 {}"});
  EXPECT_TRUE(srv_.requests().empty());
}

TEST_F(UpdaterTest, DownloadsFallBackToMirrorsAndCheckTheSignature) {
  auto u = make();
  // The release's own address fails first, then the mirrors are tried in order, each with the file
  // name "installer.run" appended, whether or not its address ends in a slash. Only the third
  // delivers, so exactly two mirror failures are logged.
  ReleaseHandle r{.version = "0.4.32", .url = srv_.url("/missing/installer.run"), .signature = signature_};
  r.document = nlohmann::json{{"mirrors", {srv_.url("/broken/"), srv_.url("/wrong"), srv_.url("/file/app")}}}.dump();
  auto bytes = u->DownloadRelease(r);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, installer_);
  auto logs = copy(logs_);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], "[updater] mirror " + srv_.url("/broken/installer.run") +
                         " failed: Download request failed with status: 404 Not Found");
  EXPECT_EQ(logs[1].substr(0, 17), "[updater] mirror ");

  // The last failure is the answer; a changed byte fails at the signature.
  r.document = nlohmann::json{{"mirrors", {srv_.url("/broken/"), srv_.url("/wrong/app")}}}.dump();
  auto failed = u->DownloadRelease(r);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "the signature does not match the update");
  // Plain http from elsewhere than the loopback is not asked at all.
  r.url = "http://updates.invalid/installer.run";
  r.document = "{}";
  EXPECT_EQ(u->DownloadRelease(r).error().message(), "the update is not offered over https: http://updates.invalid/installer.run");
}

TEST_F(UpdaterTest, StagingReusesOnlyAnInstallerThatStillCarriesItsSignature) {
  auto u = make();
  // With automatic updates off the run ends at the staged installer, so the exact list of lines
  // below holds.
  u->autoUpdate = false;
  auto release = ParseFeedDocument(standin::appFeed("0.4.32", srv_.url("/file/app/installer.run"), signature_));
  ASSERT_TRUE(release);
  const std::string dir = tmp_.Path("data/update-cache/0.4.32");
  u->StageInBackground(*release);
  EXPECT_EQ(srv_.count("/file/app/installer.run"), 1);
  EXPECT_EQ(*base::fs::ReadFile(dir + "/installer.bin"), installer_);
  EXPECT_EQ(*base::fs::ReadFile(dir + "/installer.sha256"), Sha256Hex(installer_));
  EXPECT_EQ(copy(lines_), (std::vector<std::string>{R"(update-view {"available":"0.4.32","staged":"0.4.32"})",
                                                    R"(update-staged {"version":"0.4.32","notes":""})"}));
  // An upper-case sidecar still matches.
  ASSERT_TRUE(base::fs::WriteAtomic(dir + "/installer.sha256", " " + [&] {
    std::string up = Sha256Hex(installer_);
    for (char& c : up) c = char(std::toupper(c));
    return up;
  }() + "\n"));
  u->StageInBackground(*release);
  EXPECT_EQ(srv_.count("/file/app/installer.run"), 1);
  // A changed installer whose sidecar was changed to match is fetched anew.
  const std::string forged = "#!/bin/sh\necho forged\n";
  ASSERT_TRUE(base::fs::WriteAtomic(dir + "/installer.bin", forged));
  ASSERT_TRUE(base::fs::WriteAtomic(dir + "/installer.sha256", Sha256Hex(forged)));
  // The forged installer and its sidecar agree with each other, so the checksum alone would accept
  // them; the second download shows that the signature is checked on reuse as well.
  u->StageInBackground(*release);
  EXPECT_EQ(srv_.count("/file/app/installer.run"), 2);
  EXPECT_EQ(*base::fs::ReadFile(dir + "/installer.bin"), installer_);
  // Without a data folder nothing stages.
  Updates bare(UpdaterSettings{.clock = &clock_}, UpdaterHooks{.log = [this](const std::string& l) { record(logs_, l); }});
  bare.StageInBackground(*release);
  EXPECT_EQ(copy(logs_).back(), "[updater] background stage failed: app_data_dir unavailable");
}

TEST_F(UpdaterTest, HealthWatchRollsBackOnlyTheSecondUnconfirmedStart) {
  ASSERT_TRUE(base::fs::WriteAtomic(tmp_.Path("prog/tembramesh"), "new"));
  ASSERT_TRUE(base::fs::MkdirAll(tmp_.Path("prog/.prev/lib")));
  ASSERT_TRUE(base::fs::WriteAtomic(tmp_.Path("prog/.prev/tembramesh"), "old", 0755));
  // The first unconfirmed start leaves the pending version in the state for the next start to
  // count; the second rolls back. The first round must log nothing, or the exact log list of the
  // second would not match.
  for (uint32_t attempt : {1u, 2u}) {
    SCOPED_TRACE(attempt);
    writeState({.pendingVersion = "0.4.31", .previousVersion = "0.4.30", .attempts = attempt});
    auto u = make();
    std::thread watch([&] { u->WatchUpdatedApp("0.4.31", attempt); });
    clock_.AwaitSleepers(1);
    clock_.Advance(base::kSecond * 45);
    watch.join();
    ShellUpdateState s = ReadUpdateState(tmp_.Path("data/update-state.json"));
    if (attempt == 1) {
      EXPECT_TRUE(copy(logs_).empty());
      EXPECT_EQ(s.pendingVersion, "0.4.31");
      continue;
    }
    // The empty "lib" folder in ".prev" is not counted, hence one restored file. The version is
    // marked bad and no longer pending even though the restart fails, and the replaced program
    // stays beside the restored one as ".broken".
    EXPECT_EQ(copy(logs_), (std::vector<std::string>{
                               "[updater] 0.4.31 did not report health-ok within 45s (attempt 2); rolling back",
                               "[updater] restored 1 file(s) from .prev; restarting", "restart --hidden",
                               "[updater] rollback from .prev failed: restart failed"}));
    EXPECT_EQ(s.pendingVersion, "");
    EXPECT_EQ(s.badVersions, std::vector<std::string>{"0.4.31"});
    EXPECT_EQ(*base::fs::ReadFile(tmp_.Path("prog/tembramesh")), "old");
    EXPECT_EQ(*base::fs::ReadFile(tmp_.Path("prog/tembramesh.broken")), "new");
    struct stat st;
    ASSERT_EQ(::stat(tmp_.Path("prog/tembramesh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << "the restored program runs";
    EXPECT_EQ(exits_.load(), 1) << "the core was stopped first";
  }
}

TEST_F(UpdaterTest, HealthOkEndsTheWatch) {
  writeState({.pendingVersion = "0.4.31", .attempts = 2});
  auto u = make();
  std::thread watch([&] { u->WatchUpdatedApp("0.4.31", 2); });
  clock_.AwaitSleepers(1);
  // The clock never moves here, so the join returns only if the report wakes the sleeping watch.
  // With attempt 2 a missed report would otherwise end in a roll-back.
  u->HealthOk();
  watch.join();
  EXPECT_TRUE(copy(logs_).empty());
}

TEST_F(UpdaterTest, StartAfterAnUpdateCountsRollsBackAndHonoursTheMarker) {
  writeState({.pendingVersion = "0.4.31", .previousVersion = "0.4.30"});
  ASSERT_TRUE(base::fs::WriteAtomic(tmp_.Path("data/start-hidden"), ""));
  {
    auto u = make();
    bool hidden = false;
    u->CheckUpdatedStart(hidden);
    EXPECT_TRUE(hidden);
    EXPECT_FALSE(base::fs::Exists(tmp_.Path("data/start-hidden")));
    EXPECT_EQ(copy(logs_).at(0), "[updater] verifying newly updated version 0.4.31 (attempt 1/2, timeout 45s)");
    EXPECT_EQ(ReadUpdateState(tmp_.Path("data/update-state.json")).attempts, 1u);
    u->HealthOk();  // lets the watch end
  }
  // Cleared without the lock, which holds only because the block above has ended: the updater's
  // destructor waited for its tasks, so no thread still records.
  logs_.clear();
  writeState({.pendingVersion = "0.4.31", .previousVersion = "0.4.30", .attempts = 2});
  ASSERT_TRUE(base::fs::MkdirAll(tmp_.Path("prog/.prev")));
  auto u = make();
  bool hidden = false;
  u->CheckUpdatedStart(hidden);
  EXPECT_FALSE(hidden);
  EXPECT_EQ(copy(logs_), (std::vector<std::string>{
                             "[updater] version 0.4.31 failed startup health check twice; rolling back to " + tmp_.Path("prog/.prev"),
                             "[updater] rollback from .prev failed: no backup binaries found in " + tmp_.Path("prog/.prev")}));
  EXPECT_EQ(cleared_.load(), 1) << "the start goes on with the running version";
  ShellUpdateState s = ReadUpdateState(tmp_.Path("data/update-state.json"));
  EXPECT_EQ(s.badVersions, std::vector<std::string>{"0.4.31"});
  EXPECT_EQ(s.pendingVersion, "");
  // Another version pending is not this start's business.
  writeState({.pendingVersion = "0.4.35", .attempts = 2});
  // Two attempts would mean a roll-back if the pending version were the running 0.4.31; for 0.4.35
  // the count is neither acted on nor raised.
  u->CheckUpdatedStart(hidden);
  EXPECT_EQ(ReadUpdateState(tmp_.Path("data/update-state.json")).attempts, 2u);
}

TEST_F(UpdaterTest, AutomaticInstallDrainsWaitsForAHiddenWindowAndRunsTheInstaller) {
  auto u = make();
  u->autoUpdate = false;
  auto release = ParseFeedDocument(standin::appFeed("0.4.32", srv_.url("/file/app/installer.run"), signature_));
  ASSERT_TRUE(release);
  u->StageInBackground(*release);
  ASSERT_TRUE(u->Staged());
  u->autoUpdate = true;

  std::thread first([&] { u->InstallUpdate(UpdateTarget{}, InstallMode::kAutomatic); });
  ASSERT_TRUE(waitFor(lines_, "update-drain"));
  // The first install is still draining and holds `installing`, so this request is answered with
  // an error at once instead of waiting or starting a second drain.
  u->InstallUpdate(UpdateTarget{5}, InstallMode::kRequested);
  EXPECT_EQ(copy(lines_).back(),
            R"(update-done 5 {"available":"0.4.32","error":"an update is being installed already","staged":"0.4.32"})");
  // The window shown during the drain calls it off at the next look, two seconds on. It is
  // shown only once the drain waits, or the drain's first look would see it at once.
  clock_.AwaitSleepers(1);
  visible_ = true;
  clock_.Advance(base::kSecond * 2);
  first.join();
  EXPECT_EQ(copy(lines_).back(), "update-drain-cancel");
  EXPECT_TRUE(u->installWhenHidden);
  EXPECT_FALSE(u->installing);
  EXPECT_EQ(exits_.load(), 0);

  // Closed to the tray: the waiting update goes ahead once the core has drained.
  visible_ = false;
  u->OnMainWindowClose();
  // Counts the drains because `waitFor` would be satisfied by the one that was called off. The
  // clock stays still from here on, so it is `DrainReady` that ends this second drain.
  ASSERT_TRUE(eventually([&] {
    auto l = copy(lines_);
    return std::count(l.begin(), l.end(), "update-drain") == 2;
  }));
  u->DrainReady();
  ASSERT_TRUE(waitFor(lines_, "ended 0"));
  EXPECT_EQ(exits_.load(), 1) << "the core was stopped before the installer started";
  ASSERT_TRUE(eventually([&] { return base::fs::Exists(tmp_.Path("data/update-cache/0.4.32/ran")); }));
  // The shell creates "ran" empty before `echo` fills it, so the file's existence is not enough to
  // read its content.
  ASSERT_TRUE(eventually([&] { return !base::fs::ReadFile(tmp_.Path("data/update-cache/0.4.32/ran"))->empty(); }));
  EXPECT_EQ(*base::fs::ReadFile(tmp_.Path("data/update-cache/0.4.32/ran")), "--quiet " + tmp_.Path("prog") + "\n");
  EXPECT_TRUE(base::fs::Exists(tmp_.Path("data/start-hidden")));
  ShellUpdateState s = ReadUpdateState(tmp_.Path("data/update-state.json"));
  EXPECT_EQ(s.pendingVersion, "0.4.32");
  EXPECT_EQ(s.previousVersion, "0.4.31");
}

TEST_F(UpdaterTest, QuitInstallsAStagedUpdateWithoutDrainOrMarker) {
  auto u = make();
  u->InstallOnQuit();
  EXPECT_EQ(exits_.load(), 0) << "nothing staged: the quit goes on";
  auto release = ParseFeedDocument(standin::appFeed("0.4.32", srv_.url("/file/app/installer.run"), signature_));
  ASSERT_TRUE(release);
  u->autoUpdate = false;
  u->StageInBackground(*release);
  // The three calls differ in one condition each: nothing staged, staged with automatic updates
  // off, staged with them on. Only the last stops the core and starts the installer, and it still
  // records the pending version, so the next start is watched as after an automatic install.
  u->InstallOnQuit();
  EXPECT_EQ(exits_.load(), 0) << "automatic updates are off";
  u->autoUpdate = true;
  u->InstallOnQuit();
  ASSERT_TRUE(waitFor(lines_, "ended 0"));
  EXPECT_GE(exits_.load(), 1);
  auto l = copy(lines_);
  EXPECT_EQ(std::count(l.begin(), l.end(), "update-drain"), 0);
  EXPECT_FALSE(base::fs::Exists(tmp_.Path("data/start-hidden")));
  EXPECT_EQ(ReadUpdateState(tmp_.Path("data/update-state.json")).pendingVersion, "0.4.32");
  ASSERT_TRUE(eventually([&] { return base::fs::Exists(tmp_.Path("data/update-cache/0.4.32/ran")); }));
}

}  // namespace
}  // namespace desktop
