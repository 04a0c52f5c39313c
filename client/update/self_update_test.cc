/*
 * Runs the updater against a local HTTPS server and temporary folders, from the check to the exit
 * for a restart. Feed builds an updater at version 0.1.0 together with the server it reads from;
 * Versioned adds a releases folder with a "current" link and has its first check done already. A
 * test offers a signed release, checks, and then installs, since an install uses what the last
 * check found. Results are read from the view, the files on disk and the server's request count.
 */
#include "client/update/self_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "client/update/update_state.h"
#include "testing/fileserver/release_feed.h"
#include "testing/fileserver/test_files.h"

namespace client {
namespace {

using nlohmann::json;

std::string linkOf(const std::string& path) {
  // readlink adds no end mark, so the string is built from the returned length. A missing path or
  // one that is no link gives "".
  char buf[512] = {};
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : "";
}

// A headless updater of a 0.1.0 client and its feed on an HTTPS stand-in.
struct Feed {
  // The order of the members matters: `data` and `program` take their paths from `dir`, and `u`,
  // declared last, is destroyed while the server and the folders still exist.
  standin::FileServer srv{{.tls = true}};
  standin::ReleaseKey key;
  base::fs::TempDir dir;
  std::string data = dir.Path("D"), program = dir.Path("bin");
  std::string core = standin::patterned(50 * 1024, 5);
  std::shared_ptr<Updater> u;

