/*
 * Boots a Linux guest under qemu and hands back a handle that owns it. A start probes for the
 * program, checks the image, prepares the cache disk, takes a file lock, launches qemu and polls a
 * ready file until the guest answers a health request. A detached thread drains qemu's output and
 * records its exit in a console object shared with the handle; waiting and killing both go through
 * that record. A start that times out under KVM marks the device as hung for the process and is
 * repeated once with emulation.
 */
#include "client/vm/qemu_vm.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/json_loose.h"
#include "base/log.h"
#include "base/strings.h"
#include "client/agents/hive_error.h"
#include "client/system/childproc.h"
#include "client/system/free_port.h"
#include "client/vm/guest_image.h"

namespace client {

// The four flags are written even when false, the texts only when they hold something. The ordered
// type keeps the keys in the order of these lines, which a caller comparing the dumped text
// depends on.
nlohmann::ordered_json WSLProbe::ToJSON() const {
  nlohmann::ordered_json j;
  j["available"] = Available;
  j["needs_feature"] = NeedsFeature;
  j["needs_reboot"] = NeedsReboot;
  j["distro_imported"] = DistroImported;
  if (!Code.empty()) j["code"] = Code;
  if (!Message.empty()) j["message"] = Message;
  if (!MessageEn.empty()) j["message_en"] = MessageEn;
  if (!EnableCommand.empty()) j["enable_command"] = EnableCommand;
  if (!RawStatus.empty()) j["raw_status"] = RawStatus;
  return j;
}

namespace {

// A KVM device that opens is not always one that runs a guest: under some nested
// hypervisors the guest's kernel hangs before its first line. A device that timed out a
// start is not used again by this process.
std::mutex hungMu;
// Keyed by the device path as given and guarded by hungMu. Nothing takes an entry out again.
std::set<std::string> hungDevices;

// boot wraps this error when its deadline passes, and StartQemuVM recognises it by identity with
// is(), so rewording the text does not affect the fallback.
const base::Error& ErrStartTimedOut = base::Sentinel("timed out waiting for the VM's guest-serve");

}  // namespace

// Opening for reading and writing tests presence and permission in one step. The lock covers just
// the set lookup and is released before the device is touched.
bool kvmUsable(const std::string& device) {
  {
    std::lock_guard lock(hungMu);
    if (hungDevices.contains(device)) return false;
  }
  const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

namespace {

std::string cachePath(const std::string& vmDir) { return base::fs::Join(vmDir, "cache.ext4"); }

}  // namespace

// Availability rests on the PATH lookup alone. The version run is capped at five seconds and feeds
// only RawStatus, so a qemu that prints nothing is still reported as available, with the run's
// error as its status line.
WSLProbe ProbeVM(const base::Context& ctx, const std::string& vmDir) {
  if (!base::proc::LookPath(kQemuProgram)) {
    return WSLProbe{.NeedsFeature = true,
                    .Code = "no_vm",
                    .Message = "没有找到本机虚拟机程序（qemu-system-x86_64）。",
                    .MessageEn = "The local VM program (qemu-system-x86_64) was not found.",
                    .EnableCommand = "sudo apt-get install qemu-system-x86"};
  }
  WSLProbe p{.Available = true, .DistroImported = base::fs::Exists(cachePath(vmDir))};
  auto [vctx, cancel] = base::WithTimeout(ctx, base::kSecond * 5);
  base::proc::RunResult r = base::proc::Run(vctx, {.path = kQemuProgram, .args = {"--version"}});
  cancel();
  // With no newline in the output, find gives npos and substr takes the whole text.
  std::string line(base::TrimSpace(std::string_view(r.output).substr(0, r.output.find('\n'))));
  if (line.empty() && r.err) line = r.err->message();
  p.RawStatus = line + (kvmUsable() ? "; kvm" : "; tcg");
  return p;
}

// The disk is unpacked into a .tmp file beside it and renamed as the last step, so an interrupted
// run leaves no cache.ext4 and the next start begins again. A disk that exists is returned as it
// is, whatever its size and the value of gib.
base::Result<void> ensureCacheDisk(const std::string& vmDir, const std::string& imageDir, int gib) {
  const std::string disk = cachePath(vmDir);
  if (base::fs::Exists(disk)) return base::Ok();
  const std::string empty = base::fs::Join(imageDir, "cache-empty.ext4.gz");
  gzFile in = ::gzopen(empty.c_str(), "rb");
  if (!in) return base::Errorf("open {}: {}", empty, std::strerror(errno));
  const std::string tmp = disk + ".tmp";
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    ::gzclose(in);
    return base::Errorf("open {}: {}", tmp, std::strerror(errno));
  }
  std::optional<base::Error> failed;
  char buf[1 << 16];
  for (;;) {
    const int n = ::gzread(in, buf, sizeof buf);
    if (n < 0) {
      int code = 0;
      failed = base::Errorf("read {}: {}", empty, ::gzerror(in, &code));
      break;
    }
    if (n == 0) break;
    // A short write counts as a failure too, since carrying on would leave a gap in the
    // filesystem.
    if (::write(out, buf, size_t(n)) != n) {
      failed = base::Errorf("write {}: {}", tmp, std::strerror(errno));
      break;
    }
  }
  ::gzclose(in);
  // Growing the file leaves a hole: the disk takes room only as the guest fills it.
  struct stat st {};
  // The cast comes before the shift because 8 << 30 does not fit a 32-bit int; as off_t it is
  // 8589934592. The size check below keeps ftruncate from cutting an unpacked disk that is already
  // larger.
  const off_t want = off_t(gib) << 30;
  if (!failed && ::fstat(out, &st) == 0 && st.st_size < want && ::ftruncate(out, want) != 0) {
    failed = base::Errorf("grow {}: {}", tmp, std::strerror(errno));
  }
  // close can report a write error that came late, so it is checked before the rename. An earlier
  // failure keeps its own message.
  if (::close(out) != 0 && !failed) failed = base::Errorf("close {}: {}", tmp, std::strerror(errno));
  if (!failed && ::rename(tmp.c_str(), disk.c_str()) != 0) {
    failed = base::Errorf("rename {}: {}", tmp, std::strerror(errno));
  }
  if (failed) {
    (void)base::fs::Remove(tmp);
    return *failed;
  }
  return base::Ok();
}

// qemu's process, the last 64 KiB of what it printed, and its exit once it has ended;
// shared with the task that waits for it, which may outlive the handle.
struct QemuVM::console {
  static constexpr size_t kKeep = 64 << 10;
  std::unique_ptr<base::proc::Process> proc;
  int lockFd = -1;  // hive/vm/vm.lock, held until qemu has ended
  mutable std::mutex mu;
  std::condition_variable exited;
  std::string tail;
  std::optional<base::proc::ExitStatus> status;

