#include "client/vm/qemu_vm.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "client/agents/hive_error.h"
#include "client/agents/hive_rig_test.h"
#include "client/vm/guest_image.h"
#include "client/vm/guest_rig_test.h"
#include "client/vm/hive_vm.h"
#include "testing/standin/seen_process.h"

namespace client {
namespace {

using guestrig::bg;

// Only text ended by a newline counts: "a\nb\n" gives a and b, while "a\nb" gives just a. A last
// line still being written is therefore left out.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

// Returns void because the ASSERT macros leave the function with a bare return.
void writeGzip(const std::string& path, const std::string& bytes) {
  gzFile f = gzopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  ASSERT_EQ(gzwrite(f, bytes.data(), unsigned(bytes.size())), int(bytes.size()));
  gzclose(f);
}

// The qemu stand-in first on PATH, playing the guest with the guest server stand-in.
class FakeQemu {
 public:
  // The variables are set on this process and inherited by the qemu it launches, so the object has
  // to outlive the starts it serves, and two of them should not overlap.
  explicit FakeQemu(const std::string& mode = "") {
    old_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (std::string(QEMU_STANDIN_DIR) + ":" + old_).c_str(), 1);
    ::setenv("QEMU_STANDIN_GUEST", GUEST_STANDIN, 1);
    ::setenv("QEMU_STANDIN_LOG", log.Path("args").c_str(), 1);
    ::setenv("QEMU_STANDIN_MODE", mode.c_str(), 1);
  }
  ~FakeQemu() {
    ::setenv("PATH", old_.c_str(), 1);
    ::unsetenv("QEMU_STANDIN_LOG");
    ::unsetenv("QEMU_STANDIN_MODE");
  }
  // A log that does not exist reads as no arguments, which lets a test tell that no VM was
  // launched.
  std::vector<std::string> args() { return lines(base::fs::ReadFile(log.Path("args")).value_or("")); }

  base::fs::TempDir log;

 private:
  std::string old_;
};

struct VMFolder {
  VMFolder() {
    guestrig::writeImage(image(), "2026.11.29");
    EXPECT_TRUE(base::fs::WriteAtomic(image() + "/cmdline", "console=ttyS0 quiet\n"));
    writeGzip(image() + "/cache-empty.ext4.gz", "an empty ext4");
  }
  std::string image() const { return data.path() + "/hive/guest/x86_64"; }
  // CPUs, memory and disk size differ from the defaults of 2, 2048 and 8, so a value that was not
  // passed on shows up in the checks.
  QemuVMOptions options() const {
    return {.ImageDir = image(), .BotsDir = data.path() + "/hive/agents", .VMDir = data.path() + "/hive/vm",
            .CPUs = 3, .MemoryMiB = 1024, .CacheGiB = 1};
  }
  base::fs::TempDir data;
};

// The dump is compared as exact text, which pins the key order and the omission of empty fields
// such as raw_status.
TEST(QemuVM, Probe) {
  base::fs::TempDir vmDir;
  {
    hiverig::PathWith none(false);
    EXPECT_EQ(ProbeVM(bg(), vmDir.path()).ToJSON().dump(),
              R"({"available":false,"needs_feature":true,"needs_reboot":false,"distro_imported":false,"code":"no_vm",)"
              R"("message":"没有找到本机虚拟机程序（qemu-system-x86_64）。",)"
              R"("message_en":"The local VM program (qemu-system-x86_64) was not found.",)"
              R"("enable_command":"sudo apt-get install qemu-system-x86"})");
    // boot probes before it looks at the image, so a start without the program gives the probe's
    // own code and English text.
    VMFolder f;
    auto start = StartQemuVM(bg(), f.options());
    ASSERT_FALSE(start);
    auto h = AsHiveError(start.error());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->Code, "no_vm");
    EXPECT_EQ(h->MessageEn, "The local VM program (qemu-system-x86_64) was not found.");
  }
  FakeQemu qemu;
  WSLProbe p = ProbeVM(bg(), vmDir.path());
  EXPECT_TRUE(p.Available);
  EXPECT_FALSE(p.NeedsFeature);
  EXPECT_FALSE(p.DistroImported);
  // The suffix is computed because the machine running the test may or may not have a usable KVM
  // device.
  EXPECT_EQ(p.RawStatus, std::string("QEMU emulator version 7.2.0 (qemu stand-in); ") + (kvmUsable() ? "kvm" : "tcg"));
  // The probe looks only for the file's presence, so an empty one is enough.
  ASSERT_TRUE(base::fs::WriteAtomic(vmDir.Path("cache.ext4"), ""));
  EXPECT_TRUE(ProbeVM(bg(), vmDir.path()).DistroImported);
}