  Feed() {
    EXPECT_TRUE(base::fs::MkdirAll(data));
    EXPECT_TRUE(base::fs::MkdirAll(program, 0755));
    // With no address given, the manifest's comes from the site: "/file" plus kManifestPath, which
    // is where offer() puts it. Staging lies in D/update, so a test looks for leftovers in data +
    // "/update/<version>".
    u = NewUpdater("", key.publicText(), "0.1.0", program, dir.Path("D/update"), {srv.url("/file")});
    EXPECT_TRUE(u);
    // Manifest and release files go through separate clients, so both are replaced by ones made
    // for this server.
    u->Client = standin::trustingClient(srv);
    u->fetch.Client = standin::trustingClient(srv);
    u->DataDir = data;
  }
  standin::Release release(std::string version = "0.2.0") {
    return {.version = version, .files = {{"tembramesh-core", core}, {"garnock", "new garnock"}}, .notes = "n"};
  }
  void offer(const standin::Release& rel) { standin::serveRelease(srv, "client/manifest.json", rel, key, rel.version); }
  void check() {
    auto ok = u->Check(base::Background());
    // ASSERT leaves this helper only; a test that calls it carries on after a failure.
    ASSERT_TRUE(ok) << ok.error().message();
  }
  // The marker tells a missing file from an empty one.
  std::string read(const std::string& path) const { return base::fs::ReadFile(path).value_or("<none>"); }
};

TEST(SelfUpdate, WhatACheckFindsWorthTaking) {
  struct Case {
    std::string what;
    std::function<void(Feed&, standin::Release&)> prepare;
    // An empty view means that the check succeeded but offers nothing.
    UpdateView view;
  } cases[] = {
      {"a newer release", [](Feed&, standin::Release&) {}, {.Available = "0.2.0", .Notes = "n"}},
      {"the running version", [](Feed&, standin::Release& r) { r.version = "0.1.0"; }, {}},
      {"a bad version",
       [](Feed& f, standin::Release&) {
         // This is the path that statePath() derives from DataDir. The record is written after the
         // first check and before the second, which has to turn 0.2.0 down because of it.
         ASSERT_TRUE(SaveUpdateState(f.data + "/update-state.json", UpdateState{.BadVersions = {"0.2.0"}}));
       },
       {}},
      {"a rollout of 0 percent", [](Feed&, standin::Release& r) { r.rolloutPct = 0; }, {}},
      {"no files of this build, with a successor",
       [](Feed&, standin::Release& r) {
         // The files now belong to another build, so latest_ is cleared, while the successor has a
         // linux/amd64 file and still shows up.
         r.buildKey = "windows/amd64";
         r.successor = json{{"name", "tembramesh"}, {"title", "Tembra"}, {"version", "1.0.0"},
                            {"files", {{"linux/amd64", {{{"name", "tembramesh"}, {"url", "https://x/t"}}}}}}};
       },
       {.Successor = SuccessorView{.Name = "tembramesh", .Title = "Tembra", .Version = "1.0.0"}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Feed f;
    // Each case starts with 0.1.5 already found. A case that expects nothing therefore also shows
    // that the second check drops the earlier release.
    f.offer(f.release("0.1.5"));
    f.check();
    standin::Release r = f.release();
    c.prepare(f, r);
    f.offer(r);
    f.check();
    // Compares the whole view, so an unexpected error or staged version fails the case as well.
    EXPECT_EQ(f.u->View(), c.view);
  }
}

TEST(SelfUpdate, ManifestFaultsAreTheViewsError) {
  Feed f;
  f.u->URL = f.srv.url("/missing");
  // Both sources fail, the first with 404 and the mirror with 500; the view keeps the one that
  // failed last.
  f.u->Mirrors = {f.srv.url("/broken")};
  ASSERT_FALSE(f.u->Check(base::Background()));
  EXPECT_EQ(f.u->View().Error, "update manifest: 500 Internal Server Error");
  // Without the mirror the first source's own error is the last one.
  f.u->Mirrors = {};
  ASSERT_FALSE(f.u->Check(base::Background()));
  EXPECT_EQ(f.u->View().Error, "update manifest: 404 Not Found");
  f.srv.route("/bad", "{not json");
  f.u->URL = f.srv.url("/bad");
  ASSERT_FALSE(f.u->Check(base::Background()));
  EXPECT_EQ(f.u->View().Error, "update manifest: unreadable");
  // The next good answer clears it.
  f.offer(f.release());
  // Back to the address offer() serves, since the steps above pointed the updater elsewhere.
  f.u->URL = f.srv.url("/file/client/manifest.json");
  f.check();
  EXPECT_EQ(f.u->View(), (UpdateView{.Available = "0.2.0", .Notes = "n"}));
}

TEST(SelfUpdate, EveryVerifiedManifestTeachesItsAddresses) {
  Feed f;
  std::vector<std::string> learned;
  f.u->LearnEndpoints = [&](std::string_view v, const std::vector<std::string>& a) {
    learned.push_back(std::string(v) + " " + (a.empty() ? "" : a[0]));
  };
  f.u->LearnOnions = [&](std::string_view v, const std::map<std::string, std::vector<std::string>>& l) {
    learned.push_back(std::string(v) + " onions " + std::to_string(l.size()));
  };
  // Older than the running 0.1.0, so it is not taken, yet its addresses must still be learned.
  standin::Release older = f.release("0.0.5");
  older.endpoints = {{"https://gw.example"}};
  older.onions = {{{"gateway", {"x.onion"}}}};
  f.offer(older);
  f.check();
  // Also fixes the order of the callbacks: endpoints first, then onions.
  EXPECT_EQ(learned, (std::vector<std::string>{"0.0.5 https://gw.example", "0.0.5 onions 1"}));
  standin::ReleaseKey other;
  // The same text signed with a key the updater does not hold. The check fails before the
  // callbacks, so the count stays at the two entries from above.
  f.srv.route("/other", standin::signedManifest(standin::releaseText(older, f.srv.url("/file")), other));
  f.u->URL = f.srv.url("/other");
  ASSERT_FALSE(f.u->Check(base::Background()));
  EXPECT_EQ(learned.size(), 2u) << "an unverified manifest teaches nothing";
}

TEST(SelfUpdate, SuccessorFor) {
  ReleaseFile one{.Name = "tembramesh", .URL = "https://x/t", .SHA256 = "ab", .Size = 3, .Mirrors = {}};
  // Starts from a successor that is accepted and lets the case change one thing, so a refusal has
  // a single cause.
  auto with = [&](std::function<void(Successor&)> change) {
    Release r{.Version = "0.2.0"};
    Successor s{.Name = "tembramesh", .Title = "T", .Version = "1.0.0", .Notes = "", .Files = {{"linux/amd64", {one}}}};
    change(s);
    r.Successor = s;
    return r;
  };
  struct Case {
    std::string what;
    Release rel;
    bool some;
  } cases[] = {
      {"one safe entry", with([](Successor&) {}), true},
      {"no successor", Release{.Version = "0.2.0"}, false},
      {"two files", with([&](Successor& s) { s.Files["linux/amd64"].push_back(one); }), false},
      {"only another build's file",
       with([&](Successor& s) { s.Files = {{"windows/amd64", {one}}}; }), false},
      {"a name of ..", with([](Successor& s) { s.Name = ".."; }), false},
      {"an empty version", with([](Successor& s) { s.Version = ""; }), false},
      {"a file named a/b", with([](Successor& s) { s.Files["linux/amd64"][0].Name = "a/b"; }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = successorFor(c.rel);
    ASSERT_EQ(got.has_value(), c.some);
    if (!got) continue;
    EXPECT_EQ(got->first.Name, "tembramesh");
    EXPECT_EQ(got->first.Version, "1.0.0");
    EXPECT_EQ(got->second.Name, one.Name);
    EXPECT_EQ(got->second.URL, one.URL);
    EXPECT_EQ(got->second.SHA256, one.SHA256);
  }
}

TEST(SelfUpdate, AReleaseThatCannotBeInstalledLeavesTheProgramsFolderAlone) {
  struct Case {
    std::vector<standin::ReleaseFileSpec> files;
    std::string err;
  } cases[] = {
      {{{"tembramesh-core", "p"}, {"a/b", "x"}}, "release file name \"a/b\" is not allowed"},
      {{{"tembramesh-core", "p", "https://127.0.0.1:1/nothing"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.files.back().name);
    Feed f;
    // An old file to lose: had the install got as far as the swap, it would have been renamed to
    // ".old".
    ASSERT_TRUE(base::fs::WriteAtomic(f.program + "/tembramesh-core", "old core", 0755));
    f.offer({.version = "0.2.0", .files = c.files});
    f.check();
    auto ok = f.u->Install(base::Background());
    ASSERT_FALSE(ok);
    if (!c.err.empty()) {
      EXPECT_EQ(ok.error().message(), c.err);
    }
    EXPECT_FALSE(base::fs::Exists(f.data + "/update/0.2.0")) << "the staging folder is removed";
    EXPECT_EQ(f.read(f.program + "/tembramesh-core"), "old core");
    EXPECT_FALSE(base::fs::Exists(f.program + "/tembramesh-core.old"));
    EXPECT_EQ(f.u->View().Staged, "");
  }
}

TEST(SelfUpdate, CopyFileKeepsTheBytesAndTheModeOrLeavesNothing) {
  base::fs::TempDir dir;
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("src"), "program bytes", 0755));
  ASSERT_TRUE(copyFile(dir.Path("src"), dir.Path("dst")));
  EXPECT_EQ(base::fs::ReadFile(dir.Path("dst")).value_or(""), "program bytes");
  struct stat st {};
  ASSERT_EQ(::stat(dir.Path("dst").c_str(), &st), 0);
  // The execute bits must survive, or the installed program could not be started.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Fails on opening the source, before the target is created.
  EXPECT_FALSE(copyFile(dir.Path("missing"), dir.Path("dst2")));
  EXPECT_FALSE(base::fs::Exists(dir.Path("dst2")));
  // A folder opens but does not read.
  ASSERT_TRUE(base::fs::MkdirAll(dir.Path("folder")));
  // Here the copy gets as far as creating dst3 and fails on the first read, so the missing file
  // shows that the copy cleaned up after itself.
  EXPECT_FALSE(copyFile(dir.Path("folder"), dir.Path("dst3")));
  EXPECT_FALSE(base::fs::Exists(dir.Path("dst3")));
}

// The program's folder holding the 0.1.0 files.
void oldFiles(const Feed& f) {
  ASSERT_TRUE(base::fs::WriteAtomic(f.program + "/tembramesh-core", "old core", 0755));
  ASSERT_TRUE(base::fs::WriteAtomic(f.program + "/garnock", "old garnock", 0755));
}

TEST(SelfUpdate, AnInPlaceSwapThatFailsPutsEveryFileBack) {
  Feed f;
  oldFiles(f);
  // A non-empty folder where the second file's old copy must go.
  ASSERT_TRUE(base::fs::MkdirAll(f.program + "/tembramesh-core.old"));
  ASSERT_TRUE(base::fs::WriteAtomic(f.program + "/tembramesh-core.old/x", "in the way", 0644));
  // Files are swapped in name order, "garnock" before "tembramesh-core". The first is therefore
  // already replaced when the second fails, and there is something to undo.
  f.offer(f.release());
  f.check();
  ASSERT_FALSE(f.u->Install(base::Background()));
  EXPECT_EQ(f.read(f.program + "/garnock"), "old garnock");
  EXPECT_EQ(f.read(f.program + "/tembramesh-core"), "old core");
  // Undo renames the old copy back to its place, so no ".old" file of it remains.
  EXPECT_FALSE(base::fs::Exists(f.program + "/garnock.old"));
  EXPECT_EQ(f.u->View().Staged, "");
}

TEST(SelfUpdate, AnInPlaceSwapKeepsTheOldFilesUntilTheNextRun) {
  Feed f;
  oldFiles(f);
  f.offer(f.release());
  f.check();
  auto ok = f.u->Install(base::Background());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(f.read(f.program + "/tembramesh-core"), f.core);
  // The old core is renamed, not deleted, and its bytes are still there after a successful swap.
  EXPECT_EQ(f.read(f.program + "/tembramesh-core.old"), "old core");
  EXPECT_EQ(f.read(f.program + "/garnock"), "new garnock");
  EXPECT_EQ(f.u->View().Staged, "0.2.0");
  EXPECT_FALSE(base::fs::Exists(f.data + "/update/0.2.0")) << "the staging folder is removed";

  base::FakeClock clock;
  f.u->Clock = &clock;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread run([&, ctx = ctx] { f.u->Run(ctx, base::kHour * 6); });
  // Run first sleeps after CleanOld, for the 10 seconds before its first check. Waiting for that
  // sleeper means that the clean-up is done and that no check can disturb the files looked at
  // below.
  clock.AwaitSleepers(1);
  EXPECT_FALSE(base::fs::Exists(f.program + "/tembramesh-core.old"));
  EXPECT_FALSE(base::fs::Exists(f.program + "/garnock.old"));
  EXPECT_EQ(f.read(f.program + "/tembramesh-core"), f.core);
  // Ends the sleep, so that Run returns and join does not hang. The thread must be gone before
  // `clock`, which it uses through a plain pointer, leaves scope.
  cancel();
  run.join();
}

// A versioned install at base/releases/0.1.0 with "current" pointing there.
struct Versioned : Feed {
  // The member does not get in the way of the namespace of the same name: before "::" only
  // namespaces, types and templates are looked up.
  std::string base = dir.Path("base");
  Versioned() {
    EXPECT_TRUE(base::fs::MkdirAll(base + "/releases/0.1.0", 0755));
    EXPECT_TRUE(base::fs::WriteAtomic(base + "/releases/0.1.0/tembramesh-core", "old core", 0755));
    // The link is relative to the base folder, the same form as the targets the tests expect after
    // a switch.
    EXPECT_EQ(::symlink("releases/0.1.0", (base + "/current").c_str()), 0);
    u->ReleasesDir = base;
    u->StatePath = data + "/update-state.json";
    u->Drain = NewDrainTracker();
    // Lets AutoInstall go ahead; without it the call returns success and does nothing.
    u->Auto = [] { return true; };
    offer(release());
    // Fills the updater's newest release, so a test can install straight away.
    check();
  }
};

TEST(SelfUpdate, AVersionedInstallSwitchesCurrentAndRecordsThePendingVersion) {
  Versioned v;
  auto ok = v.u->Install(base::Background());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(v.read(v.base + "/releases/0.2.0/tembramesh-core"), v.core);
  struct stat st {};
  ASSERT_EQ(::stat((v.base + "/releases/0.2.0/tembramesh-core").c_str(), &st), 0);
  // Checks that the installed core can be executed, whether it was renamed or copied out of
  // staging.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(linkOf(v.base + "/current"), "releases/0.2.0");
  // The switch also leaves a link to the version that was current before.
  EXPECT_EQ(linkOf(v.base + "/prev"), "releases/0.1.0");
  const json state = json::parse(v.read(v.data + "/update-state.json"));
  EXPECT_EQ(state["pending_version"], "0.2.0");
  EXPECT_EQ(state["previous_version"], "0.1.0");

  // A second install of the same version asks the feed for nothing.
  const size_t asked = v.srv.requests().size();
  ASSERT_TRUE(v.u->Install(base::Background()));
  // An equal count shows that Install stopped at the staged version, before staging would have
  // emptied its folder and downloaded again.
  EXPECT_EQ(v.srv.requests().size(), asked);
}

// The variable is cleared first because the tests may themselves run under a service manager;
// AutoInstall would then end the test process.
TEST(SelfUpdate, WithoutAServiceManagerTheAutomaticInstallLeavesWorkAdmitted) {
  ::unsetenv("INVOCATION_ID");
  Versioned v;
  auto ok = v.u->AutoInstall(base::Background());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(linkOf(v.base + "/current"), "releases/0.2.0");
  // The new version is in place but the drain was not begun, which is why the next line can still
  // start a request.
  EXPECT_FALSE(v.u->Drain->Draining());
  EXPECT_TRUE(v.u->Drain->Begin()) << "model requests are still served";
  EXPECT_EQ(v.u->View().Staged, "0.2.0");
}

TEST(SelfUpdateDeathTest, UnderAServiceManagerTheAutomaticInstallDrainsThenExitsWith75) {
  // This style runs the test program anew for the child instead of going on from a bare fork,
  // which is unreliable once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child ends by exit, past its own folders' removal: it makes them in one of ours.
  base::fs::TempDir scratch;
  const char* was = std::getenv("TMPDIR");
  // Copied before setenv, which may make the pointer from getenv invalid.
  const std::string wasTMPDIR = was != nullptr ? was : "";
  ::setenv("TMPDIR", scratch.path().c_str(), 1);
  // The block runs in the child process. It must end with code 75 and its error output must
  // contain the request's text, so an exit that did not wait for the request would fail the test.
  EXPECT_EXIT(
      {
        ::setenv("INVOCATION_ID", "1", 1);
        Versioned v;
        // One request in flight: the exit waits for it.
        ASSERT_TRUE(v.u->Drain->Begin());
        std::thread ending([drain = v.u->Drain] {
          while (!drain->Draining()) std::this_thread::yield();
          // Written before End: the drain cannot finish until End is called, so the exit cannot
          // cut the text off.
          std::cerr << "request ended" << std::endl;
          drain->End();
        });
        ending.detach();
        (void)v.u->AutoInstall(base::Background());
      },
      ::testing::ExitedWithCode(75), "request ended");
  // Puts the parent's environment back for later tests; a variable that was not set is removed
  // rather than left empty.
  if (was != nullptr) {
    ::setenv("TMPDIR", wasTMPDIR.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace client