  // Drops the oldest bytes once the limit is passed: 65000 bytes held plus 1000 new make 66000, so
  // the first 464 go and 65536 stay.
  void append(std::string_view s) {
    std::lock_guard lock(mu);
    tail.append(s);
    if (tail.size() > kKeep) tail.erase(0, tail.size() - kKeep);
  }
  std::string text() const {
    std::lock_guard lock(mu);
    return std::string(base::TrimSpace(tail));
  }
  // Waits up to `d` for the exit; true once it has come.
  bool waitExit(base::Duration d) {
    std::unique_lock lock(mu);
    // The predicate returns at once if the exit was recorded before the call, and it ignores
    // spurious wakeups.
    return exited.wait_for(lock, std::chrono::nanoseconds(d.nanoseconds()), [&] { return status.has_value(); });
  }
  base::proc::ExitStatus waitExit() {
    std::unique_lock lock(mu);
    exited.wait(lock, [&] { return status.has_value(); });
    return *status;
  }
  // Returns only after the waiting thread has stored the status, so that thread must have been
  // started first; otherwise this blocks for good.
  base::proc::ExitStatus kill() {
    (void)proc->Kill();
    return waitExit();
  }
};

QemuVM::~QemuVM() {
  // A handle dropped unclosed still ends its VM.
  (void)Close();
}

pid_t QemuVM::pid() const { return run_ ? run_->proc->pid() : -1; }

std::string QemuVM::output() const { return run_ ? run_->text() : ""; }

// Cells share the handle's Client. Net is false to match restrict=on in qemu's network option,
// which cuts the guest off from outside.
std::shared_ptr<agent::VMCell> QemuVM::Cell(const std::string& bot) const {
  auto cell = std::make_shared<agent::VMCell>(Client, bot, "workspace");
  cell->Net = false;
  return cell;
}

// Close leaves Client set, so after it the error comes from the request itself and not from the
// null check.
base::Result<void> QemuVM::Health(const base::Context& ctx) const {
  if (!Client) return agent::ErrNoGuestClient;
  auto h = Client->Health(ctx);
  if (!h) return h.error();
  return base::Ok();
}

// closeMu_ is held throughout, so a second caller waits for the first to finish and then gets
// success. The guest has two seconds to answer the shutdown request and qemu five more to end
// before it is killed. The result is qemu's exit status; the answer to the request is dropped.
base::Result<void> QemuVM::Close() {
  std::lock_guard lock(closeMu_);
  if (closed_ || !run_) return base::Ok();
  closed_ = true;
  if (Client) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kSecond * 2);
    (void)Client->Shutdown(ctx);
    cancel();
  }
  base::proc::ExitStatus status;
  if (run_->waitExit(base::kSecond * 5)) {
    status = run_->waitExit();
  } else {
    status = run_->kill();
  }
  if (auto err = status.Err()) return *err;
  return base::Ok();
}