TEST(QemuVM, StartsTheGuestAndStopsItOnce) {
  FakeQemu qemu;
  VMFolder f;
  ASSERT_TRUE(base::fs::MkdirAll(f.data.path() + "/hive/agents"));
  // A leftover from an earlier run. Were it not removed before the launch, the first poll would
  // accept it and ask for health before the guest is up.
  ASSERT_TRUE(base::fs::WriteAtomic(f.data.path() + "/hive/agents/.wsl-ready.json", R"({"addr":"http://stale"})"));
  auto vm = StartQemuVM(bg(), f.options());
  ASSERT_TRUE(vm) << vm.error().message();
  EXPECT_EQ((*vm)->Token.size(), 64u);
  EXPECT_EQ((*vm)->Version(), "2026.11.29");
  EXPECT_GT((*vm)->BootDuration(), base::Duration());
  EXPECT_FALSE(base::fs::Exists(f.data.path() + "/hive/agents/.wsl-ready.json"));

  const std::vector<std::string> args = qemu.args();
  for (const std::string& a : args) {
    EXPECT_EQ(a.find((*vm)->Token), std::string::npos) << "the token is on qemu's command line";
  }
  // Collects the value after each occurrence of a flag, in order, since -drive appears twice:
  // first the read-only root, then the cache disk. The bound i + 1 keeps a flag in last place from
  // reading past the end.
  auto after = [&](const std::string& flag) {
    std::vector<std::string> values;
    for (size_t i = 0; i + 1 < args.size(); i++) {
      if (args[i] == flag) values.push_back(args[i + 1]);
    }
    return values;
  };
  EXPECT_EQ(after("-accel"), std::vector<std::string>{kvmUsable() ? "kvm" : "tcg"});
  EXPECT_EQ(after("-smp"), std::vector<std::string>{"3"});
  EXPECT_EQ(after("-m"), std::vector<std::string>{"1024"});
  EXPECT_EQ(after("-kernel"), std::vector<std::string>{f.image() + "/kernel"});
  EXPECT_EQ(after("-append"), std::vector<std::string>{"console=ttyS0 quiet"});
  EXPECT_EQ(after("-drive"), (std::vector<std::string>{
                                 "file=" + f.image() + "/root.sqfs,if=virtio,format=raw,readonly=on",
                                 "file=" + f.data.path() + "/hive/vm/cache.ext4,if=virtio,format=raw"}));
  EXPECT_EQ(after("-fsdev"),
            std::vector<std::string>{"local,id=bots,path=" + f.data.path() + "/hive/agents,security_model=none"});
  ASSERT_EQ(after("-netdev").size(), 1u);
  const std::string net = after("-netdev")[0];
  const std::string prefix = "user,id=net0,restrict=on,hostfwd=tcp:127.0.0.1:";
  // The prefix is 47 characters long, so for port 40123 the "-:8080" is found at 52 and 52 - 47 =
  // 5 digits are taken. Rebuilding the whole option afterwards catches anything extra at its end.
  const std::string port = net.substr(prefix.size(), net.find("-:8080") - prefix.size());
  EXPECT_EQ(net, prefix + port + "-:8080");
  EXPECT_EQ((*vm)->Client->BaseURL, "http://127.0.0.1:" + port);
  ASSERT_EQ(after("-fw_cfg").size(), 1u);
  const std::string tokenFile = after("-fw_cfg")[0].substr(std::string("name=opt/tembra/token,file=").size());
  EXPECT_FALSE(base::fs::Exists(tokenFile)) << "removed once the guest is ready";
  EXPECT_NE(std::find(args.begin(), args.end(), "-nodefaults"), args.end());

  // The cache disk: the empty one, grown sparsely to the asked size, in a 0700 folder.
  struct stat st {};
  ASSERT_EQ(::stat((f.data.path() + "/hive/vm/cache.ext4").c_str(), &st), 0);
  // One GiB is 1073741824 bytes. st_blocks counts units of 512 bytes, so the next check asks for
  // less than 1 MiB really allocated, which holds only while the grown part is a hole.
  EXPECT_EQ(st.st_size, int64_t(1) << 30);
  EXPECT_LT(st.st_blocks * 512, 1 << 20);
  std::ifstream disk(f.data.path() + "/hive/vm/cache.ext4", std::ios::binary);
  // "an empty ext4" is 13 bytes, the full content that VMFolder packed; the rest of the disk comes
  // from growing it.
  std::string head(13, '\0');
  disk.read(head.data(), 13);
  EXPECT_EQ(head, "an empty ext4");
  EXPECT_EQ(hiverig::modeOf(f.data.path() + "/hive/vm"), 0700);

  auto r = (*vm)->Cell("agent-0123456789ab")->Exec(bg(), {.Command = "pwd"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Output, f.data.path() + "/hive/agents/agent-0123456789ab/workspace\n");
  EXPECT_FALSE((*vm)->Cell("x")->Network());

  // One VM per data folder, whichever process starts it.
  auto second = StartQemuVM(bg(), f.options());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(ErrVMInUse)) << second.error().message();
  EXPECT_TRUE((*vm)->Cell("x")->Exec(bg(), {.Command = "true"})) << "the running one is untouched";

  // Taken before Close, while the pid still names the running qemu.
  const standin::SeenProcess process((*vm)->pid());
  EXPECT_TRUE((*vm)->Close());
  EXPECT_FALSE(process.Exists()) << "ended and reaped";
  EXPECT_TRUE((*vm)->Close());
  // Client is still set after Close, so this failure comes from a request to a server that has
  // ended.
  EXPECT_FALSE((*vm)->Health(bg()));

  // Made once: a second start keeps the disk as the guest left it.
  ASSERT_TRUE(base::fs::WriteAtomic(f.data.path() + "/hive/vm/cache.ext4", "used"));
  // This start needs the file lock again, so it also shows that Close returns only after the lock
  // is released. The four bytes of "used" are not grown to 1 GiB because an existing disk is left
  // as it is. The handle is destroyed before the folder, being declared later, and that ends the
  // VM.
  auto again = StartQemuVM(bg(), f.options());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(base::fs::ReadFile(f.data.path() + "/hive/vm/cache.ext4").value_or(""), "used");
  EXPECT_NE((*again)->Token, (*vm)->Token);
}

TEST(QemuVM, StartFailures) {
  {
    FakeQemu qemu("exit");
    VMFolder f;
    auto r = StartQemuVM(bg(), f.options());
    ASSERT_FALSE(r);
    // The text joins both halves of the error: the exit status first, then the console output in
    // parentheses.
    EXPECT_EQ(r.error().message(), "vm guest-serve exited during start: exit status 3 (guest console: no root)");
  }
  {
    FakeQemu qemu("silent");
    VMFolder f;
    QemuVMOptions o = f.options();
    // Emulation stretches this to 1.8 s. Where /dev/kvm opens, the 300 ms attempt comes first and
    // marks the device as hung, so later tests in this process run emulated.
    o.StartTimeout = base::kMillisecond * 300;
    auto r = StartQemuVM(bg(), o);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("timed out waiting for the VM's guest-serve (")) << r.error().message();
  }
  {
    FakeQemu qemu("silent");
    VMFolder f;
    auto [ctx, cancel] = base::WithCancel(bg());
    // The start blocks until it succeeds or fails, so it runs on another thread while this one
    // cancels it.
    auto r = std::async(std::launch::async, [&, ctx = ctx] { return StartQemuVM(ctx, f.options()); });
    // Waits up to 3000 × 10 ms, or 30 s, for logged arguments, so that the cancel arrives after
    // qemu was launched and has to end it.
    for (int i = 0; i < 3000 && qemu.args().empty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel();
    auto got = r.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(base::ErrCanceled)) << got.error().message();
  }
  {
    FakeQemu qemu;
    VMFolder f;
    // One missing file of the four that boot checks is enough for the refusal.
    ASSERT_TRUE(base::fs::Remove(f.image() + "/initrd"));
    auto r = StartQemuVM(bg(), f.options());
    ASSERT_FALSE(r);
    auto h = AsHiveError(r.error());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->Code, "no_vm_image");
    EXPECT_EQ(h->Message, "还没有下载本机 Linux 镜像。");
    EXPECT_TRUE(qemu.args().empty()) << "qemu was not started";
  }
}

