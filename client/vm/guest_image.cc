/*
 * Keeps the table of guest images and installs the one for a processor into the data folder. An
 * install fills a fresh staging folder, by building here or by copying and downloading checked
 * files, then writes version.txt, stops the VM and swaps the folder in; what is on disk decides
 * readiness and version. HiveGuestSetupStart runs that install on a detached thread and records
 * its progress for HiveGuestSetupStatus, while EnsureGuestImage runs it in the caller. installMu
 * is held for a whole install and setupMu is taken inside it by the progress callback, so code
 * holding setupMu must not wait for installMu.
 */
#include "client/vm/guest_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/strings.h"
#include "client/agents/hive_error.h"
#include "client/models/hash_cache.h"
#include "client/vm/guest_build.h"
#include "client/vm/hive_vm.h"

namespace client {

namespace {

constexpr const char* kBootFiles[] = {"kernel", "initrd", "root.sqfs", "cmdline"};

guestFileAsset published(std::string_view arch, std::string_view name, std::string_view sha, int64_t size) {
  const std::string url = fmt::format("{}/dl/hive/guest/{}/{}/{}", TEMBRA_GUEST_SITE, kGuestVersion, arch, name);
  return guestFileAsset{std::string(name), asset{.URL = url, .SHA256 = std::string(sha), .Size = size}};
}

guestImageSpec vmImage(std::string_view arch, std::vector<guestFileAsset> files) {
  return guestImageSpec{std::string(kGuestVersion), std::string(arch), std::move(files)};
}

base::Error notSupported(std::string_view processor) {
  return hiveErrorEn("not_supported", fmt::format("还没有适合这台电脑处理器（{}）的本机虚拟机镜像。", processor),
                     fmt::format("There is no local VM image for this computer's processor ({}) yet.", processor));
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower is undefined for a negative char other than EOF.
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool nonEmptyFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

int64_t fileSize(const std::string& path, int64_t fallback) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : fallback;
}

int64_t totalSize(const guestImageSpec& spec) {
  int64_t total = 0;
  for (const auto& f : spec.Files) total += f.File.Size;
  return total;
}

// Installs follow one another; the set-up record of each data folder and processor has
// its own entry under one lock.
std::mutex& installMu() {
  static std::mutex mu;
  return mu;
}

struct setupRecord {
  bool installing = false;
  std::optional<base::Error> lastErr;
  int64_t done = 0, total = 0;
};

std::mutex setupMu;
std::map<std::string, setupRecord>& setupRecords() {
  static std::map<std::string, setupRecord> records;
  return records;
}

std::string setupKey(const std::string& dataDir, std::string_view processor) {
  // A path cannot contain a NUL, so two different pairs cannot give the same key. Going through
  // guestArch makes "amd64" and "x86_64" share one record.
  return dataDir + '\0' + guestArch(processor);
}

}  // namespace

// The table is built on the first call and handed out by mutable reference, so a change made
// through it is seen by later lookups. guestImageFor returns pointers into it, which stay valid
// until their entry is erased.
std::map<std::string, guestImageSpec, std::less<>>& guestImages() {
  static std::map<std::string, guestImageSpec, std::less<>> table = {
      {"aarch64", vmImage("aarch64", {published("aarch64", "kernel", "", 0), published("aarch64", "initrd", "", 0),
                                      published("aarch64", "root.sqfs", "", 0), published("aarch64", "cmdline", "", 0),
                                      published("aarch64", "cache-empty.ext4.gz", "", 0)})},
      {"x86_64",
       vmImage("x86_64",
               {published("x86_64", "kernel", TEMBRA_GUEST_X86_64_KERNEL_SHA256, TEMBRA_GUEST_X86_64_KERNEL_SIZE),
                published("x86_64", "initrd", TEMBRA_GUEST_X86_64_INITRD_SHA256, TEMBRA_GUEST_X86_64_INITRD_SIZE),
                published("x86_64", "root.sqfs", TEMBRA_GUEST_X86_64_ROOT_SQFS_SHA256,
                          TEMBRA_GUEST_X86_64_ROOT_SQFS_SIZE),
                published("x86_64", "cmdline", TEMBRA_GUEST_X86_64_CMDLINE_SHA256, TEMBRA_GUEST_X86_64_CMDLINE_SIZE),
                published("x86_64", "cache-empty.ext4.gz", TEMBRA_GUEST_X86_64_CACHE_EMPTY_SHA256,
                          TEMBRA_GUEST_X86_64_CACHE_EMPTY_SIZE)})},
      // Kept as data: another system's VM boots from this archive.
      {"windows-x86_64", vmImage("x86_64", {published("x86_64", "wsl-root.tar.gz", "", 0)})},
  };
  return table;
}

std::string guestArch(std::string_view processor) {
  if (processor == "amd64") return "x86_64";
  if (processor == "arm64") return "aarch64";
  return std::string(processor);
}

const guestImageSpec* guestImageFor(std::string_view processor) {
  auto& table = guestImages();
  auto it = table.find(guestArch(processor));
  return it == table.end() ? nullptr : &it->second;
}

std::function<Fetcher()>& guestFetcher() {
  static std::function<Fetcher()> make;
  return make;
}

std::string hiveGuestDir(const std::string& dataDir, std::string_view processor) {
  return base::fs::Join(base::fs::Join(base::fs::Join(dataDir, "hive"), "guest"), guestArch(processor));
}

// Checks only that the four boot files exist and are not empty, not their digests.
// cache-empty.ext4.gz is not among them, so a folder without it still counts as ready.
bool hiveGuestReady(const std::string& dataDir, std::string_view processor) {
  const std::string dir = hiveGuestDir(dataDir, processor);
  for (const char* name : kBootFiles) {
    if (!nonEmptyFile(base::fs::Join(dir, name))) return false;
  }
  return true;
}

std::string hiveGuestInstalledVersion(const std::string& dataDir, std::string_view processor) {
  // Readiness comes first, so a version.txt beside a missing boot file does not count as an
  // installed version.
  if (!hiveGuestReady(dataDir, processor)) return "";
  auto text = base::fs::ReadFile(base::fs::Join(hiveGuestDir(dataDir, processor), "version.txt"));
  if (text) {
    const std::string_view v = base::TrimSpace(*text);
    if (!v.empty()) return std::string(v);
  }
  // A bootable image with no version text, such as one put there by hand, still gets a non-empty
  // name, which the set-up status needs to offer an upgrade.
  return "local";
}

bool fileMatchesSHA256(const std::string& path, std::string_view sha256) {
  // An empty digest matches nothing, so a file the table cannot vouch for is not taken as
  // verified.
  if (sha256.empty()) return false;
  auto sum = fileSHA256(path);
  return sum && *sum == lower(sha256);
}

guestBuild& hiveGuestBuild() {
  static guestBuild b;
  return b;
}

base::Result<void> copyFileStrict(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Errorf("open {}: {}", from, std::strerror(errno));
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    // close may overwrite errno, so the reason open failed is saved first.
    const int e = errno;
    ::close(in);
    return base::Errorf("open {}: {}", to, std::strerror(e));
  }
  char buf[1 << 16];
  std::optional<base::Error> failed;
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = base::Errorf("read {}: {}", from, std::strerror(errno));
      break;
    }
    if (n == 0) break;
    // write may take fewer bytes than asked, so the loop goes on from off. Its break leaves only
    // this inner loop; the check after it ends the outer one.
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(out, buf + off, size_t(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failed = base::Errorf("write {}: {}", to, std::strerror(errno));
        break;
      }
      off += w;
    }
    if (failed) break;
  }
  ::close(in);
  if (failed) {
    ::close(out);
    return *failed;
  }
  // Some file systems report a failed write only at close, so the copy counts as done only after
  // this succeeds.
  if (::close(out) != 0) return base::Errorf("close {}: {}", to, std::strerror(errno));
  return base::Ok();
}

