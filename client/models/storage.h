// Where model files should live: the computer's volumes with their size, free space, kind
// and writability, a safety reserve of free space per volume, and a ranked choice of the
// volume for model storage with a score and a reason that the pages can show.
//
//   auto cfg = client::Effective(settings.Autopilot);
//   auto [d, err] = client::SelectBestModelVault(client::ProbeVolumes(), 10 * client::kGiB,
//                                                dataDir, {cfg.PrimaryVault}, cfg);
//   if (!err) use(d.BestPath);   // even on error d.Candidates says why each volume lost
//
// On Linux a volume is a mounted block device (once, at its shortest mount point), a network
// file system, or the file system that holds "/", which is always the system volume. Its
// `Root` is the mount point.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "client/settings/config.h"

namespace client {

inline constexpr int64_t kGiB = 1073741824;

// The settings with their defaults filled in: mode "auto", "manual" or "assisted" (anything
// else is "assisted"), reserves 20 GiB and 12 %, 10 idle minutes, 14 cold days.
AutopilotConfig Effective(const std::optional<AutopilotConfig>& cfg);

struct VolumeInfo {
  std::string Root{};
  std::string Label{};
  int64_t TotalBytes = 0;
  int64_t FreeBytes = 0;
  bool IsSystem = false;
  bool IsSSD = false;
  bool MediaKnown = false;
  bool Removable = false;
  bool Network = false;
  bool Writable = false;

  nlohmann::ordered_json ToJSON() const;
  friend bool operator==(const VolumeInfo&, const VolumeInfo&) = default;
};

struct VaultCandidate {
  VolumeInfo Volume{};
  std::string SuggestedPath{};
  int64_t ReserveBytes = 0;
  int64_t UsableBytes = 0;
  double Score = 0;  // in tenths; 0 when not eligible
  bool Eligible = false;
  std::string Reason{};

  nlohmann::ordered_json ToJSON() const;
};

struct VaultDecision {
  std::string BestPath{};  // empty when no volume is eligible
  VolumeInfo BestVolume{};
  int64_t UsableB = 0;
  std::vector<VaultCandidate> Candidates{};  // best first
  std::string Reason{};

  nlohmann::ordered_json ToJSON() const;
};

// The model folder suggested on a volume: "<data folder>/models" on the system volume,
// "<mount point>/TembraModels" elsewhere.
std::string SuggestedVaultPath(const std::string& dataDir, const VolumeInfo& v);

// Ranks `volumes` for `needBytes` of models. `vaults` are folders that already hold models;
// the volume that holds one scores more. The error, "no eligible volume available for model
// storage", comes with a decision that still lists every candidate and its reason.
std::pair<VaultDecision, std::optional<base::Error>> SelectBestModelVault(const std::vector<VolumeInfo>& volumes,
                                                                          int64_t needBytes, const std::string& dataDir,
                                                                          const std::vector<std::string>& vaults,
                                                                          const AutopilotConfig& cfg);

// Whether a new file can be made in `dir` (or in its parent when `dir` does not exist yet):
// a ".tembra-probe-…" file is created exclusively and removed again.
bool ProbeDirWritable(const std::string& dir);

// Bytes free for this user on the file system of `path` (which must exist); -1 when the
// system cannot tell.
int64_t diskFreeOS(const std::string& path);

// Where ProbeVolumes looks; tests point it at a fixture tree.
struct volumeSources {
  std::string mounts = "/proc/self/mounts";
  std::string sys = "/sys";  // holds class/block
  std::string byLabel = "/dev/disk/by-label";
  // The size and free bytes of a mounted file system; false when unreadable.
  std::function<bool(const std::string& mountPoint, int64_t& total, int64_t& free)> space;
  // Writability of a folder; ProbeDirWritable when unset.
  std::function<bool(const std::string& dir)> writable;
  // The user's temporary folder, where the system volume is tested; $TMPDIR or /tmp when empty.
  std::string tempDir;
};

// The volumes of this computer, in the order of the mounts file. Never fails: a volume whose
// size cannot be read is left out, an unreadable label or media type stays empty or
// undetermined, and removable and network volumes count as not writable without a test.
std::vector<VolumeInfo> ProbeVolumes();
std::vector<VolumeInfo> probeVolumesFrom(const volumeSources& src);

}  // namespace client