// A KVM device that opens but hangs every guest, as some nested hosts do: the start that
// timed out under kvm is made again emulated, and the device is not used again.
TEST(QemuVM, AKVMThatHangsTheGuestFallsBackToEmulation) {
  FakeQemu qemu("kvm-hangs");
  VMFolder f;
  base::fs::TempDir dev;
  // An ordinary file will do, since kvmUsable asks only that the path opens for reading and
  // writing. Its own path keeps the hung mark away from /dev/kvm.
  ASSERT_TRUE(base::fs::WriteAtomic(dev.Path("kvm"), ""));
  QemuVMOptions o = f.options();
  o.KVMDevice = dev.Path("kvm");
  // One second for the attempt under KVM, then up to six for the emulated one.
  o.StartTimeout = base::kSecond;
  ASSERT_TRUE(kvmUsable(o.KVMDevice));
  auto vm = StartQemuVM(bg(), o);
  ASSERT_TRUE(vm) << vm.error().message();
  const std::vector<std::string> args = qemu.args();
  auto accel = std::find(args.begin(), args.end(), "-accel");
  ASSERT_NE(accel, args.end());
  EXPECT_EQ(*std::next(accel), "tcg");
  // The file still opens; the refusal comes from the entry StartQemuVM made after the timeout.
  EXPECT_FALSE(kvmUsable(o.KVMDevice));
  EXPECT_TRUE((*vm)->Close());
}

