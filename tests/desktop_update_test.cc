// The desktop program's test build updating itself and its core, as a person's machine
// would see it: under a virtual display, with the fake core beside it, its feed and
// installer on an HTTPS stand-in under a fresh authority, the installer signed by the
// `minisign` program and the update key, feed host and authority handed to the test build
// through its environment.
#include "tests/desktop_support.h"

#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/encoding.h"

#include "testing/fileserver/app_feed.h"
#include "testing/fileserver/fileserver.h"
#include "testing/fileserver/release_feed.h"

namespace {

using namespace desktoptest;

// Runs the desktop program as a child process and steers it from two sides: a scripted fake core,
// told what to say with coreSays, and the desktop host, which sends clicks and receives
// notifications. Results are read from the core's log, the program's own output, the update files
// under its data folder and the download counts of the file server. SetUp must have signed and
// served an installer before startUpdating points the program at the feed. The tests on hot cores
// and on rollback use plain start, since they work from files laid out on disk beforehand.
class DesktopUpdate : public Desktop {
 protected:
  void SetUp() override {
    Desktop::SetUp();
    // A fatal assertion inside Desktop::SetUp returns from that function alone, so without this
    // check the setup would go on with a half-made fixture.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(copy(TEMBRAMESH_TEST, program_));
    ASSERT_TRUE(srv_.ok());
    ASSERT_TRUE(keys_.ok()) << "minisign did not make keys";
    writeFile(tmp_.Path("ca.pem"), srv_.caPEM());
    // The installer is a script that records its arguments, so the file installer-args shows both
    // that it ran and how it was called; a test that expects no install checks that the file is
    // absent.
    installer_ = "#!/bin/sh\necho \"$@\" > " + tmp_.Path("installer-args") + "\n";
    // The copy on disk is the one serveFeed signs and the copy on the server is the one
    // downloaded. They must hold the same bytes, and this one must exist before serveFeed runs.
    writeFile(tmp_.Path("installer.run"), installer_);
    srv_.put("app/installer.run", installer_);
    serveFeed(newer_);
    shellData_ = home_ + "/.local/share/net.tembra.desktop";
  }

  // Replaces the feed, also under a running program. The signature is made from the installer
  // file, so a test can offer any version text, even "../x", beside a signature that still fits
  // the download.
  void serveFeed(const std::string& version) {
    srv_.put("app/latest.json",
             standin::appFeed(version, srv_.url("/file/app/installer.run"), keys_.Sign(tmp_.Path("installer.run"))));
  }

  std::unique_ptr<Lines> startUpdating(std::vector<std::string> args, const std::string& script,
                                       std::vector<std::string> env = {}) {
    args.insert(args.begin(), {"--update-url", srv_.url("/file/app/latest.json")});
    env.push_back("TEMBRA_TEST_UPDATE_PUBKEY=" + keys_.publicKey());
    env.push_back("TEMBRA_TEST_ROOTS=" + tmp_.Path("ca.pem"));
    return start(std::move(args), script, std::move(env));
  }

  // Matches to the end of the line: the newline keeps "update-drain" from being found in
  // "update-drain-cancel". It polls, because the core writes its log in another process.
  bool coreGot(const std::string& line) {
    return eventually([&] { return coreLog().find("in " + line + "\n") != std::string::npos; });
  }
  // The first line the core received that begins with `prefix`, once there is one.
  std::string coreLine(const std::string& prefix) {
    std::string found;
    (void)eventually([&] {
      std::string log = coreLog();
      size_t at = log.find("in " + prefix);
      if (at == std::string::npos) return false;
      // Skips the three characters of "in " and stops before the newline: for "in update-done 1
      // {}" at 0 the newline is at 19, so 16 characters from 3 give "update-done 1 {}".
      found = log.substr(at + 3, log.find('\n', at) - at - 3);
      return true;
    });
    // Still empty if the wait ran out, which makes the callers' comparisons fail and print the
    // log.
    return found;
  }

  standin::FileServer srv_{{.tls = true}};
  standin::MinisignKeys keys_{tmp_.Path("keys")};
  std::string installer_, shellData_;
  // The program's own version, the product's, and the one its feed offers.
  const std::string own_ = TEMBRA_VERSION, newer_ = standin::versionAfter(own_, 1);
};

TEST_F(DesktopUpdate, ChecksStagesAndInstallsOnceTheWindowIsClosedAndTheCoreDrained) {
  // The script's second line has the fake core answer update-drain with drain-ready, its half of
  // the handshake before an install.
  auto shell = startUpdating({}, "say page {page}\non update-drain => drain-ready");
  ASSERT_TRUE(shell);
  ASSERT_TRUE(eventually([&] { return viewable() && pixels(kCorePage) > 500000; })) << shell->text();
  // The number comes back in the answer, so "update-done 1" can be told from the answers to other
  // requests.
  coreSays("update check 1");
  // The schedule's first check may have come first on a slow machine and staged it.
  EXPECT_EQ(coreLine("update-done 1 ").rfind(R"(update-done 1 {"available":")" + newer_ + "\"", 0), 0u) << coreLog();

