/*
 * Finds the computer's volumes and ranks them as homes for model files. probeVolumesFrom reads the
 * mounts table, folds repeated mounts of a device into one entry, and then asks statvfs, sysfs and
 * the label links about each. SelectBestModelVault takes such a list, subtracts a reserve from the
 * free space, excludes unfit volumes with a reason, scores the rest and sorts them. The two halves
 * share only VolumeInfo, so the ranking can be run on made-up volumes, and the probe on a fixture
 * tree through volumeSources.
 */
#include "client/models/storage.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/crypto/hash.h"
#include "base/fs.h"
#include "base/json_write.h"
#include "base/strings.h"

namespace client {
namespace {

constexpr int64_t kMinReserve = 10 * kGiB;
// Usable space from which a system SSD no longer counts as one to be spared.
constexpr int64_t kAmpleHeadroom = 60 * kGiB;
constexpr double kSpacePointsCap = 40;

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: tolower on a negative char is undefined, and bytes of UTF-8 names are
  // negative where char is signed.
  for (char& c : out) c = char(std::tolower((unsigned char)c));
  return out;
}

std::string trimTrailingSeparators(std::string_view s) {
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  return std::string(s);
}

double gib(int64_t b) { return double(b) / double(kGiB); }

// `vault` lies on the volume mounted at `root` (trailing separators already removed, so
// "/" is ""): the root is a whole-component prefix of it.
bool holds(const std::string& root, const std::string& vault) {
  // With root "/mnt/data", "/mnt/data/models" is held but "/mnt/database" is not, since the next
  // character must be a separator. An empty root holds every absolute path.
  if (!vault.starts_with(root)) return false;
  return vault.size() == root.size() || vault[root.size()] == '/' || vault[root.size()] == '\\';
}

// Kernel attribute files end in a newline, which would spoil comparisons such as == "1". An
// unreadable file gives "", which matches none of the values the callers test for.
std::string readTrimmed(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return std::string(base::TrimSpace(ss.str()));
}

// The text of a mounts-file field: "\040" and its kin stand for the byte with that octal code.
std::string unescapeOctal(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() &&
        std::all_of(s.begin() + i + 1, s.begin() + i + 4, [](char c) { return c >= '0' && c <= '7'; })) {
      // For "\040" this gives 0*64 + 4*8 + 0 = 32, a space. A backslash without three octal digits
      // after it is kept as it is.
      out.push_back(char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// udev writes a label's unsafe bytes as "\xHH".
std::string unescapeHex(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x' &&
        std::isxdigit((unsigned char)s[i + 2]) && std::isxdigit((unsigned char)s[i + 3])) {
      out.push_back(char(std::stoi(std::string(s.substr(i + 2, 2)), nullptr, 16)));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The kernel's name of a block device ("sda1" for "/dev/sda1", "dm-0" for a mapper link).
std::string deviceName(const std::string& source) {
  char buf[PATH_MAX];
  // Follows links, so a "/dev/mapper" name becomes the name sysfs uses. If the path cannot be
  // resolved, its last component has to do.
  if (::realpath(source.c_str(), buf) != nullptr) return base::fs::BaseName(buf);
  return base::fs::BaseName(source);
}

// Network types outside this list are not recognised: unless mounted on "/" or from a "/dev/"
// source, they do not appear among the volumes at all.
bool networkType(std::string_view t) {
  return t == "nfs" || t == "nfs4" || t == "cifs" || t == "smb3" || t == "fuse.sshfs";
}

struct mountLine {
  std::string source, point, type;
};

std::vector<mountLine> readMounts(const std::string& path) {
  std::vector<mountLine> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    mountLine m;
    // A line with fewer than three fields is skipped. Unescaping comes after the split, because a
    // decoded space would otherwise cut the mount point in two.
    if (!(fields >> m.source >> m.point >> m.type)) continue;
    m.source = unescapeOctal(m.source);
    m.point = unescapeOctal(m.point);
    out.push_back(std::move(m));
  }
  return out;
}

// The sysfs folder of the whole disk that holds a block device: a partition's parent.
std::string wholeDisk(const std::string& sys, const std::string& dev) {
  const std::string link = sys + "/class/block/" + dev;
  char buf[PATH_MAX];
  if (::realpath(link.c_str(), buf) == nullptr) return {};
  std::string dir = buf;
  // "class/block/sda2" resolves to a folder ".../sda/sda2" that has a "partition" file, so the
  // answer is ".../sda", where "removable" and "queue" are. A device without that file is its own
  // whole disk. An unresolved link gives "".
  if (base::fs::Exists(dir + "/partition")) dir = dir.substr(0, dir.find_last_of('/'));
  return dir;
}

std::string labelOf(const std::string& byLabel, const std::string& dev) {
  DIR* d = ::opendir(byLabel.c_str());
  if (d == nullptr) return {};
  std::string label;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    char target[PATH_MAX];
    // readlink adds no terminating zero, so the text is taken by its length n.
    const ssize_t n = ::readlink((byLabel + "/" + name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    // Only the last component of the link's target is compared, so "../../sdc1" matches "sdc1"
    // without the target having to exist. The first match wins.
    if (base::fs::BaseName(std::string_view(target, size_t(n))) == dev) {
      label = unescapeHex(name);
      break;
    }
  }
  ::closedir(d);
  return label;
}

bool statvfsSpace(const std::string& point, int64_t& total, int64_t& free) {
  struct statvfs st {};
  if (::statvfs(point.c_str(), &st) != 0) return false;
  total = int64_t(st.f_blocks) * int64_t(st.f_frsize);
  // f_bavail leaves out blocks reserved for the superuser, so this is what an ordinary user can
  // fill. Both counts are in units of f_frsize.
  free = int64_t(st.f_bavail) * int64_t(st.f_frsize);
  return true;
}

std::string userTempDir() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? t : "/tmp";
}

}  // namespace

// Zero and negative numbers count as unset. Applying it twice changes nothing, so
// SelectBestModelVault can run it on settings that already went through.
AutopilotConfig Effective(const std::optional<AutopilotConfig>& cfg) {
  AutopilotConfig c = cfg.value_or(AutopilotConfig{});
  const std::string mode = lower(base::TrimSpace(c.Mode));
  c.Mode = mode == "auto" || mode == "manual" || mode == "assisted" ? mode : "assisted";
  if (c.SystemReserveGiB <= 0) c.SystemReserveGiB = 20;
  if (c.SystemReservePct <= 0) c.SystemReservePct = 12;
  if (c.IdleUnloadMinutes < 1) c.IdleUnloadMinutes = 10;
  if (c.ColdModelDays < 1) c.ColdModelDays = 14;
  return c;
}

nlohmann::ordered_json VolumeInfo::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  base::json::Put(o, "root", Root);
  base::json::Put(o, "label", Label);
  base::json::Put(o, "total_bytes", TotalBytes);
  base::json::Put(o, "free_bytes", FreeBytes);
  base::json::Put(o, "is_system", IsSystem);
  base::json::Put(o, "is_ssd", IsSSD);
  base::json::Put(o, "media_known", MediaKnown);
  base::json::Put(o, "removable", Removable);
  base::json::Put(o, "network", Network);
  base::json::Put(o, "writable", Writable);
  return o;
}

nlohmann::ordered_json VaultCandidate::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  base::json::Put(o, "volume", Volume);
  base::json::Put(o, "suggested_path", SuggestedPath);
  base::json::Put(o, "reserve_bytes", ReserveBytes);
  base::json::Put(o, "usable_bytes", UsableBytes);
  base::json::Put(o, "score", Score);
  base::json::Put(o, "eligible", Eligible);
  base::json::Put(o, "reason", Reason);
  return o;
}

