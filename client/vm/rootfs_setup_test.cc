/*
 * Runs the sandbox root's set-up end to end against a local download site. Tests describe an
 * archive as a list of entries, pack it with libarchive, publish it through the process-wide
 * hiveRootfsAsset() and then install it by the setup command, by HiveInstallRootfs or by a first
 * agent run. They check the printed text, the files on disk and how often the archive was
 * requested. Because the asset is shared by the whole process, each test holds a SetupRig, which
 * puts the old value back when it ends.
 */
#include "client/vm/rootfs_setup.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "base/fs.h"
#include "client/agents/hive_agent.h"
#include "client/agents/hive_rig_test.h"
#include "client/hive/cli_agent.h"
#include "client/vm/guest_image.h"
#include "client/vm/guest_rig_test.h"

namespace client {
namespace {

// One archive member. The lists below fill it by position, so the order of the fields matters.
struct entry {
  std::string name;
  mode_t type = AE_IFREG;
  mode_t perm = 0644;
  std::string data = "";  // a link's target for AE_IFLNK, the named file for a hard link
  // A hard link keeps the type AE_IFREG, so this flag alone tells it from a plain file.
  bool hard = false;
};

// Writes a gzip-compressed tar to `path` and returns its bytes, or an empty string when the file
// can't be read back.
std::string packTar(const std::string& path, const std::vector<entry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  EXPECT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const entry& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.name.c_str());
    archive_entry_set_filetype(ae, e.type);
    archive_entry_set_perm(ae, e.perm);
    // Tested before the type, since a hard link is also AE_IFREG and would otherwise be given the
    // length of its target's name as a file size.
    if (e.hard) {
      archive_entry_set_hardlink(ae, e.data.c_str());
    } else if (e.type == AE_IFLNK) {
      archive_entry_set_symlink(ae, e.data.c_str());
    } else if (e.type == AE_IFREG) {
      // The size goes into the header, which is written before the body, and libarchive accepts no
      // more body bytes than it announces.
      archive_entry_set_size(ae, la_int64_t(e.data.size()));
    }
    archive_write_header(a, ae);
    if (e.type == AE_IFREG && !e.hard) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(ae);
  }
  // Closing writes the end of the archive and flushes the gzip filter, so the file is complete
  // only after this and can then be read back.
  archive_write_close(a);
  archive_write_free(a);
  return base::fs::ReadFile(path).value_or("");
}

// The test's root file system: busybox, the release line, and the folders runsc mounts on.
std::vector<entry> rootfs(const std::string& release = "hive-rootfs 2026.11.27 test\n") {
  // The list covers the special cases of unpacking: set-user and set-group bits (06755), a
  // relative and an absolute symbolic link, a hard link after its target, a device, a FIFO, a
  // sticky folder, and files such as ./etc/hive-release whose parent folder has no entry of its
  // own.
  return {
      {"./", AE_IFDIR, 0755},
      {"./bin/", AE_IFDIR, 0755},
      {"./bin/busybox", AE_IFREG, 06755, base::fs::ReadFile("/bin/busybox").value_or("")},
      {"./bin/sh", AE_IFLNK, 0777, "busybox"},
      {"./usr/bin/env", AE_IFLNK, 0777, "/bin/busybox"},
      {"./bin/ash", AE_IFREG, 0755, "./bin/busybox", true},
      {"./etc/hive-release", AE_IFREG, 0644, release},
      {"./proc/", AE_IFDIR, 0555},
      {"./dev/", AE_IFDIR, 0755},
      {"./dev/null", AE_IFCHR, 0666},
      {"./dev/fifo", AE_IFIFO, 0666},
      {"./tmp/", AE_IFDIR, 01777},
      {"./workspace/", AE_IFDIR, 0755},
      {"./run/tembra-agent/", AE_IFDIR, 0755},
  };
}

// Keeps a copy of the build's archive settings from before the test and restores it in the
// destructor, so a published archive can't leak into the next test.
struct SetupRig {
  SetupRig() : saved(hiveRootfsAsset()) {}
  ~SetupRig() { hiveRootfsAsset() = saved; }

  // Packs the entries, serves them and makes them the build's archive.
  void publish(const std::vector<entry>& entries) {
    const std::string bytes = packTar(tmp.Path("rootfs.tar.gz"), entries);
    site.files.put("rootfs.tar.gz", bytes);
    // Digest and size come from the very bytes served, so the archive passes the check unless a
    // test changes a field afterwards.
    hiveRootfsAsset() = asset{.URL = site.files.url("/file/rootfs.tar.gz"), .SHA256 = standin::digestOf(bytes),
                              .Size = int64_t(bytes.size())};
  }
  // Runs the setup command with no arguments and returns its exit code; either pointer may be null
  // when the test doesn't need that text.
  int setup(std::string* out = nullptr, std::string* err = nullptr) {
    std::ostringstream o, e;
    const int code = HiveSetupCommand(*hive.store, {}, o, e);
    if (out) *out = o.str();
    if (err) *err = e.str();
    return code;
  }
  // What hive/ holds besides the agents, so a left-over staging folder shows.
  std::vector<std::string> hiveEntries() {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a missing hive/ folder gives an empty list instead of throwing, which
    // is what a refused install is compared with.
    for (const auto& e : std::filesystem::directory_iterator(hive.dir.path() + "/hive", ec)) {
      names.push_back(e.path().filename().string());
    }
    // Directory order is unspecified, so the names are sorted to compare reliably.
    std::sort(names.begin(), names.end());
    return names;
  }