  coreSays("auto-update on");
  ASSERT_TRUE(coreGot(R"(update-view {"available":")" + newer_ + R"(","staged":")" + newer_ + "\"}")) << coreLog() << shell->text();
  ASSERT_TRUE(coreGot(R"(update-staged {"version":")" + newer_ + R"(","notes":""})"));
  EXPECT_EQ(readFile(shellData_ + "/update-cache/" + newer_ + "/installer.bin"), installer_);
  // 64 characters are a SHA-256 in hex with no newline after it.
  EXPECT_EQ(readFile(shellData_ + "/update-cache/" + newer_ + "/installer.sha256").size(), 64u);
  screenshot("update-staged");
  // While the window is shown nothing installs.
  coreSays("notify {\"title\":\"mark\"}");
  // The mark is sent after staging was reported, so once it reaches the host the program has had
  // its chance to begin a drain; without this wait the absence checked next would prove little.
  ASSERT_TRUE(host_->waitFor("notify mark"));
  EXPECT_EQ(coreLog().find("in update-drain"), std::string::npos) << coreLog();

  probe({"close", "Tembra"});
  ASSERT_TRUE(coreGot("update-drain"));
  EXPECT_EQ(exitCode(*shell), 0) << shell->text();
  // The script's redirection creates the file empty before echo fills it, so the wait is for
  // content and not for existence.
  ASSERT_TRUE(eventually([&] { return !readFile(tmp_.Path("installer-args")).empty(); }));
  EXPECT_EQ(readFile(tmp_.Path("installer-args")), "--quiet " + tmp_.Path("prog") + "\n");
  EXPECT_TRUE(base::fs::Exists(shellData_ + "/start-hidden"));
  auto state = nlohmann::json::parse(readFile(shellData_ + "/update-state.json"));
  EXPECT_EQ(state["pending_version"], newer_);
  EXPECT_EQ(state["previous_version"], own_);
  // Nothing has started the new version yet, so its count is 0; the rollback test below begins
  // with the count at 2.
  EXPECT_EQ(state["attempts"], 0);
  EXPECT_NE(coreLog().find("eof"), std::string::npos) << "the core was stopped before the installer ran";
}

// Goes through the refusals first, then a requested install and an automatic one that both stop
// short of running the installer, and last a second program run over a cache altered between the
// two.
TEST_F(DesktopUpdate, TestInstallsBadVersionsAndAChangedCache) {
  writeFile(shellData_ + "/update-state.json", R"({"bad_versions":[")" + newer_ + "\"]}");
  auto shell = startUpdating({"--hidden"}, "say page {page}\non update-drain => drain-ready", {"TEMBRA_UPDATE_NO_INSTALL="});
  ASSERT_TRUE(shell);
  coreSays("update check 1");
  ASSERT_TRUE(coreGot("update-done 1 {}")) << coreLog();
  EXPECT_TRUE(shell->waitFor("[updater] skipping blacklisted version " + newer_ + "\n")) << shell->text();
  // The version also names a folder under update-cache, so text that would lead out of it must be
  // answered as if no update were offered.
  serveFeed("../x");
  coreSays("update check 2");
  ASSERT_TRUE(coreGot("update-done 2 {}")) << coreLog();

  // Undoes both refusals above, the blacklisted version and the malformed one, so that request 3
  // meets neither.
  writeFile(shellData_ + "/update-state.json", "{}");
  serveFeed(newer_);
  coreSays("update install 3");
  EXPECT_NE(coreLine("update-done 3 ")
                .find(fmt::format(R"("error":"test: {} downloaded and verified ({} bytes), not installed")", newer_, installer_.size())),
            std::string::npos)
      << coreLog();
  EXPECT_GE(srv_.count("/file/app/installer.run"), 1);

  // Staged, and with the window hidden installed at once: drained, then not installed.
  coreSays("auto-update on");
  // The core was drained for an install that does not follow, so it has to be told that the drain
  // is off.
  ASSERT_TRUE(coreGot("update-drain-cancel")) << coreLog() << shell->text();
  EXPECT_TRUE(base::fs::Exists(shellData_ + "/update-cache/" + newer_ + "/installer.sha256"));
  // If the drain had not been logged, find would give npos, the largest value, and the comparison
  // would fail; order and presence are tested in one.
  EXPECT_LT(coreLog().find("in update-drain\n"), coreLog().find("in update-drain-cancel\n"));
  EXPECT_FALSE(base::fs::Exists(tmp_.Path("installer-args")));
  ASSERT_TRUE(trayMenuHas("Quit")) << shell->text();
  hostSends("click Quit");
  EXPECT_EQ(exitCode(*shell), 0);
  EXPECT_FALSE(base::fs::Exists(tmp_.Path("installer-args"))) << "nothing installs on quit in a test install";

  // A cached installer changed on disk, its sidecar changed to match, is fetched again.
  const std::string cached = shellData_ + "/update-cache/" + newer_ + "/installer.bin";
  const std::string forged = "#!/bin/sh\necho forged\n";
  writeFile(cached, forged);
  // This digest is right for the forged bytes, so comparing the file with its sidecar would pass;
  // the fresh download expected below has to come from another check.
  writeFile(shellData_ + "/update-cache/" + newer_ + "/installer.sha256", base::HexEncode(base::crypto::SHA256(forged)));
  // Starts the second run with an empty log, so that nothing the first run wrote can satisfy a
  // search.
  ASSERT_EQ(::unlink(tmp_.Path("core.log").c_str()), 0);
  const int downloads = srv_.count("/file/app/installer.run");
  auto again = startUpdating({"--hidden"}, "say page {page}", {"TEMBRA_UPDATE_NO_INSTALL=1"});
  ASSERT_TRUE(again);
  coreSays("update check 4");
  // rfind from position 0 can match only at the start, so this is a prefix test that leaves the
  // fields after the version open.
  EXPECT_EQ(coreLine("update-done 4 ").rfind(R"(update-done 4 {"available":")" + newer_ + "\"", 0), 0u) << coreLog();
  coreSays("auto-update on");
  ASSERT_TRUE(eventually([&] { return srv_.count("/file/app/installer.run") == downloads + 1; })) << again->text();
  ASSERT_TRUE(eventually([&] { return readFile(cached) == installer_; }));
}

