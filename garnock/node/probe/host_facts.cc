#include "garnock/node/probe/host_facts.h"

#include <dirent.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/proc.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace garnock {
namespace {

std::string readTrimmed(const std::string& path) {
  auto data = base::fs::ReadFile(path);
  return data ? std::string(base::TrimSpace(*data)) : std::string();
}

// A /proc/meminfo figure in kB, or 0.
int64_t meminfoKB(std::string_view meminfo, std::string_view key) {
  for (std::string_view line : base::Split(meminfo, "\n")) {
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    std::string_view rest = base::TrimSpace(line.substr(key.size() + 1));
    rest = rest.substr(0, rest.find(' '));
    return base::ParseInt(rest).value_or(0);
  }
  return 0;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(d);
  return out;
}

// "mains" when a mains supply is online, "battery" when supplies are listed and none is;
// empty on a machine that lists no supply at all, as servers do.
std::string powerSource(const std::string& root) {
  const std::string dir = base::fs::Join(root, "sys/class/power_supply");
  bool mainsSeen = false, mainsOnline = false, batteryDischarging = false;
  for (const std::string& name : entries(dir)) {
    const std::string supply = base::fs::Join(dir, name);
    const std::string type = readTrimmed(base::fs::Join(supply, "type"));
    if (type == "Battery") {
      batteryDischarging = batteryDischarging || readTrimmed(base::fs::Join(supply, "status")) == "Discharging";
    } else if (!type.empty()) {
      mainsSeen = true;
      mainsOnline = mainsOnline || readTrimmed(base::fs::Join(supply, "online")) == "1";
    }
  }
  if (mainsOnline) return "mains";
  if (mainsSeen || batteryDischarging) return "battery";
  return "";
}

// The cgroup (v2) this process runs in, as "/a/b", or empty.
std::string cgroupPath(const std::string& root) {
  auto data = base::fs::ReadFile(base::fs::Join(root, "proc/self/cgroup"));
  if (!data) return "";
  for (std::string_view line : base::Split(*data, "\n")) {
    if (line.starts_with("0::")) return std::string(base::TrimSpace(line.substr(3)));
  }
  return "";
}

}  // namespace

void readHostOSAt(HostFacts& h, const std::string& folder, const std::string& root, bool runsc) {
  if (auto meminfo = base::fs::ReadFile(base::fs::Join(root, "proc/meminfo"))) {
    int64_t total = meminfoKB(*meminfo, "MemTotal"), avail = meminfoKB(*meminfo, "MemAvailable");
    if (total > 0) h.MemTotalMiB = total / 1024;
    if (avail > 0) h.MemAvailMiB = avail / 1024;
  }
  struct statvfs vfs {};
  if (!folder.empty() && ::statvfs(folder.c_str(), &vfs) == 0) {
    h.DiskFreeGiB = double(vfs.f_bavail) * double(vfs.f_frsize) / double(int64_t(1) << 30);
  }
  if (std::string power = powerSource(root); !power.empty()) h.Power = power;
  h.Isolation = {"wasm"};
  if (::access(base::fs::Join(root, "dev/kvm").c_str(), R_OK | W_OK) == 0) h.KVM = true;
  if (runsc) h.Runsc = true;
  if (std::string cg = cgroupPath(root); !cg.empty()) {
    const std::string dir = base::fs::Join(root, "sys/fs/cgroup" + (cg == "/" ? std::string() : cg));
    if (std::string v = readTrimmed(base::fs::Join(dir, "cpu.max")); !v.empty()) h.CgroupCPUMax = v;
    if (std::string v = readTrimmed(base::fs::Join(dir, "memory.max")); !v.empty()) h.CgroupMemMax = v;
  }
}

void readHostOS(HostFacts& h, const std::string& folder) {
  readHostOSAt(h, folder, "/", base::proc::LookPath("runsc").has_value());
}

}  // namespace garnock
