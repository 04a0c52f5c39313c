// The local Linux VM of the hive: one qemu-system-x86_64 guest per data folder, booted
// from the guest image (kernel, initrd, root.sqfs, cmdline), running the guest server,
// which shares the agents' folders with this computer over 9p and is reached over HTTP on
// a loopback port with a token made for each start.
//
//   auto vm = client::StartQemuVM(ctx, {.ImageDir = hiveGuestDir(data, "amd64"),
//                                       .BotsDir = data + "/hive/agents", .VMDir = data + "/hive/vm"});
//   if (!vm) return vm.error();
//   auto cell = (*vm)->Cell("agent-0123456789ab");   // commands in its workspace
//   (void)(*vm)->Close();
//
// The image contract (README, "Local VM"): the init mounts the 9p share tagged "bots" at
// /mnt/bots, reads the token from fw_cfg "opt/tembra/token" into TEMBRA_GUEST_TOKEN, runs
// "/usr/bin/tembra-agent guest-serve -listen tcp:0.0.0.0:8080 -bots-dir /mnt/bots
// -state-dir /tmp/hive-state -runsc /usr/bin/runsc -token-env TEMBRA_GUEST_TOKEN
// -ready-file /mnt/bots/.wsl-ready.json" and powers the VM off once it has ended.
//
// The token never stands on qemu's command line, which every local user can read: it goes
// through a 0600 file named in -fw_cfg, removed once the guest is ready.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "agent/cell/guest_client.h"
#include "agent/cell/vm_cell.h"
#include "base/context.h"
#include "base/error.h"
#include "base/proc.h"
#include "base/time.h"

namespace client {

// The VM probe as the pages show it ("wsl" in the VM status, "GET /api/hive/vm/wsl").
struct WSLProbe {
  bool Available = false;
  bool NeedsFeature = false;
  bool NeedsReboot = false;
  bool DistroImported = false;  // the VM's cache disk has been made
  std::string Code{};
  std::string Message{};
  std::string MessageEn{};
  std::string EnableCommand{};
  std::string RawStatus{};  // qemu's version line, then "kvm" or "tcg"

  nlohmann::ordered_json ToJSON() const;
};

inline constexpr const char* kQemuProgram = "qemu-system-x86_64";
inline constexpr const char* kKVMDevice = "/dev/kvm";

// Whether the KVM device opens for reading and writing and has not hung a guest's start
// in this process; without it qemu emulates (tcg).
bool kvmUsable(const std::string& device = kKVMDevice);
// Never fails: a missing qemu is the "no_vm" record with the command that installs it.
WSLProbe ProbeVM(const base::Context& ctx, const std::string& vmDir);

// A running guest VM; the manager holds at most one per data folder.
class VMInstance {
 public:
  virtual ~VMInstance() = default;
  // From the start request to the first good health answer.
  virtual base::Duration BootDuration() const = 0;
  // A cell running commands in the bot's folder inside the guest.
  virtual std::shared_ptr<agent::VMCell> Cell(const std::string& bot) const = 0;
  // Stops the guest; the first call does it and returns its result, later ones nothing.
  virtual base::Result<void> Close() = 0;
  virtual base::Result<void> Health(const base::Context& ctx) const = 0;
  virtual std::string Version() const = 0;
};

struct QemuVMOptions {
  std::string ImageDir;  // the installed guest image
  std::string BotsDir;   // hive/agents, shared with the guest as "bots"
  std::string VMDir;     // hive/vm: the cache disk and the start's token file
  int CPUs = 2;
  int MemoryMiB = 2048;
  int CacheGiB = 8;
  // 0: 30 s. Emulation, which boots many times slower, waits six times as long.
  base::Duration StartTimeout{};
  std::string KVMDevice = kKVMDevice;
};

// The data folder's VM runs already, started by another process of the client.
inline const base::Error& ErrVMInUse = base::Sentinel("the local VM of this data folder is running in another process");

// The ready file the guest server writes into the bots folder once it serves.
inline constexpr const char* kReadyFile = ".wsl-ready.json";

class QemuVM : public VMInstance {
 public:
  ~QemuVM() override;
  base::Duration BootDuration() const override { return bootDur_; }
  std::shared_ptr<agent::VMCell> Cell(const std::string& bot) const override;
  base::Result<void> Close() override;
  base::Result<void> Health(const base::Context& ctx) const override;
  std::string Version() const override { return Ver; }

  pid_t pid() const;
  // The last 64 KiB qemu printed (the guest's console).
  std::string output() const;

  std::shared_ptr<agent::GuestClient> Client;
  std::string Addr;   // what the guest server wrote into its ready file
  std::string Token;  // 64 lower-case hexadecimal characters
  std::string Ver;

 private:
  friend base::Result<std::shared_ptr<QemuVM>> StartQemuVM(const base::Context& ctx, const QemuVMOptions& options);
  // One start, under kvm or emulated.
  static base::Result<std::shared_ptr<QemuVM>> boot(const base::Context& ctx, const QemuVMOptions& o, bool kvm);
  struct console;  // the process, its last output and its exit
  std::shared_ptr<console> run_;
  base::Duration bootDur_{};
  std::mutex closeMu_;
  bool closed_ = false;
};

base::Result<std::shared_ptr<QemuVM>> StartQemuVM(const base::Context& ctx, const QemuVMOptions& options);

// The cache disk hive/vm/cache.ext4: made once from the image's empty one and grown
// sparsely to `gib`; never made again.
base::Result<void> ensureCacheDisk(const std::string& vmDir, const std::string& imageDir, int gib);

}  // namespace client
