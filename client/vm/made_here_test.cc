// The sandbox's root and the local VM's image made on this computer, for real: the root
// is built once per build tree by the core's own `agent setup` (mmdebstrap from this
// computer's apt sources) into the tests' cache folder, then an agent's step runs on it in
// a real gVisor cell; the image is made from it through the set-up that the Bots view
// starts, and booted under qemu. Building takes minutes the first time, nothing after.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/cell/cell_testing.h"
#include "base/fs.h"
#include "base/proc.h"
#include "client/agents/hive_agent.h"
#include "client/agents/hive_rig_test.h"
#include "client/agents/hive_run.h"
#include "client/hive/hive_status.h"
#include "client/vm/guest_build.h"
#include "client/vm/guest_image.h"
#include "client/vm/hive_vm.h"
#include "client/vm/qemu_vm.h"
#include "client/vm/rootfs_build.h"

namespace client {
namespace {

using hiverig::ctx;

// Holds one of the cache folder's locks: test programs run side by side, and one builds
// while the others wait for what it made.
class cacheLock {
 public:
  explicit cacheLock(const std::string& what) {
    EXPECT_TRUE(base::fs::MkdirAll(TEST_CACHE_DIR, 0700));
    fd_ = ::open((std::string(TEST_CACHE_DIR) + "/" + what + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
  }
  ~cacheLock() { ::close(fd_); }

 private:
  int fd_ = -1;
};

std::string rootfsData() { return std::string(TEST_CACHE_DIR) + "/rootfs-data"; }

// The cached data folder whose hive/rootfs the core's `agent setup` made; built here the
// first time, with its progress checked then.
std::string cachedRootfs() {
  cacheLock lock("rootfs");
  // Another list of packages makes the root again.
  std::string recipe;
  for (const char* p : kRootfsPackages) recipe += std::string(p) + "\n";
  const std::string recipeFile = std::string(TEST_CACHE_DIR) + "/rootfs.recipe";
  if (hiveRootfsReady(rootfsData()) && base::fs::ReadFile(recipeFile).value_or("") == recipe) {
    return hiveRootfs(rootfsData());
  }
  EXPECT_TRUE(base::fs::RemoveAll(rootfsData()));
  EXPECT_TRUE(base::fs::MkdirAll(rootfsData(), 0700));
  base::proc::Command cmd{.path = CORE_PATH, .args = {"-data", rootfsData(), "agent", "setup"}};
  const auto start = std::chrono::steady_clock::now();
  auto r = base::proc::Run(ctx(), cmd);
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  std::printf("agent setup built the root in %llds\n", static_cast<long long>(took.count()));
  EXPECT_FALSE(r.err) << r.err->message() << "\n" << r.output;
  for (const char* step : {"正在读取软件源的索引…\n", "正在下载软件包…\n", "已下载 ", "正在安装其余软件包…\n", "已解包 ",
                           "正在解开沙箱用的 Linux 环境…\n"}) {
    EXPECT_NE(r.output.find(step), std::string::npos) << step << " in\n" << r.output;
  }
  EXPECT_TRUE(r.output.ends_with("已安装沙箱用的 Linux 环境。\n")) << r.output;
  std::vector<std::string> hive;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(rootfsData() + "/hive", ec)) {
    hive.push_back(e.path().filename().string());
  }
  EXPECT_EQ(hive, std::vector<std::string>{"rootfs"}) << "no staging folder or tar left";
  if (hiveRootfsReady(rootfsData())) {
    EXPECT_TRUE(base::fs::WriteAtomic(recipeFile, recipe));
  }
  return hiveRootfs(rootfsData());
}

TEST(MadeHere, RootfsRunsAnAgentStepInRealGVisor) {
  if (auto trouble = agent::cell_testing::runscTrouble()) GTEST_SKIP() << *trouble;
  const std::string root = cachedRootfs();
  ASSERT_TRUE(hiveRootfsReady(rootfsData()));
  const std::string release = base::fs::ReadFile(root + "/etc/hive-release").value_or("");
  EXPECT_TRUE(release.starts_with("hive-rootfs 2026.11.27 debian-")) << release;
  EXPECT_TRUE(release.ends_with(" mmdebstrap\n")) << release;
  for (const char* tool : {"/usr/bin/python3", "/usr/bin/git", "/usr/bin/curl", "/usr/bin/socat", "/bin/sh",
                           "/usr/bin/find", "/etc/ssl/certs/ca-certificates.crt"}) {
    EXPECT_TRUE(std::filesystem::exists(root + tool)) << tool;
  }
  EXPECT_FALSE(std::filesystem::exists(root + "/usr/share/man/man1")) << "manuals are left out";

  hiverig::Hive h;
  ASSERT_TRUE(base::fs::MkdirAll(h.dir.Path("hive"), 0700));
  ASSERT_EQ(::symlink(root.c_str(), h.dir.Path("hive/rootfs").c_str()), 0);
  h.script({hiverig::shell("python3 -c 'print(6*7)' > made.txt && git --version | cut -d' ' -f1-2 >> made.txt && "
                           "head -c 12 /etc/hive-release >> made.txt"),
            hiverig::say("算好了")});
  auto started = HiveStartRun(*h.store, {.Task = "算一下六乘七"});
  ASSERT_FALSE(started.err) << started.err->message();
  EXPECT_EQ(started.agent.Cell, "gvisor");
  const std::string id = started.agent.ID;
  EXPECT_EQ(h.waitExit(id).code, 0) << h.read(h.agentFile(id, "executor.log"));
  EXPECT_EQ(h.read(h.agentFile(id, "workspace/made.txt")), "42\ngit version\nhive-rootfs ");
  auto st = HiveGet(ctx(), *h.store, id);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->State, "done");
  EXPECT_EQ(st->Result, "算好了");
}

std::string guestData() { return std::string(TEST_CACHE_DIR) + "/guest-data"; }

// The core that the cached image carries as its guest server; a rebuilt core makes the
// image again.
std::string coreStamp() {
  struct stat st {};
  EXPECT_EQ(::stat(CORE_PATH, &st), 0);
  return std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

// Makes the image through the set-up start that "下载 Bot 电脑镜像" posts and follows its
// status to the end, as the page does.
void makeGuestImage() {
  const std::string root = cachedRootfs();
  cacheLock lock("guest");
  const std::string stampFile = guestData() + "/core.stamp";
  if (hiveGuestInstalledVersion(guestData(), "amd64") == kGuestVersion &&
      base::fs::ReadFile(stampFile).value_or("") == coreStamp()) {
    return;
  }
  ASSERT_TRUE(base::fs::RemoveAll(guestData()));
  ASSERT_TRUE(base::fs::MkdirAll(guestData() + "/hive", 0700));
  ASSERT_EQ(::symlink(root.c_str(), (guestData() + "/hive/rootfs").c_str()), 0);
  ASSERT_TRUE(guestImageMadeHere("amd64")) << "this build's table has digests";
  const guestBuild saved = hiveGuestBuild();
  hiveGuestBuild().Server = CORE_PATH;
  EXPECT_EQ(HiveGuestSetupStatus(guestData(), "amd64").State, "missing");
  auto first = HiveGuestSetupStart(guestData(), "amd64");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->State, "installing");
  HiveSetupState st = *first;
  int64_t lastDone = 0;
  bool moved = false;
  for (int i = 0; i < 6000 && st.State == "installing"; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the page polls the same way
    st = HiveGuestSetupStatus(guestData(), "amd64");
    if (st.State == "installing" && st.Done > lastDone) moved = true, lastDone = st.Done;
  }
  hiveGuestBuild() = saved;
  ASSERT_EQ(st.State, "ready") << st.Message;
  EXPECT_EQ(st.Version, kGuestVersion);
  EXPECT_TRUE(moved) << "the progress went forward while it was made";

  std::vector<std::string> guest;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(guestData() + "/hive/guest", ec)) {
    guest.push_back(e.path().filename().string());
  }
  EXPECT_EQ(guest, std::vector<std::string>{"x86_64"}) << "the staging folder was swapped in";
  const std::string dir = hiveGuestDir(guestData(), "amd64");
  auto table = nlohmann::json::parse(base::fs::ReadFile(dir + "/image.json").value_or("{}"));
  EXPECT_EQ(table["version"], kGuestVersion);
  std::vector<std::string> names;
  for (const auto& f : table["files"]) {
    const std::string name = f["name"];
    names.push_back(name);
    EXPECT_EQ(f["size"].get<int64_t>(), int64_t(std::filesystem::file_size(dir + "/" + name))) << name;
    EXPECT_TRUE(fileMatchesSHA256(dir + "/" + name, f["sha256"].get<std::string>())) << name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"kernel", "initrd", "root.sqfs", "cmdline", "cache-empty.ext4.gz"}));
  ASSERT_TRUE(base::fs::WriteAtomic(stampFile, coreStamp()));
}