namespace {

// Marks the finished staging folder with its version and puts it in place of the guest
// folder, the VM of this data folder stopped first.
base::Result<void> installStaged(const std::string& dataDir, const guestImageSpec& spec, const std::string& staging,
                                 const std::string& target) {
  // The version goes in before the swap, so the folder that appears at target already carries it.
  // If this write fails, the VM has not been stopped and the old image stays in place.
  if (auto ok = base::fs::WriteAtomic(base::fs::Join(staging, "version.txt"), spec.Version + "\n", 0600); !ok) {
    return ok.error();
  }
  StopVMForDir(dataDir);
  return swapInFolder(staging, target);
}

}  // namespace

base::Result<void> HiveInstallGuest(const base::Context& ctx, const std::string& dataDir, std::string_view processor,
                                    const std::function<void(int64_t done, int64_t total)>& progress) {
  const guestImageSpec* found = guestImageFor(processor);
  if (!found) return notSupported(processor);
  const guestImageSpec spec = *found;
  // A table without digests leaves the image to be made here; one with only some would
  // install the others unchecked: refused before anything is asked for.
  const bool madeHere = guestImageMadeHere(processor);
  for (const auto& f : spec.Files) {
    // This also refuses a table with no digests at all when the image cannot be made here, as for
    // aarch64.
    if (!madeHere && f.File.SHA256.empty()) {
      return hiveError("no_image", "这个版本还没有适合这台电脑处理器的 Bot 电脑镜像。");
    }
  }
  std::lock_guard install(installMu());
  // Checked under the lock: a caller that waited for another install of the same image finds it
  // done and returns at once. The test is for equality, not order, so an installed version that
  // differs in either direction is replaced.
  if (hiveGuestInstalledVersion(dataDir, processor) == spec.Version) return base::Ok();

  const std::string guestRoot = base::fs::Join(base::fs::Join(dataDir, "hive"), "guest");
  if (auto ok = base::fs::MkdirAll(guestRoot, 0700); !ok) return ok.error();
  const std::string target = hiveGuestDir(dataDir, processor);
  const std::string staging =
      fmt::format("{}.new-{}", target, base::HexEncode(base::crypto::RandomBytes(6)));
  // Plain mkdir fails if the folder exists, so staging is known to be new and empty, as
  // guestBuild::Run requires. It lies beside target, which keeps the later rename within one
  // parent folder.
  if (::mkdir(staging.c_str(), 0700) != 0) return base::Errorf("mkdir {}: {}", staging, std::strerror(errno));
  struct removeStaging {
    std::string path;
    // After a successful swap the staging path no longer exists, so this removes something only
    // when the install failed.
    ~removeStaging() { (void)base::fs::RemoveAll(path); }
  } cleanup{staging};

  if (madeHere) {
    auto made = hiveGuestBuild().Run(ctx, dataDir, staging, [&progress](const SetupStep& s) {
      if (progress) progress(s.Done, s.Total);
    });
    if (!made) return made.error();
    return installStaged(dataDir, spec, staging, target);
  }

  const int64_t total = totalSize(spec);
  const auto report = [&](int64_t done) {
    if (progress) progress(done, total);
  };
  Fetcher fetcher = guestFetcher() ? guestFetcher()() : NewFetcher();
  int64_t count = 0;
  for (const auto& f : spec.Files) {
    const std::string installed = base::fs::Join(target, f.Name);
    const std::string staged = base::fs::Join(staging, f.Name);
    // A file that did not change between versions is copied from the installed image instead of
    // downloaded. If the copy fails, the file is fetched like any other.
    if (fileMatchesSHA256(installed, f.File.SHA256) && copyFileStrict(installed, staged)) {
      count += f.File.Size;
      report(count);
      continue;
    }
    // base freezes the bytes of the files before this one. With files of 10 and 90 bytes, 40 bytes
    // into the second reports 10 + 40 = 50 of 100.
    fetcher.Progress = [&, base = count](int64_t got, int64_t) { report(base + got); };
    if (auto got = fetcher.GetAny(ctx, staged, f.File); !got) {
      return got.error().wrap("downloading VM image " + f.Name);
    }
    // Adds the size found on disk; the table's figure is used only if stat fails.
    count += fileSize(staged, f.File.Size);
    report(count);
  }
  return installStaged(dataDir, spec, staging, target);
}