  guestrig::ImageSite site;
  hiverig::Hive hive;
  // The packed archive lives here, apart from the data folder, so it never shows up in
  // hiveEntries().
  base::fs::TempDir tmp;
  asset saved;
};

TEST(AgentSetup, InstallsTheRootFileSystem) {
  SetupRig rig;
  rig.publish(rootfs());
  std::string out, err;
  ASSERT_EQ(rig.setup(&out, &err), 0) << err;
  EXPECT_TRUE(out.ends_with("已安装沙箱用的 Linux 环境。\n")) << out;
  const std::string root = rig.hive.dir.path() + "/hive/rootfs";
  EXPECT_TRUE(hiveRootfsReady(rig.hive.dir.path()));
  const std::string busybox = base::fs::ReadFile("/bin/busybox").value_or("");
  EXPECT_EQ(base::fs::ReadFile(root + "/bin/busybox").value_or(""), busybox);
  EXPECT_EQ(hiverig::modeOf(root + "/bin/busybox"), 0755) << "set-user and set-group bits dropped";
  EXPECT_EQ(base::fs::ReadFile(root + "/bin/ash").value_or(""), busybox);
  EXPECT_EQ(std::filesystem::read_symlink(root + "/bin/sh"), "busybox");
  EXPECT_EQ(std::filesystem::read_symlink(root + "/usr/bin/env"), "/bin/busybox") << "kept as stored";
  // The sticky bit stays: only the 06000 bits are dropped, so 06755 becomes 0755 while 01777 is
  // unchanged.
  EXPECT_EQ(hiverig::modeOf(root + "/tmp"), 01777);
  EXPECT_EQ(hiverig::modeOf(root + "/proc"), 0555);
  for (const char* dir : {"/workspace", "/run/tembra-agent", "/dev"}) {
    EXPECT_TRUE(std::filesystem::is_directory(root + dir)) << dir;
  }
  // symlink_status doesn't follow links, so even a dangling link left in place of the device would
  // be noticed.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root + "/dev/null")));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root + "/dev/fifo")));
  EXPECT_EQ(rig.hiveEntries(), std::vector<std::string>{"rootfs"});

  // Installed: the same words at once, nothing downloaded.
  ASSERT_EQ(rig.setup(&out), 0);
  // Compared whole rather than by its ending, so any download or unpacking step on the second run
  // would fail the test.
  EXPECT_EQ(out, "已安装沙箱用的 Linux 环境。\n");
  EXPECT_EQ(rig.site.files.count("/file/rootfs.tar.gz"), 1);

  // An agent that asks for isolation now gets the gVisor cell.
  hiverig::PathWith path(true);
  auto a = HiveNew(*rig.hive.store, {.Task = "t"});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->Cell, "gvisor");
}

// The set-up status shows bytes: a step after the download keeps its figures.
TEST(AgentSetup, EveryStepCarriesTheBytesSoFar) {
  SetupRig rig;
  rig.publish(rootfs());
  // Paced over about a second, so that the fetcher reports on the way.
  rig.site.files.setRate("/file/rootfs.tar.gz", hiveRootfsAsset().Size * 5 / 6);
  std::vector<SetupStep> steps;
  ASSERT_TRUE(HiveInstallRootfs(guestrig::bg(), rig.hive.dir.path(), [&](const SetupStep& s) { steps.push_back(s); }));
  // At least one step must come before the unpacking step, or the check of the last one would say
  // nothing about figures being carried over.
  ASSERT_GE(steps.size(), 2u);
  EXPECT_EQ(steps.back().Text, "正在解开沙箱用的 Linux 环境…");
  EXPECT_EQ(steps.back().Done, hiveRootfsAsset().Size);
  EXPECT_EQ(steps.back().Total, hiveRootfsAsset().Size);
}