nlohmann::ordered_json VaultDecision::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  base::json::Put(o, "best_path", BestPath);
  base::json::Put(o, "best_volume", BestVolume);
  base::json::Put(o, "usable_bytes", UsableB);
  base::json::Put(o, "candidates", Candidates);
  base::json::Put(o, "reason", Reason);
  return o;
}

std::string SuggestedVaultPath(const std::string& dataDir, const VolumeInfo& v) {
  const std::string root(base::TrimSpace(v.Root));
  if (root.empty()) return base::fs::Join(dataDir, "models");
  // Trimming before appending avoids a double slash: "/mnt/x/" gives "/mnt/x/TembraModels".
  if (!v.IsSystem) return trimTrailingSeparators(root) + "/TembraModels";
  if (!dataDir.empty()) return base::fs::Join(dataDir, "models");
  // Reached only for a system volume with no data folder: "/" gives "/TembraModels".
  return base::fs::Join(root, "TembraModels");
}

std::pair<VaultDecision, std::optional<base::Error>> SelectBestModelVault(const std::vector<VolumeInfo>& volumes,
                                                                          int64_t needBytes, const std::string& dataDir,
                                                                          const std::vector<std::string>& vaults,
                                                                          const AutopilotConfig& settings) {
  const AutopilotConfig cfg = Effective(settings);
  const int64_t need = std::max<int64_t>(needBytes, 0);

  // Each vault counts for the one volume whose mount point is its longest prefix, so a
  // vault under "/mnt/data" is not also taken for the root file system.
  std::vector<std::string> roots;
  // roots, local and volumes share their indexes, so a blank root must keep its place here.
  for (const VolumeInfo& v : volumes) roots.push_back(lower(trimTrailingSeparators(base::TrimSpace(v.Root))));
  std::vector<bool> local(volumes.size(), false);
  for (const std::string& entry : vaults) {
    const std::string vault = lower(base::TrimSpace(entry));
    if (vault.empty()) continue;
    int best = -1;
    for (size_t i = 0; i < roots.size(); ++i) {
      // Strictly longer wins, so of two volumes with equal roots the earlier one takes the vault.
      // Both sides are lower-cased, so the match ignores letter case.
      if (holds(roots[i], vault) && (best < 0 || roots[i].size() > roots[size_t(best)].size())) best = int(i);
    }
    if (best >= 0) local[size_t(best)] = true;
  }

  std::vector<VaultCandidate> cands;
  for (size_t i = 0; i < volumes.size(); ++i) {
    const VolumeInfo& v = volumes[i];
    VaultCandidate c{.Volume = v};
    // With no known size a percentage means nothing, so the fixed minimum applies.
    if (v.TotalBytes <= 0) {
      c.ReserveBytes = kMinReserve;
    } else if (v.IsSystem) {
      // The larger of the two wins: by default a 500 GiB disk keeps 60 GiB (12 %), while a 100 GiB
      // disk keeps 20 GiB, as 12 % would be only 12.
      c.ReserveBytes = std::max(int64_t(cfg.SystemReserveGiB * double(kGiB)),
                                int64_t(double(v.TotalBytes) * cfg.SystemReservePct / 100));
    } else {
      // Five per cent exceeds the 10 GiB minimum only above 200 GiB; a 1000 GiB volume keeps 50
      // GiB.
      c.ReserveBytes = std::max(int64_t(double(v.TotalBytes) * 0.05), kMinReserve);
    }
    c.SuggestedPath = SuggestedVaultPath(dataDir, v);
    c.UsableBytes = std::max<int64_t>(v.FreeBytes - c.ReserveBytes, 0);

    // The order decides which reason is shown. Probed removable and network volumes also have
    // Writable false, so testing that first would hide the real cause.
    if (v.Removable) {
      c.Reason = "removable drive excluded";
    } else if (v.Network) {
      c.Reason = "network drive excluded";
    } else if (!v.Writable) {
      c.Reason = "not writable";
    } else if (c.UsableBytes < need) {
      c.Reason = fmt::format("insufficient usable space (usable {:.1f} GiB < need {:.1f} GiB after {:.1f} GiB reserve)",
                             gib(c.UsableBytes), gib(need), gib(c.ReserveBytes));
    } else {
      c.Eligible = true;
    }
    if (c.Eligible) {
      // Unknown media gets the benefit of the doubt and scores as an SSD.
      const bool solid = v.IsSSD || !v.MediaKnown;
      double points;
      std::vector<std::string> reasons;
      if (!v.IsSystem) {
        points = solid ? 40 : 12;
        reasons.push_back(solid ? "non-system SSD/NVMe" : "non-system HDD");
      } else if (!solid) {
        points = 2;
        reasons.push_back("system HDD");
      } else if (c.UsableBytes < kAmpleHeadroom) {
        points = 5;
        reasons.push_back("system drive (conserved)");
      } else {
        points = 18;
        reasons.push_back("system SSD with ample headroom");
      }
      const double usableGiB = gib(c.UsableBytes);
      // The logarithm makes the first gigabytes count most: 90 GiB usable gives about 23.4 points,
      // 550 GiB about 32.8. The cap of 40 is reached a little above 2200 GiB.
      if (usableGiB > 0) points += std::min(kSpacePointsCap, 3.6 * std::log2(1 + usableGiB));
      if (local[i]) {
        points += 10;
        reasons.push_back("existing vault locality");
      }
      // Rounded before sorting, so volumes less than a tenth apart can tie and be ordered by
      // usable space.
      c.Score = std::round(points * 10) / 10;
      for (size_t r = 0; r < reasons.size(); ++r) c.Reason += (r ? ", " : "") + reasons[r];
    }
    cands.push_back(std::move(c));
  }

  // Excluded volumes all have score 0, so among them usable space decides. The stable sort keeps
  // full ties in the caller's order.
  std::stable_sort(cands.begin(), cands.end(), [](const VaultCandidate& a, const VaultCandidate& b) {
    if (a.Eligible != b.Eligible) return a.Eligible;
    if (a.Score != b.Score) return a.Score > b.Score;
    return a.UsableBytes > b.UsableBytes;
  });

  VaultDecision d;
  // Eligible candidates sort first, so looking at the front one is enough.
  if (!cands.empty() && cands.front().Eligible) {
    const VaultCandidate& best = cands.front();
    d.BestPath = best.SuggestedPath;
    d.BestVolume = best.Volume;
    d.UsableB = best.UsableBytes;
    d.Reason = fmt::format("selected {} ({:.1f} GiB usable; {})", best.SuggestedPath, gib(best.UsableBytes), best.Reason);
    // `best` refers into cands, so the move has to come after the last use of it.
    d.Candidates = std::move(cands);
    return {std::move(d), std::nullopt};
  }
  d.Candidates = std::move(cands);
  d.Reason = "no eligible volume meets safety reserve and required space";
  return {std::move(d), base::Error("no eligible volume available for model storage")};
}