base::Result<void> swapInFolder(const std::string& staging, const std::string& target) {
  const std::string old = target + ".old";
  (void)base::fs::RemoveAll(old);
  const bool hadOld = base::fs::Exists(target);
  // rename cannot replace a folder that has files in it, so the old one is moved aside first.
  // Between the two renames target does not exist, which is why the VM is stopped beforehand.
  if (hadOld && ::rename(target.c_str(), old.c_str()) != 0) {
    return base::Errorf("rename {}: {}", target, std::strerror(errno));
  }
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    const int e = errno;
    // Puts the previous image back, so a failed swap leaves the old one usable if this rename
    // succeeds.
    if (hadOld) (void)::rename(old.c_str(), target.c_str());
    return base::Errorf("rename {}: {}", staging, std::strerror(e));
  }
  (void)base::fs::RemoveAll(old);
  return base::Ok();
}

nlohmann::ordered_json HiveSetupState::ToJSON() const {
  nlohmann::ordered_json j;
  j["state"] = State;
  if (!Version.empty()) j["version"] = Version;
  // Zero counts are left out, so a reader has to take a missing done or total as 0.
  if (Done != 0) j["done"] = Done;
  if (Total != 0) j["total"] = Total;
  if (!Code.empty()) j["code"] = Code;
  if (!Message.empty()) j["message"] = Message;
  if (!MessageEn.empty()) j["message_en"] = MessageEn;
  return j;
}

