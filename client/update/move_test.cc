/*
 * Checks the move to a successor app from both sides: the records on disk, the readiness poll, the
 * start-up redirect, the removal of the old install and the refusal to migrate without a usable
 * successor. The tests work on real files in temporary folders, while a fake clock stands in for
 * time wherever a function waits or measures age. Where a wait blocks, it runs on a second thread
 * and the test moves the clock once that thread sleeps. OldInstall builds the folder tree that the
 * cleaning tests share.
 */
#include "client/update/move.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/log.h"
#include "base/proc.h"
#include "client/update/move_records.h"
#include "client/update/old_install.h"
#include "client/update/self_update.h"
#include "testing/fileserver/release_feed.h"
#include "testing/standin/log_capture.h"

namespace client {
namespace {

using nlohmann::json;

std::string self() {
  // readlink adds no terminating zero, so the string is built from the returned length; a failure
  // gives an empty string.
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : "";
}

mode_t recordMode(const std::string& path) {
  struct stat st{};
  (void)::stat(path.c_str(), &st);
  // The mask drops the file type and keeps the permission bits. For a missing file the zeroed
  // struct gives 0, which fails a comparison with 0600.
  return st.st_mode & 07777;
}

using standin::LogCapture;

TEST(MoveRecords, TheirFormsOnDisk) {
  base::fs::TempDir d;
  // The quarter second shows that fractions survive the trip: it is written as ".25Z" and read
  // back equal.
  const base::Time at = base::Time::Unix(1'800'000'000) + base::kMillisecond * 250;
  ASSERT_TRUE(writeMoving(d.path(), {.Exe = "/a/tembramesh", .At = at}));
  EXPECT_EQ(*base::fs::ReadFile(d.Path("moving.json")), R"({"exe":"/a/tembramesh","at":"2027-01-15T08:00:00.25Z"})");
  EXPECT_EQ(recordMode(d.Path("moving.json")), 0600);
  ASSERT_TRUE(writeMoving(d.path(), {.Exe = "/a/tembramesh", .At = at, .Ready = true}));
  auto m = readMoving(d.path());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->At, at);
  EXPECT_TRUE(m->Ready);

  ASSERT_TRUE(writeMoved(d.path(), {.Name = "tembramesh", .Version = "0.4.31", .Exe = "/a/t", .At = at}));
  EXPECT_EQ(*base::fs::ReadFile(d.Path("moved.json")),
            "{\n  \"name\": \"tembramesh\",\n  \"version\": \"0.4.31\",\n  \"exe\": \"/a/t\",\n"
            "  \"at\": \"2027-01-15T08:00:00.25Z\"\n}");
  EXPECT_EQ(recordMode(d.Path("moved.json")), 0600);
  EXPECT_FALSE(base::fs::Exists(d.Path("moved.json.tmp")));

  // Unreadable records count as absent; a finished move must name its program.
  for (const char* text : {"{", "[]", R"({"exe":5})", R"({"exe":"/a","at":"yesterday"})"}) {
    // Cut-off text, an array instead of an object, a number in place of a string and a time that
    // does not parse: both readers refuse each of them.
    ASSERT_TRUE(base::fs::WriteAtomic(d.Path("moving.json"), text));
    ASSERT_TRUE(base::fs::WriteAtomic(d.Path("moved.json"), text));
    EXPECT_FALSE(readMoving(d.path())) << text;
    EXPECT_FALSE(readMoved(d.path())) << text;
  }
  // This decodes well, but the program stays empty, which readMoved treats as no record.
  ASSERT_TRUE(base::fs::WriteAtomic(d.Path("moved.json"), R"({"name":"tembramesh","version":"1"})"));
  EXPECT_FALSE(readMoved(d.path()));
}

TEST(MoveRecords, SameFileIsOneInodeHoweverSpelled) {
  base::fs::TempDir d;
  ASSERT_TRUE(base::fs::WriteAtomic(d.Path("a"), "x"));
  ASSERT_TRUE(base::fs::WriteAtomic(d.Path("b"), "x"));
  // A hard link shares the inode of "a"; the symbolic link has its own, but stat looks through it.
  ASSERT_EQ(::link(d.Path("a").c_str(), d.Path("hard").c_str()), 0);
  ASSERT_EQ(::symlink(d.Path("a").c_str(), d.Path("soft").c_str()), 0);
  EXPECT_TRUE(sameFile(d.Path("a"), d.Path("hard")));
  EXPECT_TRUE(sameFile(d.Path("a"), d.Path("soft")));
  EXPECT_TRUE(sameFile(d.Path("a"), d.path() + "/./a"));
  EXPECT_FALSE(sameFile(d.Path("a"), d.Path("b"))) << "same bytes, another file";
  EXPECT_FALSE(sameFile(d.Path("a"), d.Path("gone")));
  EXPECT_FALSE(sameFile(d.Path("gone"), d.Path("gone")));
}

TEST(Move, AnnounceReady) {
  base::FakeClock clock(base::Time::Unix(1'800'000'000));
  // `ready` is the record's state before the call, `otherProgram` makes it name a different file,
  // and `withApp` false passes an empty program path. `want` is the expected answer.
  struct Case {
    std::string what;
    base::Duration age;
    bool ready;
    bool otherProgram;
    bool withApp;
    bool want;
  } cases[] = {
      {"a fresh record", base::kSecond * 3, false, false, true, true},
      {"one at the edge", base::kSecond * 120, false, false, true, true},
      {"one left over", base::kSecond * 121, false, false, true, false},
      {"one ready already", base::kSecond, true, false, true, true},
      {"one naming another program", base::kSecond, false, true, true, false},
      {"a core without -app", base::kSecond, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::fs::TempDir d;
    ASSERT_TRUE(base::fs::WriteAtomic(d.Path("app"), "#!/bin/sh\n", 0755));
    ASSERT_TRUE(base::fs::WriteAtomic(d.Path("other"), "#!/bin/sh\n", 0755));
    ASSERT_TRUE(writeMoving(d.path(), {.Exe = d.Path(c.otherProgram ? "other" : "app"), .At = clock.Now() - c.age,
                                       .Ready = c.ready}));
    // An old modification time shows whether the record was written again.
    const timespec old[2] = {{1'000'000, 0}, {1'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, d.Path("moving.json").c_str(), old, 0), 0);
    EXPECT_EQ(AnnounceReady(d.path(), c.withApp ? d.Path("app") : "", clock), c.want);
    struct stat st{};
    ASSERT_EQ(::stat(d.Path("moving.json").c_str(), &st), 0);
    // A rewrite renames a new file into place, so its modification time is the present one and no
    // longer 1'000'000.
    const bool written = st.st_mtim.tv_sec != 1'000'000;
    // Only the step from not ready to ready writes. The case that was ready already answers true
    // and leaves the file alone.
    EXPECT_EQ(written, c.want && !c.ready);
    EXPECT_EQ(readMoving(d.path())->Ready, c.want || c.ready);
  }
  // With no record at all there is no hand-over to announce.
  base::fs::TempDir none;
  EXPECT_FALSE(AnnounceReady(none.path(), self(), clock));
}

TEST(Move, WaitReadyPollsUntilTheRecordSaysSoOrTheWaitEnds) {
  base::fs::TempDir d;
  base::FakeClock clock;
  ASSERT_TRUE(writeMoving(d.path(), {.Exe = "/a", .At = clock.Now()}));
  // Starts as true, so the false expected below must come from waitReady.
  bool ready = true;
  std::thread waiting([&] { ready = waitReady(base::Background(), d.path(), base::kSecond * 45, clock); });
  // The waiter must be asleep before the clock moves; otherwise it could take its deadline from
  // the later time and wait longer than the test allows for.
  clock.AwaitSleepers(1);
  // After 44 s the poll wakes, finds 44 below 45 and sleeps again. The second step reaches 45,
  // where the loop ends.
  clock.Advance(base::kSecond * 44);
  clock.AwaitSleepers(1);
  clock.Advance(base::kSecond);
  waiting.join();
  EXPECT_FALSE(ready);

  std::thread answered([&] { ready = waitReady(base::Background(), d.path(), base::kSecond * 45, clock); });
  clock.AwaitSleepers(1);
  // Written while the waiter sleeps, after its first look found nothing, so the answer comes from
  // the next poll, 250 ms later.
  ASSERT_TRUE(writeMoving(d.path(), {.Exe = "/a", .At = clock.Now(), .Ready = true}));
  clock.Advance(base::kMillisecond * 250);
  answered.join();
  EXPECT_TRUE(ready);

  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Puts an unready record back; the ready one from before would end the wait at its first look.
  ASSERT_TRUE(writeMoving(d.path(), {.Exe = "/a", .At = clock.Now()}));
  std::thread cancelled([&] { ready = waitReady(ctx, d.path(), base::kSecond * 45, clock); });
  clock.AwaitSleepers(1);
  // The clock stands still here, so only the cancelled context can wake the sleeper.
  cancel();
  cancelled.join();
  EXPECT_FALSE(ready);
}

TEST(Move, MovedToNamesAnotherExistingProgramOnly) {
  base::fs::TempDir d;
  ASSERT_TRUE(base::fs::WriteAtomic(d.Path("app"), "#!/bin/sh\n", 0755));
  // A hard link to the running test program, or a symbolic link where that cannot be made, such as
  // across file systems. sameFile takes either for the program itself.
  ASSERT_EQ(::link(self().c_str(), d.Path("me").c_str()) == 0 || ::symlink(self().c_str(), d.Path("me").c_str()) == 0, true);
  struct Case {
    std::string exe;
    std::optional<std::string> want;
  } cases[] = {{d.Path("app"), d.Path("app")}, {d.Path("gone"), std::nullopt}, {self(), std::nullopt},
               {d.Path("me"), std::nullopt}};
  for (const Case& c : cases) {
    ASSERT_TRUE(writeMoved(d.path(), {.Name = "tembramesh", .Version = "1", .Exe = c.exe, .At = base::Time::Unix(1)}));
    EXPECT_EQ(MovedTo(d.path(), self()), c.want) << c.exe;
  }
  ASSERT_TRUE(base::fs::Remove(d.Path("moved.json")));
  EXPECT_EQ(MovedTo(d.path(), self()), std::nullopt);
}

// A data home of its own with the earlier product's install in it.
struct OldInstall {
  // Declared first because the paths below are built from it, and members are initialised in the
  // order of their declaration.
  base::fs::TempDir home;
  std::string data = home.Path("D"), app = home.Path("bin/tembramesh");
  std::string folder = home.Path("share/Duvra/app");
  LogCapture log;

  // Points XDG_DATA_HOME at this home, so the old install is looked for under its share folder.
  // The variable belongs to the whole process, so two of these objects must not be alive at once.
  OldInstall() {
    ::setenv("XDG_DATA_HOME", home.Path("share").c_str(), 1);
    EXPECT_TRUE(base::fs::MkdirAll(data));
    EXPECT_TRUE(base::fs::MkdirAll(home.Path("bin")));
    EXPECT_TRUE(base::fs::WriteAtomic(app, "#!/bin/sh\n", 0755));
    EXPECT_TRUE(base::fs::MkdirAll(folder + "/sub"));
    // The first four are to be removed. The other two must survive: keep.txt has a name of no
    // interest, and sub/duvra has the right name but lies one level down.
    for (const char* name : {"duvra", "garnock", "uninstall", "x.old", "keep.txt", "sub/duvra"}) {
      EXPECT_TRUE(base::fs::WriteAtomic(folder + "/" + name, "old", 0755));
    }
    EXPECT_TRUE(base::fs::MkdirAll(home.Path("share/applications")));
    EXPECT_TRUE(base::fs::WriteAtomic(home.Path("share/applications/Duvra.desktop"), "[Desktop Entry]\n"));
  }
  ~OldInstall() { ::unsetenv("XDG_DATA_HOME"); }
  // Writes a whole new record with Cleaned false, so the next CleanMoved has work to do again.
  void moved(const std::string& from) {
    ASSERT_TRUE(writeMoved(data, {.Name = "tembramesh", .Version = "0.4.31", .Exe = app, .From = from,
                                  .At = base::Time::Unix(1'800'000'000)}));
  }
  // Keeps the order of the list, so a result can be compared with kAll as it is.
  std::vector<std::string> left() const {
    std::vector<std::string> out;
    for (const char* name : {"duvra", "garnock", "uninstall", "x.old", "keep.txt", "sub/duvra"}) {
      if (base::fs::Exists(folder + "/" + name)) out.emplace_back(name);
    }
    return out;
  }
  // Reads through the optional unchecked: moved() must have written a record first.
  bool cleaned() const { return readMoved(data)->Cleaned; }
};

const std::vector<std::string> kAll = {"duvra", "garnock", "uninstall", "x.old", "keep.txt", "sub/duvra"};

TEST(Move, CleanMovedRemovesOnlyTheOldProgramsOnce) {
  OldInstall o;
  base::FakeClock clock;
  // The old program ran from outside the install folder, so that folder is not the one to clean.
  o.moved(o.home.Path("elsewhere/duvra"));
  CleanMoved(o.data, o.app, clock);
  EXPECT_TRUE(o.cleaned()) << "nothing to remove is done";
  EXPECT_EQ(o.left(), kAll);
  EXPECT_TRUE(base::fs::Exists(o.home.Path("share/applications/Duvra.desktop")));

  // The extra "/./" and "//" name the same folder, so the match must not depend on how the path is
  // spelled.
  o.moved(o.home.Path("share/Duvra/./app//duvra"));
  // bin/other does not exist, so sameFile fails and CleanMoved returns before it removes or writes
  // a thing.
  CleanMoved(o.data, o.home.Path("bin/other"), clock);
  EXPECT_FALSE(o.cleaned()) << "only the app the move went to cleans";
  EXPECT_EQ(o.left(), kAll);

  CleanMoved(o.data, o.app, clock);
  EXPECT_TRUE(o.cleaned());
  EXPECT_EQ(o.left(), (std::vector<std::string>{"keep.txt", "sub/duvra"}));
  // keep.txt and sub are still inside, so the folder itself has to stay.
  EXPECT_TRUE(base::fs::Exists(o.folder));
  EXPECT_FALSE(base::fs::Exists(o.home.Path("share/applications/Duvra.desktop")));
  // Neither the skipped calls nor the successful ones log a warning.
  EXPECT_EQ(o.log.text(), "");
}

TEST(Move, CleanMovedWaitsForTheOldClientToEnd) {
  OldInstall o;
  base::FakeClock clock;
  o.moved(o.folder + "/duvra");
  ASSERT_TRUE(base::fs::Remove(o.folder + "/duvra"));
  // A copy of the sleep program gives a real process whose executable lies in the old install
  // folder.
  ASSERT_TRUE(base::fs::WriteAtomic(o.folder + "/duvra", *base::fs::ReadFile(*base::proc::LookPath("sleep")), 0755));
  auto old = base::proc::Start({.path = o.folder + "/duvra", .args = {"1000"}});
  ASSERT_TRUE(old);
  EXPECT_TRUE(oldClientRunning(o.folder));
  // The parent folder does not count: the program runs from the app folder below it.
  EXPECT_FALSE(oldClientRunning(o.home.Path("share/Duvra")));
  // Replaced under the running client, which still runs from that folder.
  ASSERT_TRUE(base::fs::WriteAtomic(o.folder + "/duvra.new", "new", 0755));
  ASSERT_EQ(::rename((o.folder + "/duvra.new").c_str(), (o.folder + "/duvra").c_str()), 0);
  EXPECT_TRUE(oldClientRunning(o.folder));

  std::thread cleaning([&] { CleanMoved(o.data, o.app, clock); });
  // The removal waits on the fake clock for the old client to end; one step of 60 s uses that wait
  // up.
  clock.AwaitSleepers(1);
  clock.Advance(base::kSecond * 60);
  cleaning.join();
  EXPECT_FALSE(o.cleaned());
  // Nothing was removed, not even the files that the running client does not use.
  EXPECT_EQ(o.left(), kAll);
  const std::string log = o.log.text();
  EXPECT_NE(log.find("move: removing the old install"), std::string::npos) << log;
  EXPECT_NE(log.find("the old client is still running"), std::string::npos) << log;

  // Killed and then waited for, so the process is gone before the next cleaning looks for it.
  ASSERT_TRUE((*old)->Kill());
  (void)(*old)->Wait();
  CleanMoved(o.data, o.app, clock);
  EXPECT_TRUE(o.cleaned()) << "a later start finds it gone";
  EXPECT_EQ(o.left(), (std::vector<std::string>{"keep.txt", "sub/duvra"}));
}

TEST(Move, RemoveOldFilesOfAFolderThatIsGoneOrEmpties) {
  base::fs::TempDir d;
  base::FakeClock clock;
  // A folder that does not exist has nothing to remove and counts as success.
  EXPECT_TRUE(removeOldFiles(d.Path("none"), clock));
  ASSERT_TRUE(base::fs::MkdirAll(d.Path("Duvra/app")));
  ASSERT_TRUE(base::fs::WriteAtomic(d.Path("Duvra/app/garnock"), "x"));
  // Differs from the removable "duvra" in case alone, and keeps the folder from becoming empty in
  // the first round.
  ASSERT_TRUE(base::fs::WriteAtomic(d.Path("Duvra/app/Duvra"), "x"));
  EXPECT_TRUE(removeOldFiles(d.Path("Duvra/app"), clock));
  EXPECT_TRUE(base::fs::Exists(d.Path("Duvra/app/Duvra"))) << "names are compared exactly";
  ASSERT_TRUE(base::fs::Remove(d.Path("Duvra/app/Duvra")));
  ASSERT_TRUE(base::fs::WriteAtomic(d.Path("Duvra/app/uninstall"), "x"));
  EXPECT_TRUE(removeOldFiles(d.Path("Duvra/app"), clock));
  EXPECT_FALSE(base::fs::Exists(d.Path("Duvra"))) << "the emptied folder and its parent go";
}

TEST(Move, MigrateWithoutAUsableSuccessor) {
  // The url is not fetched: each case is refused before a download begins.
  const json file = {{"name", "tembramesh-setup"}, {"url", "https://127.0.0.1:1/s"}, {"sha256", "00"}, {"size", 1}};
  struct Case {
    std::string what;
    std::optional<json> successor;
  } cases[] = {
      {"none", std::nullopt},
      {"two files of this build",
       json{{"name", "tembramesh"}, {"version", "0.4.31"}, {"files", {{"linux/amd64", {file, file}}}}}},
      {"a name that is no file name", json{{"name", ".."}, {"version", "0.4.31"}, {"files", {{"linux/amd64", {file}}}}}},
      {"files of another system only",
       json{{"name", "tembramesh"}, {"version", "0.4.31"}, {"files", {{"windows/amd64", {file}}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    standin::FileServer srv{{.tls = true}};
    standin::ReleaseKey key;
    base::fs::TempDir d;
    auto u = NewUpdater("", key.publicText(), "0.1.0", d.path(), d.Path("update"), {srv.url("/file")});
    ASSERT_TRUE(u);
    u->Client = standin::trustingClient(srv);
    u->DataDir = d.path();
    // Has to answer true, or AutoMigrate would return before it looks for a successor and the last
    // check would prove nothing.
    u->Auto = [] { return true; };
    standin::serveRelease(srv, "client/manifest.json", {.version = "0.1.0", .successor = c.successor}, key, "r");
    // An unusable successor does not make the check of the release fail; there is just no app to
    // move to afterwards.
    ASSERT_TRUE(u->Check(base::Background()));
    auto r = u->Migrate(base::Background(), false);
    ASSERT_FALSE(r);
    // This is Migrate's first refusal, which comes before it downloads, installs or writes a
    // record.
    EXPECT_EQ(r.error().message(), "no app to move to on this system");
    EXPECT_FALSE(u->View().Successor);
    EXPECT_TRUE(u->AutoMigrate(base::Background())) << "nothing to move to is no failure";
  }
}

}  // namespace
}  // namespace client