// The test image booted by the real qemu: downloaded from the stand-in on first use,
// shared over 9p, stopped at shutdown. Under tcg the boot takes many seconds.
TEST(QemuVM, RealBoot) {
  if (std::string(GUEST_IMAGE_DIR).empty()) GTEST_SKIP() << "no test image: run scripts/install-deps and rebuild";
  ASSERT_TRUE(base::proc::LookPath(kQemuProgram)) << "qemu-system-x86 is not installed";
  guestrig::ImageSite site;
  std::vector<std::pair<std::string, std::string>> image;
  // The packed cache disk is not among the files boot checks by name, but ensureCacheDisk needs it
  // on the first start.
  for (const char* name : {"kernel", "initrd", "root.sqfs", "cmdline", "cache-empty.ext4.gz"}) {
    auto bytes = base::fs::ReadFile(std::string(GUEST_IMAGE_DIR) + "/" + name);
    ASSERT_TRUE(bytes) << name;
    image.emplace_back(name, *bytes);
  }
  site.publish(image);
  base::fs::TempDir data;
  auto mgr = VMManagerFor(data.path());
  mgr->CPUs = 1;
  mgr->MemoryMiB = 512;
  managedVMCell cell(mgr, "agent-0123456789ab");
  // One limit spans the download, the boot and both commands; an emulated boot alone may take up
  // to 180 s by default.
  auto [ctx, cancel] = base::WithTimeout(bg(), base::kMinute * 10);
  auto pwd = cell.Exec(ctx, {.Command = "pwd", .Timeout = base::kMinute});
  ASSERT_TRUE(pwd) << pwd.error().message();
  EXPECT_EQ(pwd->Output, "/mnt/bots/agent-0123456789ab/workspace\n");
  EXPECT_EQ(pwd->ExitCode, 0);
  auto echo = cell.Exec(ctx, {.Command = "echo hi > f", .Timeout = base::kMinute});
  ASSERT_TRUE(echo) << echo.error().message();
  // Written inside the guest and read from the data folder here, which proves that the share
  // carries writes back to this computer.
  EXPECT_EQ(base::fs::ReadFile(data.path() + "/hive/agents/agent-0123456789ab/workspace/f").value_or(""), "hi\n");
  cancel();

  // The manager's handle is cast because pid and Token belong to QemuVM and not to the VMInstance
  // interface.
  auto vm = std::dynamic_pointer_cast<QemuVM>(mgr->running());
  ASSERT_TRUE(vm);
  // The arguments in this file are separated by NUL bytes. find searches past them, because a
  // std::string carries its own length.
  const std::string cmdline = base::fs::ReadFile("/proc/" + std::to_string(vm->pid()) + "/cmdline").value_or("");
  EXPECT_NE(cmdline.find("qemu-system-x86_64"), std::string::npos);
  EXPECT_EQ(cmdline.find(vm->Token), std::string::npos);
  VMStatus s = mgr->Status();
  EXPECT_EQ(s.State, "running");
  std::printf("boot_ms under %s: %lld\n", kvmUsable() ? "kvm" : "tcg", static_cast<long long>(s.BootMS));

  const standin::SeenProcess process(vm->pid());
  StopAllMacVMs();
  EXPECT_FALSE(process.Exists()) << "qemu ended";
  EXPECT_TRUE(vm->Close()) << "a second close does nothing";
}

}  // namespace
}  // namespace client