// Copies the fake core in as staged build `version`, with its sidecar.
void stageCore(Desktop* d, const std::string& folder, const std::string& version) {
  std::string dir = folder + "/cores/" + version;
  (void)base::fs::MkdirAll(dir, 0700);
  writeFile(dir + "/tembramesh-core", readFile(FAKE_CORE), 0755);
  std::string digest = base::HexEncode(base::crypto::SHA256(readFile(FAKE_CORE)));
  writeFile(dir + "/tembramesh-core.sha256", digest);
  // Written last, when the binary and its sidecar are in place, because a running program may read
  // it at once. It names one version, so each staging makes the build before it inactive.
  writeFile(folder + "/cores/active.json", R"({"version":")" + version + R"(","sha256":")" + digest + R"("})");
  (void)d;
}

TEST_F(DesktopUpdate, HotCoresRunSwapAndRefuse) {
  const std::string coreData = home_ + "/.config/Tembra";
  stageCore(this, coreData, "1.2.0");
  writeFile(coreData + "/cores/update-state.json", R"({"pending_version":"1.2.0","previous_version":"","attempts":0})");
  // A core whose path contains /1.4.0/ says nothing by itself, which lets the last part of the
  // test hold a swap open.
  auto shell = start({}, "say page {page}\nsilent-in /1.4.0/");
  ASSERT_TRUE(shell);
  ASSERT_TRUE(eventually([&] { return viewable() && pixels(kCorePage) > 500000; })) << shell->text();
  EXPECT_NE(coreLog().find("exe " + coreData + "/cores/1.2.0/tembramesh-core\n"), std::string::npos) << coreLog();
  auto state = nlohmann::json::parse(readFile(coreData + "/cores/update-state.json"));
  // Starting the pending core raised the count from 0 to 1 before anything had confirmed it.
  EXPECT_EQ(state["attempts"], 1);

  stageCore(this, coreData, "1.3.0");
  coreSays("core-updated 1.3.0");
  ASSERT_TRUE(shell->waitFor("[core-loader] hot-swapping core to 1.3.0\n")) << shell->text();
  ASSERT_TRUE(eventually([&] { return coreLog().find("exe " + coreData + "/cores/1.3.0/tembramesh-core\n") != std::string::npos; }));
  ASSERT_TRUE(eventually([&] {
    std::string log = coreLog();
    // Searches from the new core's path onwards, since the old core's own "GET /" stands earlier
    // in the log.
    return log.find("GET /\n", log.find("cores/1.3.0")) != std::string::npos;
  })) << coreLog();
  EXPECT_TRUE(eventually([&] { return viewable() && pixels(kCorePage) > 500000; }));
  EXPECT_EQ(windows().size(), 1u);
  screenshot("hot-core-swapped");

  // active.json still names 1.3.0 from the last staging, so this announcement must change nothing.
  coreSays("core-updated 1.2.9");
  EXPECT_TRUE(shell->waitFor("[core-loader] ignoring core-updated 1.2.9: active.json version 1.3.0 does not match core-updated 1.2.9\n"))
      << shell->text();

  // A second announcement while a swap waits for its new core's page: one swap.
  auto count = [](const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  stageCore(this, coreData, "1.4.0");  // speaks only when told
  coreSays("core-updated 1.4.0");
  // The new core is up but has not named its page, so the swap is still waiting. Until the path is
  // logged the inner find gives npos, and a search from there finds nothing.
  ASSERT_TRUE(eventually([&] { return coreLog().find("listening", coreLog().find("cores/1.4.0")) != std::string::npos; }));
  coreSays("core-updated 1.4.0");  // from the new core, during the swap
  ASSERT_TRUE(eventually([&] { return count(shell->text(), "[core-loader] hot-swapping core to 1.4.0\n") == 2; })) << shell->text();
  coreSays("page {page}");
  ASSERT_TRUE(eventually([&] { return coreLog().find("GET /\n", coreLog().find("cores/1.4.0")) != std::string::npos; }))
      << coreLog() << shell->text();
  // The swap line was printed twice, yet one start of the 1.4.0 binary shows that the second
  // announcement launched no further core.
  EXPECT_EQ(count(coreLog(), "exe " + coreData + "/cores/1.4.0/"), 1u) << coreLog();
  EXPECT_EQ(::kill(shell->process().pid(), 0), 0) << "the swaps did not end the program";
}

TEST_F(DesktopUpdate, AFailedStartRollsBackFromPrevOrCarriesOn) {
  // The running version is recorded as pending with two attempts used, which is what makes the
  // next start try a rollback.
  const std::string record = R"({"pending_version":")" + own_ + R"(","previous_version":"0.0.9","attempts":2})";
  // Nothing to go back to: this version carries on.
  writeFile(shellData_ + "/update-state.json", record);
  (void)base::fs::MkdirAll(tmp_.Path("prog/.prev"), 0755);
  auto shell = start({}, "say page {page}");
  ASSERT_TRUE(shell);
  ASSERT_TRUE(shell->waitFor("[updater] rollback from .prev failed: no backup binaries found in " + tmp_.Path("prog/.prev") + "\n"))
      << shell->text();
  ASSERT_TRUE(eventually([&] { return viewable() && pixels(kCorePage) > 500000; })) << shell->text();
  ASSERT_TRUE(trayMenuHas("Quit")) << shell->text();
  hostSends("click Quit");
  EXPECT_EQ(exitCode(*shell), 0);

  // A backup: moved aside, restored, started again.
  writeFile(shellData_ + "/update-state.json", record);
  ASSERT_EQ(::unlink(tmp_.Path("core.log").c_str()), 0);
  ASSERT_TRUE(copy(TEMBRAMESH_TEST, tmp_.Path("prog/.prev/tembramesh")));
  (void)base::fs::MkdirAll(tmp_.Path("prog/.prev/lib"), 0755);
  auto again = start({"--hidden"}, "say page {page}");
  ASSERT_TRUE(again);
  // One file is the program itself; the empty lib folder beside it adds nothing to the count.
  ASSERT_TRUE(again->waitFor("[updater] restored 1 file(s) from .prev; restarting\n")) << again->text();
  EXPECT_NE(again->text().find("[updater] version " + own_ + " failed startup health check twice; rolling back to " +
                               tmp_.Path("prog/.prev")),
            std::string::npos);
  EXPECT_TRUE(base::fs::Exists(tmp_.Path("prog/tembramesh.broken")));
  EXPECT_EQ(readFile(tmp_.Path("prog/tembramesh")), readFile(TEMBRAMESH_TEST));
  // The restarted program runs its core and its tray.
  ASSERT_TRUE(eventually([&] { return coreLog().find("GET /\n") != std::string::npos && coreLog().find("args") != std::string::npos; }))
      << again->text();
  // The same process now runs the restored file, not the one moved aside.
  char exe[4096];
  // readlink writes no terminating zero, so the string below is built from the returned length.
  ssize_t n = ::readlink(("/proc/" + std::to_string(again->process().pid()) + "/exe").c_str(), exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  // The link follows a renamed file, so a process still running the old program would show
  // tembramesh.broken here.
  EXPECT_EQ(std::string(exe, size_t(n)), tmp_.Path("prog/tembramesh"));
  auto state = nlohmann::json::parse(readFile(shellData_ + "/update-state.json"));
  // The failed version is now refused as an update, and with the pending version cleared the next
  // start does not roll back again.
  EXPECT_EQ(state["bad_versions"], nlohmann::json::array({own_}));
  EXPECT_EQ(state["pending_version"], "");
}

}  // namespace