namespace {

// The caller holds setupMu. The order of the cases matters: a running install wins, then what is
// on disk, and only then the last error. So a failed upgrade over a "local" image shows
// upgrade_available, while the same failure with no image shows failed and its message.
HiveSetupState setupStatusLocked(const setupRecord& rec, const std::string& dataDir, std::string_view processor) {
  const guestImageSpec* spec = guestImageFor(processor);
  if (rec.installing) return HiveSetupState{.State = "installing", .Done = rec.done, .Total = rec.total};
  const std::string installed = hiveGuestInstalledVersion(dataDir, processor);
  if (spec && installed == spec->Version) return HiveSetupState{.State = "ready", .Version = installed};
  if (spec && !installed.empty()) {
    return HiveSetupState{.State = "upgrade_available", .Version = installed, .Total = totalSize(*spec)};
  }
  if (rec.lastErr) {
    HiveSetupState s{.State = "failed", .Message = rec.lastErr->message()};
    if (auto h = AsHiveError(*rec.lastErr)) s.Code = h->Code;
    const std::string text = s.Code.empty() ? "" : hiveErrorText(s.Code);
    // An error without a code, or whose code has no text, shows its own message in both fields.
    s.MessageEn = text.empty() ? s.Message : text;
    return s;
  }
  if (spec) return HiveSetupState{.State = "missing", .Total = totalSize(*spec)};
  return HiveSetupState{.State = "unsupported", .Code = "not_supported", .Message = "不支持此处理器架构。",
                        .MessageEn = "This processor architecture is not supported."};
}

}  // namespace

HiveSetupState HiveGuestSetupStatus(const std::string& dataDir, std::string_view processor) {
  std::lock_guard lock(setupMu);
  // Indexing creates an empty record for a pair not seen before, and the answer then comes from
  // the disk and the table.
  return setupStatusLocked(setupRecords()[setupKey(dataDir, processor)], dataDir, processor);
}

base::Result<HiveSetupState> HiveGuestSetupStart(const std::string& dataDir, std::string_view processor) {
  const guestImageSpec* spec = guestImageFor(processor);
  if (!spec) return notSupported(processor);
  const std::string key = setupKey(dataDir, processor);
  std::lock_guard lock(setupMu);
  setupRecord& rec = setupRecords()[key];
  // installing is tested and set under setupMu, so repeated starts for one key give one thread;
  // the later ones just get the current state.
  if (!rec.installing && hiveGuestInstalledVersion(dataDir, processor) != spec->Version) {
    rec.installing = true;
    rec.lastErr.reset();
    rec.done = 0;
    rec.total = totalSize(*spec);
    // The thread outlives this call, so it owns its strings; the processor view is copied because
    // the caller's text may be gone by then.
    std::thread([dataDir, key, proc = std::string(processor)] {
      // Called without setupMu held, since the callback takes that lock itself and std::mutex is
      // not recursive.
      auto result = HiveInstallGuest(base::Background(), dataDir, proc, [&key](int64_t done, int64_t total) {
        std::lock_guard lock(setupMu);
        setupRecord& r = setupRecords()[key];
        r.done = done;
        r.total = total;
      });
      std::lock_guard lock(setupMu);
      setupRecord& r = setupRecords()[key];
      r.installing = false;
      if (result) {
        r.lastErr.reset();
      } else {
        r.lastErr = result.error();
      }
    }).detach();
  }
  // The lock is still held here, so the new thread cannot have changed the record yet, and a fresh
  // start is reported as installing even if it fails at once.
  return setupStatusLocked(rec, dataDir, processor);
}

// Blocks until the image is there and leaves the set-up record alone, so its progress and errors
// do not show in the status. The version check takes no lock; HiveInstallGuest repeats it under
// installMu, so a race here costs only that second check.
base::Result<void> EnsureGuestImage(const base::Context& ctx, const std::string& dataDir, std::string_view processor) {
  const guestImageSpec* spec = guestImageFor(processor);
  if (!spec) return notSupported(processor);
  if (hiveGuestInstalledVersion(dataDir, processor) == spec->Version) return base::Ok();
  return HiveInstallGuest(ctx, dataDir, processor, nullptr);
}

}  // namespace client