bool ProbeDirWritable(const std::string& dirIn) {
  if (dirIn.empty()) return false;
  std::string dir = dirIn;
  if (!base::fs::Exists(dir)) {
    // The parent of "models" is ".", of "/models" it is "/". Only one level is climbed: if the
    // parent is missing too, the open below fails and the answer is false.
    const size_t slash = trimTrailingSeparators(dir).find_last_of('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
  }
  // The random part keeps probes running at once from colliding; with O_EXCL, a clash would fail
  // rather than touch an existing file.
  const std::string probe = base::fs::Join(dir, ".tembra-probe-" + base::HexEncode(base::crypto::RandomBytes(8)));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

int64_t diskFreeOS(const std::string& path) {
  int64_t total = 0, free = 0;
  return statvfsSpace(path, total, free) ? free : -1;
}

std::vector<VolumeInfo> probeVolumesFrom(const volumeSources& src) {
  const auto space = src.space ? src.space : statvfsSpace;
  const auto writable = src.writable ? src.writable : ProbeDirWritable;

  struct kept {
    mountLine m;
    bool network = false;
  };
  std::vector<kept> list;
  std::map<std::string, size_t> byDevice;  // device source → index in list
  for (const mountLine& m : readMounts(src.mounts)) {
    const bool root = m.point == "/";
    const bool network = networkType(m.type);
    const bool block = m.source.starts_with("/dev/");
    // Drops pseudo file systems such as proc and tmpfs. The root mount stays whatever its type, so
    // a system volume is found even when "/" is not a block device.
    if (!root && !network && !block) continue;
    const auto seen = std::find_if(list.begin(), list.end(), [&](const kept& k) { return k.m.point == "/"; });
    // Replaced in place, so the list positions stored in byDevice stay valid.
    if (root && seen != list.end()) {
      seen->m = m;  // a later mount on "/" hides the earlier one
      seen->network = network;
      if (block) byDevice[m.source] = size_t(seen - list.begin());
      continue;
    }
    if (block) {
      if (auto it = byDevice.find(m.source); it != byDevice.end()) {
        kept& k = list[it->second];
        // Further mounts of a device are folded into its first entry, or the same free space would
        // be offered twice. With "/dev/sda2" on "/var/lib/docker" and then on "/", the entry
        // becomes "/" but keeps its place in the list.
        if (k.m.point != "/" && (root || m.point.size() < k.m.point.size())) k.m = m;
        continue;
      }
      byDevice[m.source] = list.size();
    }
    list.push_back({m, network});
  }

  std::vector<VolumeInfo> out;
  for (const kept& k : list) {
    VolumeInfo v{.Root = k.m.point, .IsSystem = k.m.point == "/", .Network = k.network};
    if (!space(k.m.point, v.TotalBytes, v.FreeBytes)) continue;
    if (k.m.source.starts_with("/dev/")) {
      const std::string dev = deviceName(k.m.source);
      v.Label = labelOf(src.byLabel, dev);
      const std::string disk = wholeDisk(src.sys, dev);
      if (!disk.empty()) {
        // The name test catches optical drives whose "removable" attribute does not read 1.
        v.Removable = readTrimmed(disk + "/removable") == "1" || base::fs::BaseName(disk).starts_with("sr") ||
                      readTrimmed(disk + "/device/type") == "5";
        if (!v.Removable && !v.Network) {
          const std::string rot = readTrimmed(disk + "/queue/rotational");
          // Any other text, including "" from a missing file, leaves the media unknown, which the
          // scoring treats as solid state.
          if (rot == "0" || rot == "1") {
            v.MediaKnown = true;
            v.IsSSD = rot == "0";
          }
        }
      }
    }
    if (!v.Removable && !v.Network) {
      // An ordinary user usually cannot write directly in "/", so testing there would rule out the
      // system volume for nearly everyone.
      v.Writable = writable(v.IsSystem ? (src.tempDir.empty() ? userTempDir() : src.tempDir) : v.Root);
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<VolumeInfo> ProbeVolumes() { return probeVolumesFrom(volumeSources{}); }

}  // namespace client
