// The clean-up on real files in a temp folder: sizes are sparse files, ages are set on the
// files' modification times against a fixed `now`.
#include "client/autopilot/disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/fs_root.h"
#include "client/models/storage.h"

namespace client {
namespace {

// The clean-up runs below take this as their `now`, so an age of 23 or 25 hours is exact and the
// results do not depend on the wall clock.
const base::Time kNow = base::Time::Unix(1'800'000'000);

// A sparse file of `size` bytes modified `age` before kNow.
std::string put(const std::string& path, int64_t size, base::Duration age) {
  // The parent folder is cut off at the last "/", so a caller has to pass a path that contains
  // one.
  const size_t slash = path.find_last_of('/');
  EXPECT_TRUE(base::fs::MkdirAll(path.substr(0, slash)));
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  EXPECT_GE(fd, 0) << path;
  // ftruncate sets the length without writing data, which lets the tests make a 40 GiB model that
  // takes up almost no real space.
  EXPECT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
  // The time is set after the file has its size, because creating and resizing it would move the
  // modification time to the present. Whole seconds are enough, as the ages used here are hours
  // and days.
  const base::Time at = kNow - age;
  timespec times[2] = {{at.UnixSeconds(), 0}, {at.UnixSeconds(), 0}};
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  return path;
}

base::Duration hours(int64_t h) { return base::Duration::Hours(h); }
base::Duration days(int64_t d) { return base::Duration::Hours(24 * d); }

// The paths keep the report's order, so comparing this list checks the order of removal as well as
// the choice of files.
std::vector<std::string> actionPaths(const GCReport& r) {
  std::vector<std::string> v;
  for (const GCAction& a : r.Actions) v.push_back(a.Path);
  return v;
}

// Ages sit on both sides of each limit: 23 and 25 hours around one day for partial files, 6 and 8
// days around one week for logs. The month-old model is kept because the default settings set no
// disk cap, and the old log has no ".log" suffix and lies in a subfolder, so place and age decide,
// not the name.
TEST(SafeGC, StalePartsAndLogsByAge) {
  base::fs::TempDir t;
  const std::string d = t.Path("data");
  const std::string young = put(d + "/models/young.part", 100, hours(23));
  const std::string old = put(d + "/models/old.part", 300, hours(25));
  const std::string model = put(d + "/models/keep.gguf", 500, days(30));
  const std::string logOld = put(d + "/logs/a/any-name", 70, days(8));
  const std::string logNew = put(d + "/logs/recent.log", 90, days(6));

  // The dry run comes first, on untouched files. It must list the same two files and count 300 +
  // 70 = 370 bytes as reclaimed, yet leave them on disk with Deleted false.
  GCReport dry = runSafeGCAt(d, {}, nullptr, true, AutopilotConfig{}, kNow);
  EXPECT_TRUE(dry.DryRun);
  ASSERT_EQ(dry.Actions.size(), 2u);
  EXPECT_EQ(dry.Actions[0].Path, old);
  EXPECT_EQ(dry.Actions[0].Category, "stale_part");
  EXPECT_EQ(dry.Actions[0].Reason, "stale partial/temp file (>24h old)");
  EXPECT_FALSE(dry.Actions[0].Deleted);
  EXPECT_EQ(dry.Actions[1].Path, logOld);
  EXPECT_EQ(dry.Actions[1].Category, "old_log");
  EXPECT_EQ(dry.ReclaimedBytes, 370);
  EXPECT_TRUE(base::fs::Exists(old));

  GCReport real = runSafeGCAt(d, {}, nullptr, false, AutopilotConfig{}, kNow);
  ASSERT_EQ(real.Actions.size(), 2u);
  EXPECT_TRUE(real.Actions[0].Deleted);
  EXPECT_TRUE(real.Actions[1].Deleted);
  EXPECT_EQ(real.ReclaimedBytes, 370);
  EXPECT_FALSE(base::fs::Exists(old));
  EXPECT_FALSE(base::fs::Exists(logOld));
  for (const std::string& kept : {young, model, logNew}) EXPECT_TRUE(base::fs::Exists(kept)) << kept;

  // Nothing left to choose.
  GCReport none = runSafeGCAt(d, {}, nullptr, false, AutopilotConfig{}, kNow);
  EXPECT_TRUE(none.Actions.empty());
  // An empty list of actions is written as JSON null, not as an empty array; a reader of the
  // report has to accept that.
  EXPECT_TRUE(none.ToJSON()["actions"].is_null());
}

// Two rules are checked together: a vault inside the data folder does not make its files appear
// twice, and in a folder of the user's own a plain ".tmp" or ".part" stays while ".gguf.part"
// goes.
TEST(SafeGC, EachFileOnceAndOnlyTheClientsLeftoversInTheUsersVaults) {
  base::fs::TempDir t;
  const std::string d = t.Path("data");
  // This file is reachable by two routes, through the data folder and through the vault named
  // below with a trailing "/". It must still give a single action.
  const std::string inner = put(d + "/models/vault/x.tmp", 10, days(2));
  const std::string notes = put(t.Path("mine/notes.tmp"), 20, days(2));
  const std::string other = put(t.Path("mine/sub/video.part"), 20, days(2));
  const std::string ours = put(t.Path("mine/sub/x.gguf.part"), 30, days(2));
  // A link in a vault is neither followed nor removed.
  const std::string outside = put(t.Path("elsewhere/y.gguf.part"), 40, days(2));
  // One link is to a folder and the next to a file, and both lead to a file whose name and age
  // would qualify it for removal.
  ASSERT_EQ(::symlink(t.Path("elsewhere").c_str(), t.Path("mine/link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), t.Path("mine/z.gguf.part").c_str()), 0);

  GCReport r = runSafeGCAt(d, {d + "/models/vault/", t.Path("mine")}, nullptr, false, AutopilotConfig{}, kNow);
  EXPECT_EQ(actionPaths(r), (std::vector<std::string>{inner, ours}));
  EXPECT_FALSE(base::fs::Exists(inner));
  EXPECT_FALSE(base::fs::Exists(ours));
  for (const std::string& kept : {notes, other, outside, t.Path("mine/z.gguf.part")}) {
    EXPECT_TRUE(base::fs::Exists(kept)) << kept;
  }
}

// One row of the table test for eviction. Models are made in a vault as "<name>.gguf", and
// `evicted` lists the names in the order in which they must go.
struct coldCase {
  const char* name;
  double capGiB;
  std::vector<std::tuple<const char*, int64_t, int>> models;  // name, GiB, age in days
  std::vector<const char*> pinned;
  std::vector<const char*> evicted;  // in order
  int64_t skippedPinned;
};

// Eviction goes from the oldest model to newer ones and stops once the total fits. With a cap of
// 10 GiB and models of 4, 4 and 6 GiB, the total of 14 falls to 8 after the 60-day-old one, so the
// 30-day-old one stays. With a cap of 5 the total goes 14, 8, 4 and both go. The last row brackets
// the age limit: 13 days is too young even at 30 GiB, 15 days is old enough.
TEST(SafeGC, ColdModelsUnderTheCap) {
  const std::vector<coldCase> cases = {
      {"no cap touches nothing", 0, {{"big", 40, 100}, {"pin", 8, 100}}, {"pin"}, {}, 0},
      {"pinned and cold", 10, {{"pin", 8, 100}, {"cold", 4, 60}}, {"pin"}, {"cold"}, 1},
      {"older first, then stop", 10, {{"pin", 4, 100}, {"newer", 4, 30}, {"older", 6, 60}}, {"pin"}, {"older"}, 1},
      {"both while still above", 5, {{"pin", 4, 100}, {"newer", 4, 30}, {"older", 6, 60}}, {"pin"}, {"older", "newer"}, 1},
      {"young never goes", 1, {{"young", 30, 13}, {"cold", 2, 15}}, {}, {"cold"}, 0},
  };
  for (const coldCase& c : cases) {
    base::fs::TempDir t;
    const std::string d = t.Path("data");
    std::map<std::string, std::string> paths;
    for (const auto& [name, gib, age] : c.models) {
      paths[name] = put(t.Path(std::string("vault/") + name + ".gguf"), gib * kGiB, days(age));
    }
    AutopilotConfig cfg{.MaxTotalDiskGiB = c.capGiB};
    // The leading blank checks that pinned names are trimmed before they are compared. They also
    // carry no ".gguf", so the match is on the model's name, not its file name.
    for (const char* p : c.pinned) cfg.PinnedModels.push_back(std::string(" ") + p);
    // The dry run has to come before the real one, since the real one changes the files both must
    // choose from. Both are then held to the same list.
    GCReport dry = runSafeGCAt(d, {t.Path("vault")}, nullptr, true, cfg, kNow);
    GCReport real = runSafeGCAt(d, {t.Path("vault")}, nullptr, false, cfg, kNow);
    std::vector<std::string> want;
    int64_t bytes = 0;
    for (const char* e : c.evicted) {
      want.push_back(paths[e]);
      // The expected bytes are the sizes of the evicted models added up: 6 + 4 = 10 GiB for the
      // row that loses two.
      for (const auto& [name, gib, age] : c.models) bytes += std::string(name) == e ? gib * kGiB : 0;
    }
    EXPECT_EQ(actionPaths(dry), want) << c.name;
    EXPECT_EQ(actionPaths(real), want) << c.name;
    EXPECT_EQ(real.ReclaimedBytes, bytes) << c.name;
    EXPECT_EQ(real.SkippedPinned, c.skippedPinned) << c.name;
    // Each model is checked on disk too, so one that was removed without being listed, or listed
    // without being removed, fails the row.
    for (const auto& [name, path] : paths) {
      const bool gone = std::find(want.begin(), want.end(), path) != want.end();
      EXPECT_EQ(base::fs::Exists(path), !gone) << c.name << ": " << name;
    }
  }
}

// At 3 GiB, 60 days old and under a 1 GiB cap, this model would be evicted if it were not in use.
// The set says "busy" while the file is "Busy.gguf", so the match ignores case and the suffix.
TEST(SafeGC, ActiveModelsStay) {
  base::fs::TempDir t;
  const std::string m = put(t.Path("data/models/Busy.gguf"), 3 * kGiB, days(60));
  const std::set<std::string> active{"busy"};
  GCReport r = runSafeGCAt(t.Path("data"), {}, &active, false, AutopilotConfig{.MaxTotalDiskGiB = 1}, kNow);
  EXPECT_TRUE(r.Actions.empty());
  EXPECT_EQ(r.SkippedActive, 1);
  EXPECT_TRUE(base::fs::Exists(m));
}

// A file that will not go is listed but frees nothing, so the eviction goes on to the next
// model while the disk is still over the cap.
TEST(SafeGC, AFailedRemovalFreesNothing) {
  base::fs::TempDir t;
  const std::string d = t.Path("data");
  const std::string stuck = put(d + "/models/stuck.gguf", 4 * kGiB, days(90));
  const std::string next = put(d + "/models/next.gguf", 4 * kGiB, days(60));
  const std::string part = put(d + "/tmp/x.part", 10, days(2));
  // Refuses the model and the partial file without touching them, and really unlinks whatever else
  // it is handed.
  auto refuseStuck = [&](const std::string& p) { return p != stuck && p != part && ::unlink(p.c_str()) == 0; };
  // The models hold 8 GiB against a cap of 5. Had the failed removal of `stuck` been counted, the
  // total would seem to be 4 GiB and `next` would stay; because it is not, `next` goes too and 4
  // GiB is reported.
  GCReport r = runSafeGCAt(d, {}, nullptr, false, AutopilotConfig{.MaxTotalDiskGiB = 5}, kNow, refuseStuck);
  ASSERT_EQ(actionPaths(r), (std::vector<std::string>{part, stuck, next}));
  EXPECT_FALSE(r.Actions[0].Deleted);
  EXPECT_FALSE(r.Actions[1].Deleted);
  EXPECT_TRUE(r.Actions[2].Deleted);
  EXPECT_EQ(r.ReclaimedBytes, 4 * kGiB);
  EXPECT_TRUE(base::fs::Exists(stuck));
  EXPECT_FALSE(base::fs::Exists(next));
}

// A folder of the clean-up that is a link, or is reached through one, is not walked: what
// lies at the other end is neither removed nor listed, and the report names the folder.
TEST(SafeGC, NothingThroughALinkedFolder) {
  struct linkCase {
    const char* name;
    std::vector<const char*> links;   // below the data folder, each to the folder elsewhere
    std::vector<const char*> vaults;  // "@" stands for the data folder, "~" for the temp folder
    std::vector<const char*> noted;   // as the report names them
  };
  // In the third row the vault's own folder is not a link but is reached through one, so both it
  // and the linked parent are named. In the last row the link lies inside a walked folder: it is
  // passed over like other links and not reported.
  const std::vector<linkCase> cases = {
      {"tmp linked", {"tmp"}, {}, {"@/tmp"}},
      {"logs linked", {"logs"}, {}, {"@/logs"}},
      {"models linked, its vault below", {"models"}, {"@/models/v"}, {"@/models", "@/models/v"}},
      {"a vault that is a link", {"vlink"}, {"@/vlink", "~/mine"}, {"@/vlink", "~/mine"}},
      {"a folder inside tmp linked", {"tmp/sub"}, {}, {}},
  };
  // Each case runs with the forced root walk off and on, and both ways must give the same result.
  for (bool walk : {false, true}) {
    base::fs::ForceRootWalk(walk);
    for (const linkCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (walk ? ", element by element" : ""));
      base::fs::TempDir t;
      const std::string d = t.Path("data");
      auto expand = [&](std::string s) {
        if (s.starts_with("@")) return d + s.substr(1);
        if (s.starts_with("~")) return t.path() + s.substr(1);
        return s;
      };
      // The one file that may go. It shows that a linked folder elsewhere does not stop the
      // clean-up of the others.
      const std::string own = put(d + "/pulled/own.part", 10, days(2));
      std::vector<std::string> away;
      for (const char* f : {"x.part", "y.tmp", "w.gguf.part", "thesis.docx", "v/z.part"}) {
        away.push_back(put(t.Path(std::string("elsewhere/") + f), 100, days(10)));
      }
      // A 30-day-old model of 1 GiB over the 0.5 GiB cap set below: it would be evicted if its
      // bytes were counted or its folder walked.
      away.push_back(put(t.Path("elsewhere/m.gguf"), kGiB, days(30)));
      for (const char* l : c.links) {
        const std::string at = d + "/" + l;
        // The link's parent may not exist yet: "tmp/sub" needs "tmp" to be made first as a real
        // folder.
        ASSERT_TRUE(base::fs::MkdirAll(at.substr(0, at.find_last_of('/'))));
        ASSERT_EQ(::symlink(t.Path("elsewhere").c_str(), at.c_str()), 0) << at;
      }
      ASSERT_EQ(::symlink(t.Path("elsewhere").c_str(), t.Path("mine").c_str()), 0);
      std::vector<std::string> vaults, noted;
      for (const char* v : c.vaults) vaults.push_back(expand(v));
      for (const char* n : c.noted) noted.push_back(expand(n));
      const AutopilotConfig capped{.MaxTotalDiskGiB = 0.5};

      GCReport dry = runSafeGCAt(d, vaults, nullptr, true, capped, kNow);
      GCReport real = runSafeGCAt(d, vaults, nullptr, false, capped, kNow);
      EXPECT_EQ(actionPaths(dry), std::vector<std::string>{own});
      EXPECT_EQ(actionPaths(real), std::vector<std::string>{own});
      EXPECT_EQ(dry.SkippedLinks, noted);
      // value() gives null for a missing key, so with no folder to name the JSON must not carry a
      // list, not even an empty one.
      EXPECT_EQ(real.ToJSON().value("skipped_links", nlohmann::ordered_json()),
                noted.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(noted));
      EXPECT_FALSE(base::fs::Exists(own));
      for (const std::string& f : away) EXPECT_TRUE(base::fs::Exists(f)) << f;
      // The real run has removed the 10 bytes of `own`, so anything above 0 here would have been
      // counted through a link.
      EXPECT_EQ(ScanDiskUsage(d, vaults).TotalBytes, 0);
    }
  }
  // The switch belongs to the process, not to this test, so it is put back for the tests that
  // follow.
  base::fs::ForceRootWalk(false);
}

// The sizes differ enough for the sums to show which file went where: "pulled" and the vault make
// 11,000, the two VM folders 4 + 5 = 9, logs and temporary files 7 + 8 = 15.
TEST(DiskUsage, CountsEachKindAndEachVaultOnce) {
  base::fs::TempDir t;
  const std::string d = t.Path("data");
  put(d + "/pulled/a.gguf", 1000, hours(1));
  put(d + "/models/b.gguf", 200, hours(1));
  put(d + "/ref/c.gguf", 30, hours(1));
  put(d + "/vm/disk.img", 4, hours(1));
  put(d + "/hive-vm/disk.img", 5, hours(1));
  put(d + "/tapps/t", 6, hours(1));
  put(d + "/logs/l", 7, hours(1));
  put(d + "/tmp/x", 8, hours(1));
  put(t.Path("vault/m.gguf"), 10'000, hours(1));
  ASSERT_EQ(::symlink(t.Path("vault/m.gguf").c_str(), (d + "/models/link.gguf").c_str()), 0);
  // The same vault is given twice, once with blanks and a trailing "/", and must count once. The
  // empty and the missing path add nothing, and the link made above does not add its target's
  // 10,000 bytes to the shared 200.
  DiskUsageBreakdown u = ScanDiskUsage(d, {t.Path("vault"), " " + t.Path("vault") + "/ ", "", t.Path("missing")});
  EXPECT_EQ(u.ModelsBytes, 11'000);
  EXPECT_EQ(u.SharedBytes, 200);
  EXPECT_EQ(u.BenchmarkBytes, 30);
  EXPECT_EQ(u.HiveVMBytes, 9);
  EXPECT_EQ(u.SpacesTappBytes, 6);
  EXPECT_EQ(u.TempLogsBytes, 15);
  EXPECT_EQ(u.TotalBytes, 11'260);
  EXPECT_EQ(dirSizeBytes(t.Path("nothing-here")), 0);
}

}  // namespace
}  // namespace client
