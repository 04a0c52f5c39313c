/*
 * Checks the volume ranking, the volume probe, the write test and the size formatter. The ranking
 * tests build volumes by hand with ssd(), change single fields and look results up by root with
 * candidate(). The probe is run once on a fixture tree, with plant() and disk() writing a small
 * sysfs and with space and writability faked, and once on the real machine, where only facts true
 * of any host are asserted.
 */
#include "client/models/storage.h"

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "client/models/human_bytes.h"

namespace client {
namespace {

// A writable volume of known solid-state media; tests flip single fields to get the other kinds.
// Sizes are in GiB.
VolumeInfo ssd(std::string root, int64_t totalGiB, int64_t freeGiB, bool system = false) {
  return {.Root = std::move(root), .TotalBytes = totalGiB * kGiB, .FreeBytes = freeGiB * kGiB, .IsSystem = system,
          .IsSSD = true, .MediaKnown = true, .Writable = true};
}

// The reference points into `d`, so the decision must outlive it. A missing root records a failure
// and gives an empty candidate, which lets the remaining checks run.
const VaultCandidate& candidate(const VaultDecision& d, const std::string& root) {
  for (const VaultCandidate& c : d.Candidates) {
    if (c.Volume.Root == root) return c;
  }
  static VaultCandidate none;
  ADD_FAILURE() << "no candidate " << root;
  return none;
}

TEST(Effective, DefaultsAndModes) {
  const AutopilotConfig d = Effective(std::nullopt);
  EXPECT_EQ(d.Mode, "assisted");
  EXPECT_EQ(d.SystemReserveGiB, 20);
  EXPECT_EQ(d.SystemReservePct, 12);
  EXPECT_EQ(d.IdleUnloadMinutes, 10);
  EXPECT_EQ(d.ColdModelDays, 14);

  for (const auto& [mode, want] : std::vector<std::pair<std::string, std::string>>{
           {" Manual ", "manual"}, {"AUTO", "auto"}, {"assisted", "assisted"}, {"turbo", "assisted"}, {"", "assisted"}}) {
    EXPECT_EQ(Effective(AutopilotConfig{.Mode = mode}).Mode, want) << mode;
  }
  // Positive values must survive, even a reserve below the default; -1 and 0 must turn into the
  // defaults. The vault and disk limit pass through untouched.
  const AutopilotConfig kept = Effective(AutopilotConfig{.PrimaryVault = "/v", .SystemReserveGiB = 5,
                                                         .SystemReservePct = -1, .IdleUnloadMinutes = 3,
                                                         .ColdModelDays = 0, .MaxTotalDiskGiB = 7});
  EXPECT_EQ(kept.PrimaryVault, "/v");
  EXPECT_EQ(kept.SystemReserveGiB, 5);
  EXPECT_EQ(kept.SystemReservePct, 12);
  EXPECT_EQ(kept.IdleUnloadMinutes, 3);
  EXPECT_EQ(kept.ColdModelDays, 14);
  EXPECT_EQ(kept.MaxTotalDiskGiB, 7);

  // Pins match without regard to letter case or outer spaces, but only as whole names: "qwen3"
  // does not match "qwen3:8b".
  const AutopilotConfig pins{.PinnedModels = {" qwen3:8b ", "Llama3"}};
  EXPECT_TRUE(pins.IsPinned(" Qwen3:8B "));
  EXPECT_TRUE(pins.IsPinned("llama3"));
  EXPECT_FALSE(pins.IsPinned("qwen3"));
}

TEST(SelectBestModelVault, ScoresReservesAndTheSuggestedFolder) {
  const std::vector<VolumeInfo> vols = {ssd("/", 500, 150, true), ssd("/mnt/fast", 1000, 600)};
  auto [d, err] = SelectBestModelVault(vols, 10 * kGiB, "/home/me/.config/Tembra", {}, AutopilotConfig{});
  ASSERT_FALSE(err);
  ASSERT_EQ(d.Candidates.size(), 2u);

  const VaultCandidate& sys = candidate(d, "/");
  // 12 % of 500 GiB is 60, more than the 20 GiB floor, which leaves 150 - 60 = 90 usable.
  EXPECT_EQ(sys.ReserveBytes, 60 * kGiB);
  EXPECT_EQ(sys.UsableBytes, 90 * kGiB);
  // 18 base points plus 3.6 * log2(91), about 23.43, rounded to tenths.
  EXPECT_DOUBLE_EQ(sys.Score, 41.4);
  EXPECT_EQ(sys.Reason, "system SSD with ample headroom");
  EXPECT_EQ(sys.SuggestedPath, "/home/me/.config/Tembra/models");

  const VaultCandidate& big = d.Candidates.front();
  EXPECT_EQ(big.Volume.Root, "/mnt/fast");
  // 5 % of 1000 GiB is 50, above the 10 GiB minimum, which leaves 600 - 50 = 550 usable.
  EXPECT_EQ(big.ReserveBytes, 50 * kGiB);
  // 40 base points plus 3.6 * log2(551), about 32.78.
  EXPECT_DOUBLE_EQ(big.Score, 72.8);
  EXPECT_EQ(big.Reason, "non-system SSD/NVMe");
  EXPECT_EQ(d.BestPath, "/mnt/fast/TembraModels");
  EXPECT_EQ(d.BestVolume, vols[1]);
  EXPECT_EQ(d.UsableB, 550 * kGiB);
  EXPECT_EQ(d.Reason, "selected /mnt/fast/TembraModels (550.0 GiB usable; non-system SSD/NVMe)");

  const nlohmann::ordered_json j = d.ToJSON();
  // The JSON keeps the ranked order, so the system volume, first in the input, is at index 1 here.
  EXPECT_EQ(j["best_path"], "/mnt/fast/TembraModels");
  EXPECT_EQ(j["candidates"][0]["volume"]["root"], "/mnt/fast");
  EXPECT_EQ(j["candidates"][1]["score"], 41.4);
}

TEST(SelectBestModelVault, BasePointsOfEachKindOfVolume) {
  VolumeInfo hdd = ssd("/mnt/hdd", 2000, 1000);
  hdd.IsSSD = false;
  // Media that could not be determined must rank with the SSDs, not with the hard disks.
  VolumeInfo unknown = ssd("/mnt/unknown", 2000, 1000);
  unknown.MediaKnown = false;
  unknown.IsSSD = false;
  // It has 760 GiB usable, so the result shows that the media type is tested before the headroom.
  VolumeInfo sysHDD = ssd("/", 2000, 1000, true);
  sysHDD.IsSSD = false;
  struct row {
    VolumeInfo v;
    std::string reason;
  };
  // The last row keeps 20 of its 70 free GiB in reserve; the 50 left are under the 60 that count
  // as ample.
  for (const row& r : std::vector<row>{{hdd, "non-system HDD"},
                                       {unknown, "non-system SSD/NVMe"},
                                       {sysHDD, "system HDD"},
                                       {ssd("/", 100, 70, true), "system drive (conserved)"}}) {
    auto [d, err] = SelectBestModelVault({r.v}, 0, "/data", {}, AutopilotConfig{});
    ASSERT_FALSE(err) << r.reason;
    EXPECT_EQ(d.Candidates[0].Reason, r.reason);
  }
}

TEST(SelectBestModelVault, AVaultCountsForTheVolumeThatHoldsIt) {
  // "/mnt/database" shares its first characters with "/mnt/data", which a plain prefix test would
  // confuse. "/" is a prefix of every vault, so it must lose to the longer mount point.
  const std::vector<VolumeInfo> vols = {ssd("/", 500, 150, true), ssd("/mnt/data", 1000, 600),
                                        ssd("/mnt/database", 1000, 600)};
  auto [d, err] = SelectBestModelVault(vols, 0, "/d", {"  ", " /mnt/data/models "}, AutopilotConfig{});
  ASSERT_FALSE(err);
  // The 72.8 of a 1000 GiB SSD with 550 usable, plus 10 for the vault. The blank vault entry is
  // skipped, and the spaces around the other are trimmed.
  EXPECT_DOUBLE_EQ(candidate(d, "/mnt/data").Score, 82.8);
  EXPECT_EQ(candidate(d, "/mnt/data").Reason, "non-system SSD/NVMe, existing vault locality");
  EXPECT_EQ(candidate(d, "/mnt/database").Reason, "non-system SSD/NVMe");
  EXPECT_EQ(candidate(d, "/").Reason, "system SSD with ample headroom");

  // No other mount point is a prefix of this vault, so it falls to the root volume.
  auto [home, herr] = SelectBestModelVault(vols, 0, "/d", {"/home/me/models"}, AutopilotConfig{});
  EXPECT_EQ(candidate(home, "/").Reason, "system SSD with ample headroom, existing vault locality");
}

TEST(SelectBestModelVault, ExclusionsAndOrder) {
  // Usb, share and ro each have 90 - 10 = 80 GiB usable, so their order among themselves comes
  // only from the input list.
  VolumeInfo usb = ssd("/mnt/usb", 100, 90);
  usb.Removable = true;
  VolumeInfo share = ssd("/srv/share", 100, 90);
  share.Network = true;
  VolumeInfo ro = ssd("/mnt/ro", 100, 90);
  ro.Writable = false;
  // 12 GiB free less the 10 GiB reserve leaves 2, below the 5 asked for.
  const VolumeInfo full = ssd("/mnt/full", 100, 12);
  // Two volumes alike but for free space, then two wholly alike: usable space, then list order.
  const VolumeInfo a = ssd("/mnt/a", 5000, 4000), b = ssd("/mnt/b", 5000, 4100), c = ssd("/mnt/c", 5000, 4100);

  auto [d, err] = SelectBestModelVault({usb, full, a, share, b, ro, c}, 5 * kGiB, "/d", {}, AutopilotConfig{});
  ASSERT_FALSE(err);
  std::vector<std::string> order;
  for (const VaultCandidate& k : d.Candidates) order.push_back(k.Volume.Root);
  // /mnt/a..c score alike (their space points reach the cap of 40); the excluded ones
  // follow by usable space.
  EXPECT_EQ(order, (std::vector<std::string>{"/mnt/b", "/mnt/c", "/mnt/a", "/mnt/usb", "/srv/share", "/mnt/ro",
                                             "/mnt/full"}));
  EXPECT_EQ(candidate(d, "/mnt/usb").Reason, "removable drive excluded");
  EXPECT_EQ(candidate(d, "/srv/share").Reason, "network drive excluded");
  EXPECT_EQ(candidate(d, "/mnt/ro").Reason, "not writable");
  EXPECT_EQ(candidate(d, "/mnt/full").Reason,
            "insufficient usable space (usable 2.0 GiB < need 5.0 GiB after 10.0 GiB reserve)");
  EXPECT_EQ(candidate(d, "/mnt/full").Score, 0);
  EXPECT_FALSE(candidate(d, "/mnt/full").Eligible);

  // Even with an error the decision must list all candidates, because their reasons explain it.
  auto [none, nerr] = SelectBestModelVault({usb, share, ro, full}, 5 * kGiB, "/d", {}, AutopilotConfig{});
  ASSERT_TRUE(nerr);
  EXPECT_EQ(nerr->message(), "no eligible volume available for model storage");
  EXPECT_EQ(none.Reason, "no eligible volume meets safety reserve and required space");
  EXPECT_EQ(none.BestPath, "");
  EXPECT_EQ(none.Candidates.size(), 4u);

  // A size that reads as 0 reserves 10 GiB.
  auto [zero, zerr] = SelectBestModelVault({ssd("/mnt/z", 0, 11)}, -5, "/d", {}, AutopilotConfig{});
  ASSERT_FALSE(zerr);
  EXPECT_EQ(zero.Candidates[0].ReserveBytes, 10 * kGiB);
}

TEST(SuggestedVaultPath, ByKindOfVolume) {
  // A blank root gives no place to build a path on, so the data folder is used even though the
  // volume is not marked as system.
  EXPECT_EQ(SuggestedVaultPath("/data", ssd(" ", 1, 1)), "/data/models");
  EXPECT_EQ(SuggestedVaultPath("/data", ssd("/mnt/x/", 1, 1)), "/mnt/x/TembraModels");
  EXPECT_EQ(SuggestedVaultPath("/data", ssd("/", 1, 1, true)), "/data/models");
  EXPECT_EQ(SuggestedVaultPath("", ssd("/", 1, 1, true)), "/TembraModels");
}

// The path must contain a "/". A failed ASSERT leaves only this helper, not the test that called
// it.
void plant(const std::string& path, const std::string& bytes) {
  ASSERT_TRUE(base::fs::MkdirAll(path.substr(0, path.rfind('/'))));
  ASSERT_TRUE(base::fs::WriteAtomic(path, bytes, 0644));
}

// A block device under the fixture's sysfs: class/block/<part> links to the partition inside
// its whole disk's folder.
void disk(const base::fs::TempDir& t, const std::string& name, const std::string& part, const std::string& rotational,
          const std::string& removable) {
  const std::string dev = t.Path("sys/devices/" + name);
  plant(dev + "/queue/rotational", rotational + "\n");
  plant(dev + "/removable", removable + "\n");
  // The "partition" file makes the probe step up from the partition's folder to the disk's, where
  // the two attributes were written.
  plant(dev + "/" + part + "/partition", "1\n");
  ASSERT_TRUE(base::fs::MkdirAll(t.Path("sys/class/block")));
  ASSERT_EQ(::symlink(("../../devices/" + name + "/" + part).c_str(), t.Path("sys/class/block/" + part).c_str()), 0);
}

TEST(ProbeVolumes, FixtureTree) {
  base::fs::TempDir t;
  // Each line has its case: pseudo file systems to skip, a root that follows another mount of its
  // device, a network share without a "/dev/" source, an escaped space, a second mount of one
  // disk, a volume without a size and an optical drive.
  plant(t.Path("mounts"),
      "proc /proc proc rw 0 0\n"
      "sysfs /sys sysfs rw 0 0\n"
      "/dev/sda2 /var/lib/docker ext4 rw 0 0\n"
      "/dev/sda2 / ext4 rw 0 0\n"
      "tmpfs /run tmpfs rw 0 0\n"
      "cgroup2 /sys/fs/cgroup cgroup2 rw 0 0\n"
      "/dev/sdb1 /mnt/usb vfat rw 0 0\n"
      "server:/export /srv/share nfs rw 0 0\n"
      "/dev/sdc1 /mnt/big\\040disk xfs rw 0 0\n"
      "/dev/sdc1 /mnt/big\\040disk/again xfs rw 0 0\n"
      "/dev/sdd1 /mnt/gone ext4 rw 0 0\n"
      "/dev/sr0 /media/cdrom iso9660 ro 0 0\n");
  disk(t, "sda", "sda2", "0", "0");
  // Its rotational value of 0 must not be used: the probe leaves the media of removable disks
  // undetermined.
  disk(t, "sdb", "sdb1", "0", "1");
  disk(t, "sdc", "sdc1", "1", "0");
  // An optical drive is a whole disk without partitions.
  plant(t.Path("sys/devices/sr0/removable"), "0\n");
  // With no "partition" file in it, this folder is itself the whole disk.
  ASSERT_EQ(::symlink("../../devices/sr0", t.Path("sys/class/block/sr0").c_str()), 0);
  ASSERT_TRUE(base::fs::MkdirAll(t.Path("by-label")));
  // The link dangles, which does no harm: the probe reads only the last component of its target.
  // The file name holds a literal "\x20" that has to come out as a space.
  ASSERT_EQ(::symlink("../../sdc1", t.Path("by-label/Big\\x20Disk").c_str()), 0);

  std::vector<std::string> tested;
  volumeSources src{.mounts = t.Path("mounts"), .sys = t.Path("sys"), .byLabel = t.Path("by-label")};
  src.space = [](const std::string& p, int64_t& total, int64_t& free) {
    // Stands for a mount whose size cannot be read, which must drop out of the result.
    if (p == "/mnt/gone") return false;
    total = 100 * kGiB;
    free = 40 * kGiB;
    return true;
  };
  // Records each folder asked about, so the test can show which volumes were never written to.
  src.writable = [&](const std::string& dir) {
    tested.push_back(dir);
    return true;
  };
  src.tempDir = "/tmp/me";
  const std::vector<VolumeInfo> v = probeVolumesFrom(src);

  // Six devices or shares survive the filtering and folding; "/mnt/gone" then drops out for lack
  // of a size.
  ASSERT_EQ(v.size(), 5u);
  // Comes first although the file lists "/var/lib/docker" earlier: the later "/" took over that
  // device's entry.
  EXPECT_EQ(v[0], (VolumeInfo{.Root = "/", .TotalBytes = 100 * kGiB, .FreeBytes = 40 * kGiB, .IsSystem = true,
                              .IsSSD = true, .MediaKnown = true, .Writable = true}));
  EXPECT_EQ(v[1].Root, "/mnt/usb");
  EXPECT_TRUE(v[1].Removable);
  EXPECT_FALSE(v[1].Writable);
  EXPECT_FALSE(v[1].MediaKnown);
  EXPECT_EQ(v[2].Root, "/srv/share");
  EXPECT_TRUE(v[2].Network);
  EXPECT_FALSE(v[2].Writable);
  EXPECT_EQ(v[3].Root, "/mnt/big disk");
  EXPECT_EQ(v[3].Label, "Big Disk");
  EXPECT_TRUE(v[3].MediaKnown);
  EXPECT_FALSE(v[3].IsSSD);
  EXPECT_EQ(v[4].Root, "/media/cdrom");
  // The fixture's "removable" file says 0, so this result rests on the "sr" name.
  EXPECT_TRUE(v[4].Removable);
  // The system volume is tested in the temporary folder; removable and network ones never.
  EXPECT_EQ(tested, (std::vector<std::string>{"/tmp/me", "/mnt/big disk"}));
}

TEST(ProbeVolumes, ThisMachine) {
  // Runs on the real sources, so it asserts only what holds on any host with a readable root file
  // system: one system volume, at "/", with a size.
  const std::vector<VolumeInfo> v = ProbeVolumes();
  int systems = 0;
  for (const VolumeInfo& x : v) {
    if (!x.IsSystem) continue;
    ++systems;
    EXPECT_EQ(x.Root, "/");
    EXPECT_GT(x.TotalBytes, 0);
    EXPECT_GE(x.FreeBytes, 0);
  }
  EXPECT_EQ(systems, 1);
}

TEST(ProbeDirWritable, CreatesAndRemovesItsProbe) {
  base::fs::TempDir t;
  EXPECT_TRUE(ProbeDirWritable(t.path()));
  EXPECT_TRUE(ProbeDirWritable(t.Path("not-yet")));  // its parent is tried
  plant(t.Path("file"), "x");
  // "file" is not a folder, so creating the probe inside it fails.
  EXPECT_FALSE(ProbeDirWritable(t.Path("file/sub")));
  EXPECT_FALSE(ProbeDirWritable(""));
  DIR* d = ::opendir(t.path().c_str());
  std::vector<std::string> left;
  while (dirent* e = ::readdir(d)) left.push_back(e->d_name);
  ::closedir(d);
  std::sort(left.begin(), left.end());
  // Shows that no probe file stays behind and that testing "not-yet" did not create it.
  EXPECT_EQ(left, (std::vector<std::string>{".", "..", "file"}));

  EXPECT_GT(diskFreeOS(t.path()), 0);
  EXPECT_EQ(diskFreeOS(t.Path("missing")), -1);
}

TEST(HumanBytes, Units) {
  // The values sit on the unit limits. KB drops the fraction, so one byte under 1 MB is "1023 KB";
  // MB rounds, so 1.5 gives "2 MB" and one byte under 1 GB gives "1024 MB"; GB has one decimal.
  for (const auto& [n, want] : std::vector<std::pair<int64_t, std::string>>{
           {0, "0 KB"},
           {1023, "0 KB"},
           {(1 << 20) - 1, "1023 KB"},
           {1 << 20, "1 MB"},
           {int64_t(1.5 * (1 << 20)), "2 MB"},
           {(int64_t(1) << 30) - 1, "1024 MB"},
           {int64_t(1) << 30, "1.0 GB"},
           {int64_t(10.5 * double(int64_t(1) << 30)), "10.5 GB"}}) {
    EXPECT_EQ(humanBytes(n), want) << n;
  }
}

}  // namespace
}  // namespace client