// The probe and the image check come before anything is created, so a refusal there leaves no
// folders behind. From the launch on, a failing return either ends qemu through fail or follows
// its own exit.
base::Result<std::shared_ptr<QemuVM>> QemuVM::boot(const base::Context& ctx, const QemuVMOptions& o, bool kvm) {
  const WSLProbe probe = ProbeVM(ctx, o.VMDir);
  if (!probe.Available) return hiveErrorEn(probe.Code, probe.Message, probe.MessageEn);
  for (const char* name : {"kernel", "initrd", "root.sqfs", "cmdline"}) {
    if (!base::fs::Exists(base::fs::Join(o.ImageDir, name))) {
      return hiveError("no_vm_image", "还没有下载本机 Linux 镜像。");
    }
  }
  if (auto ok = base::fs::MkdirAll(o.VMDir, 0700); !ok) return ok.error();
  if (auto ok = ensureCacheDisk(o.VMDir, o.ImageDir, o.CacheGiB); !ok) return ok.error();
  auto cmdline = base::fs::ReadFile(base::fs::Join(o.ImageDir, "cmdline"));
  if (!cmdline) return cmdline.error();
  if (auto ok = base::fs::MkdirAll(o.BotsDir, 0700); !ok) return ok.error();

  // One VM per data folder also across processes (each agent's executor is one): a
  // second qemu on the same cache disk would corrupt it, and its start would take the
  // first one's ready file.
  const std::string lockPath = base::fs::Join(o.VMDir, "vm.lock");
  const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) return base::Errorf("open {}: {}", lockPath, std::strerror(errno));
  // LOCK_NB makes a second start fail at once instead of waiting. flock belongs to the open file,
  // so another start inside this process is refused as well. The lock file stays on disk; its
  // presence means nothing.
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lockFd);
    return ErrVMInUse;
  }
  // Releases the lock on returns before qemu runs. After the launch the descriptor moves to the
  // console and fd becomes -1, which turns this destructor into a no-op.
  struct lockHolder {
    int fd;
    ~lockHolder() {
      if (fd >= 0) ::close(fd);
    }
  } held{lockFd};

  const std::string token = base::HexEncode(base::crypto::RandomBytes(32));
  // A ready file left by an earlier guest must be gone before qemu starts, or the loop below would
  // take it for this guest's answer.
  const std::string readyFile = base::fs::Join(o.BotsDir, kReadyFile);
  (void)base::fs::Remove(readyFile);
  std::error_code ec;
  const std::string bots = std::filesystem::absolute(o.BotsDir, ec).lexically_normal().string();
  if (ec) return base::Errorf("absolute {}: {}", o.BotsDir, ec.message());
  const std::string image = std::filesystem::absolute(o.ImageDir, ec).string();
  if (ec) return base::Errorf("absolute {}: {}", o.ImageDir, ec.message());
  const std::string disk = std::filesystem::absolute(cachePath(o.VMDir), ec).string();
  if (ec) return base::Errorf("absolute {}: {}", o.VMDir, ec.message());

  // The token reaches the guest through a file only its owner can read.
  const std::string tokenFile =
      std::filesystem::absolute(base::fs::Join(o.VMDir, "token-" + base::HexEncode(base::crypto::RandomBytes(6))), ec);
  if (auto ok = base::fs::CreateExclusive(tokenFile, token, 0600); !ok) return ok.error();
  // Runs on success as well as failure. boot returns success only after the guest has answered
  // with the token, so the file is no longer needed by then.
  struct removeToken {
    std::string path;
    ~removeToken() { (void)base::fs::Remove(path); }
  } tokenCleanup{tokenFile};

  const int port = freePort();
  // Names with commas would break qemu's option syntax.
  for (const std::string* p : {&bots, &image, &disk, &tokenFile}) {
    if (p->find(',') != std::string::npos) return base::Errorf("the VM's path {} holds a comma", *p);
  }
  // CPU and memory values of zero or less fall back to 2 and 2048. With -no-reboot a guest that
  // resets ends qemu, which the start loop can notice. Combined output puts qemu's own error
  // messages beside the guest's console text.
  base::proc::Command cmd{
      .path = kQemuProgram,
      .args = {"-accel", kvm ? "kvm" : "tcg",
               "-smp", std::to_string(o.CPUs > 0 ? o.CPUs : 2),
               "-m", std::to_string(o.MemoryMiB > 0 ? o.MemoryMiB : 2048),
               "-kernel", image + "/kernel",
               "-initrd", image + "/initrd",
               "-append", std::string(base::TrimSpace(*cmdline)),
               "-drive", fmt::format("file={}/root.sqfs,if=virtio,format=raw,readonly=on", image),
               "-drive", fmt::format("file={},if=virtio,format=raw", disk),
               "-fsdev", fmt::format("local,id=bots,path={},security_model=none", bots),
               "-device", "virtio-9p-pci,fsdev=bots,mount_tag=bots",
               "-netdev", fmt::format("user,id=net0,restrict=on,hostfwd=tcp:127.0.0.1:{}-:8080", port),
               "-device", "virtio-net-pci,netdev=net0",
               "-fw_cfg", fmt::format("name=opt/tembra/token,file={}", tokenFile),
               "-nodefaults", "-nographic", "-serial", "stdio", "-no-reboot"},
      .output = base::proc::Output::kCombined,
  };
  // Taken anew in each boot, so an emulated retry has its full time and BootDuration leaves out
  // the attempt that timed out.
  const base::Time start = base::SystemClock().Now();
  auto proc = startTied(cmd);
  if (!proc) return proc.error().wrap("start qemu");

  auto vm = std::shared_ptr<QemuVM>(new QemuVM());
  vm->run_ = std::make_shared<QemuVM::console>();
  vm->run_->proc = std::move(*proc);
  vm->run_->lockFd = std::exchange(held.fd, -1);
  // The thread holds the console, not the QemuVM, so the handle can be destroyed while it still
  // runs.
  std::thread([run = vm->run_] {
    auto done = run->proc->WaitOutput([&](std::string_view s) { run->append(s); }, base::kSecond);
    std::lock_guard lock(run->mu);
    // Status and lock release happen under one mutex hold: whoever sees the exit through waitExit
    // can take the file lock again straight away.
    run->status = done.status;
    if (run->lockFd >= 0) ::close(run->lockFd);
    run->lockFd = -1;
    run->exited.notify_all();
  }).detach();

  // kill waits for the exit, so the file lock is free when the error is returned. Setting closed_
  // stops the destructor from shutting the VM down again.
  auto fail = [&](base::Error err) -> base::Result<std::shared_ptr<QemuVM>> {
    vm->run_->kill();
    vm->closed_ = true;
    return err;
  };
  base::Duration timeout = o.StartTimeout;
  if (timeout < base::Duration::Nanoseconds(1)) timeout = base::kSecond * 30;
  // The default of 30 s becomes 180 s here; a timeout chosen by the caller is stretched in the
  // same way.
  if (!kvm) timeout = timeout * 6;
  const base::Time deadline = start + timeout;
  for (;;) {
    auto text = base::fs::ReadFile(readyFile);
    if (text) {
      nlohmann::json doc = base::json::ParseLoose(*text);
      // Anything less than an object with a non-empty addr string counts as not ready yet, and the
      // next turn reads the file again.
      if (doc.is_object() && doc.contains("addr") && doc["addr"].is_string() &&
          !doc["addr"].get<std::string>().empty()) {
        (void)base::fs::Remove(readyFile);
        vm->Addr = doc["addr"].get<std::string>();
        vm->Token = token;
        vm->Ver = std::string(kGuestVersion);
        // Requests go to the forwarded loopback port; Addr is kept as the guest reported it and is
        // not used to connect.
        vm->Client = std::make_shared<agent::GuestClient>(
            agent::GuestClient{.BaseURL = fmt::format("http://127.0.0.1:{}", port), .Token = token});
        if (auto h = vm->Client->Health(ctx); !h) return fail(h.error().wrap("vm guest-serve health"));
        vm->bootDur_ = base::SystemClock().Now() - start;
        return vm;
      }
    }
    // This wait is also the polling pause: 50 ms between reads, cut short when qemu ends. It
    // precedes the cancel and deadline checks, so an early exit is reported with its console text.
    if (vm->run_->waitExit(base::kMillisecond * 50)) {
      const base::proc::ExitStatus status = vm->run_->waitExit();
      vm->closed_ = true;
      const std::string why = status.Err() ? status.Err()->message() : "exit status 0";
      return base::Errorf("vm guest-serve exited during start: {} ({})", why, vm->run_->text());
    }
    if (ctx.Done()) return fail(*ctx.Err());
    if (base::SystemClock().Now() > deadline) {
      return fail(base::Wrapf(ErrStartTimedOut, "{} ({})", ErrStartTimedOut.message(), vm->run_->text()));
    }
  }
}

// Only a timeout under KVM leads to a second boot; other errors are returned as they are. The
// failed boot has already ended its qemu and released the lock, so the retry can take it. With the
// default timeout the two waits add up to about 30 + 180 seconds.
base::Result<std::shared_ptr<QemuVM>> StartQemuVM(const base::Context& ctx, const QemuVMOptions& o) {
  const bool kvm = kvmUsable(o.KVMDevice);
  auto vm = QemuVM::boot(ctx, o, kvm);
  if (vm || !kvm || !vm.error().is(ErrStartTimedOut)) return vm;
  {
    std::lock_guard lock(hungMu);
    hungDevices.insert(o.KVMDevice);
  }
  base::log::Warn("the VM did not start under kvm; starting it emulated", {{"err", vm.error()}});
  return QemuVM::boot(ctx, o, false);
}

}  // namespace client