// "第一次运行智能体时也会自动安装": an isolated run installs the root before it creates the
// agent, and says so; the next run goes straight on.
TEST(AgentSetup, TheFirstIsolatedRunInstallsTheRoot) {
  SetupRig rig;
  rig.publish(rootfs());
  hiverig::PathWith path(true);
  rig.hive.script({hiverig::say("好了"), hiverig::say("好了")});
  for (int run = 0; run < 2; run++) {
    std::ostringstream out, err;
    ASSERT_EQ(cliAgent(*rig.hive.store, {"run", "t"}, out, err), 0) << err.str();
    const std::string text = out.str();
    // The notice must appear on the first run and be absent on the second, so both directions are
    // checked by one comparison.
    EXPECT_EQ(text.starts_with("第一次运行智能体，先安装沙箱用的 Linux 环境：\n"), run == 0) << text;
    EXPECT_TRUE(hiveRootfsReady(rig.hive.dir.path()));
    const size_t at = text.find("编号：");
    // Must stop here when the label is missing: npos plus the label's length would wrap round to a
    // small valid offset.
    ASSERT_NE(at, std::string::npos) << text;
    // The label is three characters of three UTF-8 bytes each, so the 18-character id starts 9
    // bytes after `at`.
    const std::string id = text.substr(at + std::string("编号：").size(), 18);
    EXPECT_EQ(rig.hive.waitExit(id).code, 0) << rig.hive.read(rig.hive.agentFile(id, "executor.log"));
  }
  EXPECT_EQ(rig.site.files.count("/file/rootfs.tar.gz"), 1);
}

// Each case gets a fresh rig and must end with exit code 1, no ready root, an empty hive/ and
// nothing written outside it.
TEST(AgentSetup, RefusedArchivesLeaveNothing) {
  struct refusal {
    const char* why;
    std::vector<entry> entries;
    std::string message;
  };
  // Appends the bad entries to a complete valid root, so they are the only reason for a refusal. A
  // repeated name, such as ./etc/hive-release, comes after the good one.
  auto with = [](std::vector<entry> extra) {
    auto e = rootfs();
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  };
  // The process id keeps test processes running at the same time out of each other's folder.
  const std::string outside = std::filesystem::temp_directory_path() / ("rootfs-outside-" + std::to_string(::getpid()));
  // In the first case the date is followed by a newline instead of a blank. The required prefix
  // ends in a blank, so that a longer date such as 2026.11.270 can't match either.
  const std::vector<refusal> cases = {
      {"release line without the blank", rootfs("hive-rootfs 2026.11.27\n"),
       "做好的沙箱 Linux 环境不是这个版本要的：它的 etc/hive-release 不以 \"hive-rootfs 2026.11.27 \" 开头。"},
      {"release file is a link", with({{"./etc/hive-release", AE_IFLNK, 0777, "../bin/busybox"}}), "做好的沙箱 Linux 环境不是这个版本要的"},
      {"entry leaving the folder", with({{"../x", AE_IFREG, 0644, "x"}}), "解开沙箱用的 Linux 环境失败：archive entry \"../x\" is not allowed"},
      {"absolute entry", with({{"/x", AE_IFREG, 0644, "x"}}), "解开沙箱用的 Linux 环境失败：archive entry \"/x\" is not allowed"},
      {"a file written through a link", with({{"./out", AE_IFLNK, 0777, outside}, {"./out/x", AE_IFREG, 0644, "x"}}),
       ""},
      {"a hard link to outside", with({{"./h", AE_IFREG, 0644, "../../etc/passwd", true}}),
       "解开沙箱用的 Linux 环境失败：archive entry \"../../etc/passwd\" is not allowed"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.why);
    SetupRig rig;
    // The link's target must really exist; otherwise a write through the link would fail by itself
    // and the check for outside/x would prove nothing.
    ASSERT_TRUE(base::fs::MkdirAll(outside));
    rig.publish(c.entries);
    std::string err;
    EXPECT_EQ(rig.setup(nullptr, &err), 1);
    // Messages are compared as prefixes. The empty one of the write-through-a-link case matches
    // any text, so that case rests on the exit code and the state of the disk.
    EXPECT_TRUE(err.starts_with(c.message)) << err;
    EXPECT_FALSE(hiveRootfsReady(rig.hive.dir.path()));
    EXPECT_EQ(rig.hiveEntries(), std::vector<std::string>{}) << "no folder and no archive left";
    EXPECT_FALSE(base::fs::Exists(outside + "/x"));
    (void)base::fs::RemoveAll(outside);
  }
}

// An address without its digest would install what it answers unchecked: refused before
// any request. (A build with no address makes the root here, rootfs_build_test.cc.)
TEST(AgentSetup, AnAddressWithoutItsDigestIsRefused) {
  SetupRig rig;
  rig.publish(rootfs());
  // Only the digest is cleared; address and size stay valid, so the refusal is due to the digest
  // alone.
  hiveRootfsAsset().SHA256 = "";
  std::string out, err;
  EXPECT_EQ(rig.setup(&out, &err), 1);
  EXPECT_EQ(err, "这个版本的沙箱 Linux 环境下载地址缺少校验值（SHA-256 和大小）。\n");
  EXPECT_EQ(out, "");
  // The site saw no request at all, which shows that the check comes before the download.
  EXPECT_TRUE(rig.site.files.requests().empty());
  EXPECT_EQ(rig.hiveEntries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace client