TEST(MadeHere, GuestImageBootsUnderQemu) {
  ASSERT_TRUE(base::proc::LookPath(kQemuProgram)) << "qemu-system-x86 is not installed";
  makeGuestImage();
  if (HasFatalFailure()) return;
  base::fs::TempDir data;
  ASSERT_TRUE(base::fs::MkdirAll(data.Path("hive/guest"), 0700));
  ASSERT_EQ(::symlink(hiveGuestDir(guestData(), "amd64").c_str(), data.Path("hive/guest/x86_64").c_str()), 0);
  auto mgr = VMManagerFor(data.path());
  mgr->CPUs = 1;
  mgr->MemoryMiB = 512;
  managedVMCell cell(mgr, "agent-0123456789ab");
  auto [c, cancel] = base::WithTimeout(ctx(), base::kMinute * 10);
  auto pwd = cell.Exec(c, {.Command = "pwd", .Timeout = base::kMinute});
  ASSERT_TRUE(pwd) << pwd.error().message();
  EXPECT_EQ(pwd->Output, "/mnt/bots/agent-0123456789ab/workspace\n");
  // The Debian root is the VM's own: its python answers, and files land on the share.
  auto py = cell.Exec(c, {.Command = "python3 -c 'print(6*7)' > f && cat f", .Timeout = base::kMinute});
  ASSERT_TRUE(py) << py.error().message();
  EXPECT_EQ(py->Output, "42\n");
  EXPECT_EQ(py->ExitCode, 0);
  EXPECT_EQ(base::fs::ReadFile(data.Path("hive/agents/agent-0123456789ab/workspace/f")).value_or(""), "42\n");
  auto late = cell.Exec(c, {.Command = "sleep 30", .Timeout = base::kMillisecond * 300});
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_TRUE(late->TimedOut);
  cancel();
  VMStatus s = mgr->Status();
  EXPECT_EQ(s.State, "running");
  EXPECT_EQ(s.ImageVersion, kGuestVersion);
  std::printf("boot_ms under %s: %lld\n", kvmUsable() ? "kvm" : "tcg", static_cast<long long>(s.BootMS));
  StopAllMacVMs();
}

}  // namespace
}  // namespace client
