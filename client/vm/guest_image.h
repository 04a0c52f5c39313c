// The local VM's guest image under "hive/guest/<processor>", which the client downloads on
// demand, file by file against the digests of the built-in table, and swaps in as a whole
// folder. The other Linux environment agents run in, the gVisor cell's root file system
// under "hive/rootfs", is installed by rootfs_setup.h; whether it is ready, hive_agent.h says.
//
//   if (auto ok = client::EnsureGuestImage(ctx, dataDir, "amd64"); !ok) return ok.error();
//   boot hiveGuestDir(dataDir, "amd64") + "/kernel", "/initrd", "/root.sqfs", ...
//
// The pages poll the set-up state while a background install runs:
//
//   auto [state, err] = client::HiveGuestSetupStart(dataDir, "amd64");   // "installing"
//   client::HiveGuestSetupStatus(dataDir, "amd64");                       // ... "ready"
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "client/fetch/fetch.h"

namespace client {

// The guest version this build boots.
inline constexpr std::string_view kGuestVersion = "2026.11.29";

struct guestFileAsset {
  std::string Name;
  asset File;
};

struct guestImageSpec {
  std::string Version;
  std::string Arch;
  std::vector<guestFileAsset> Files;
};

// The built-in image table by key ("x86_64", "aarch64", "windows-x86_64"), made from the
// build settings (the download site, each file's digest and size); tests replace it.
std::map<std::string, guestImageSpec, std::less<>>& guestImages();
// The processor's name in the table: "amd64" is "x86_64", "arm64" "aarch64", any other
// unchanged.
std::string guestArch(std::string_view processor);
// The table's entry for the processor, or null. This system boots its own VM, so it looks
// the processor's name up alone; the "windows-" rows are another system's.
const guestImageSpec* guestImageFor(std::string_view processor);

// Makes the downloader of each install; unset: NewFetcher. Tests point it at their
// stand-in's authority.
std::function<Fetcher()>& guestFetcher();

// hive/guest/<arch> in the data folder.
std::string hiveGuestDir(const std::string& dataDir, std::string_view processor);
// The boot files "kernel", "initrd", "root.sqfs" and "cmdline" are there, none empty.
bool hiveGuestReady(const std::string& dataDir, std::string_view processor);
// Empty when not ready; the trimmed "version.txt"; "local" when that file is missing or
// empty.
std::string hiveGuestInstalledVersion(const std::string& dataDir, std::string_view processor);

// Whether the file's SHA-256 is `sha256` (any letter case); false for an empty digest or a
// file that cannot be read.
bool fileMatchesSHA256(const std::string& path, std::string_view sha256);
// Copies `from` into `to`, created or truncated with mode 0600.
base::Result<void> copyFileStrict(const std::string& from, const std::string& to);
// Puts the finished folder `staging` in the place of `target`: the old one goes aside to
// "<target>.old" and comes back when the move fails, so a failed swap leaves it in use.
base::Result<void> swapInFolder(const std::string& staging, const std::string& target);

struct guestBuild;
// How the image is made here when the table has no digests; tests point it elsewhere.
guestBuild& hiveGuestBuild();

// Installs the table's image for the processor: files whose installed copy matches are
// copied, the others downloaded into a staging folder, which then replaces the guest
// folder (the running VM of this data folder is stopped first). A table without digests
// has the image made here instead (guest_build.h). One install at a time.
base::Result<void> HiveInstallGuest(const base::Context& ctx, const std::string& dataDir, std::string_view processor,
                                    const std::function<void(int64_t done, int64_t total)>& progress);

// The set-up routes' record.
struct HiveSetupState {
  std::string State;  // "installing", "ready", "upgrade_available", "failed", "missing", "unsupported"
  std::string Version{};
  int64_t Done = 0;
  int64_t Total = 0;
  std::string Code{};
  std::string Message{};
  std::string MessageEn{};

  nlohmann::ordered_json ToJSON() const;
};

HiveSetupState HiveGuestSetupStatus(const std::string& dataDir, std::string_view processor);
// Starts a background install unless one runs or the image is current, and answers the
// state after that.
base::Result<HiveSetupState> HiveGuestSetupStart(const std::string& dataDir, std::string_view processor);
// Installs the image unless it is current, under the caller's context; the VM launcher's
// check before every start.
base::Result<void> EnsureGuestImage(const base::Context& ctx, const std::string& dataDir, std::string_view processor);

}  // namespace client
