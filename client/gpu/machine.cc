/*
 * Builds the machine profile: the GPUs, the groups they form by their links, and the models that
 * fit each group. CollectMachine() asks nvidia-smi first and falls back to the general detection
 * only when that yields no card; BuildProfile() then works on plain values and runs no tool. Sizes
 * are GiB as doubles in the profile and bytes in the calls to model fit. machineCache::get() keeps
 * the result for a while, because collecting it starts external programs.
 */
#include "client/gpu/machine.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "client/gpu/gpu.h"
#include "fit/capacity.h"
#include "fit/topology.h"

namespace client {
namespace {

constexpr double kGiB = 1073741824.0;
// One byte less than 12 GiB, so a machine with exactly 12 GiB passes the "greater than" test.
constexpr int64_t kIntegratedFloorB = 12884901887;  // memory above this makes small GPUs shared
constexpr base::Duration kMaxAge = base::kSecond * 30;

// parseSMI() reads these columns by position, so a change of order here needs the same change
// there. Without units the memory columns are bare MiB numbers.
const std::vector<std::string> kProfileQuery = {
    "--query-gpu=index,name,memory.total,memory.free,pcie.link.gen.current,pcie.link.width.current",
    "--format=csv,noheader,nounits"};

// Text that is not a finite number counts as 0, so one unreadable column does not lose the card.
double number(std::string_view v) {
  auto n = base::ParseFloat(base::TrimSpace(v));
  return n && std::isfinite(*n) ? *n : 0;
}

// A "Key:   123 kB" line of meminfo, in bytes.
int64_t meminfo(const Tools& t, std::string_view key) {
  int64_t bytes = 0;
  (void)base::fs::ForEachCompleteLine(base::fs::Join(t.proc, "meminfo"), [&](std::string_view line) {
    // The ":" right after the key rules out longer keys with the same beginning. Returning true
    // goes on to the next line, false stops at the match.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') return true;
    std::string_view v = base::TrimSpace(line.substr(key.size() + 1));
    if (v.ends_with("kB")) v = base::TrimSpace(v.substr(0, v.size() - 2));
    // Below 2^53 KiB the product with 1024 stays under 2^63 and fits int64_t.
    if (auto kib = base::ParseInt(v); kib && *kib > 0 && *kib < (int64_t(1) << 53)) bytes = *kib * 1024;
    return false;
  });
  return bytes;
}

// An empty list is written as null, like the empty "gpus" and "islands" in ToJSON().
nlohmann::ordered_json list(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  return v;
}

}  // namespace

nlohmann::ordered_json ToJSON(const MachineProfile& p) {
  nlohmann::ordered_json o;
  // Set before the check, so the key exists even without GPUs and keeps its place at the front of
  // the ordered object.
  o["gpus"] = nullptr;
  if (!p.GPUs.empty()) {
    o["gpus"] = nlohmann::ordered_json::array();
    for (const MachineGPU& g : p.GPUs) {
      nlohmann::ordered_json j;
      j["index"] = g.Index;
      j["name"] = g.Name;
      j["vendor"] = g.Vendor;
      j["total_gib"] = g.TotalGiB;
      j["free_gib"] = g.FreeGiB;
      if (!g.PCIe.empty()) j["pcie"] = g.PCIe;
      if (g.Unified) j["unified"] = true;
      if (g.Estimated) j["estimated"] = true;
      o["gpus"].push_back(std::move(j));
    }
  }
  o["islands"] = nullptr;
  if (!p.Islands.empty()) {
    o["islands"] = nlohmann::ordered_json::array();
    for (const MachineIsland& is : p.Islands) {
      nlohmann::ordered_json j;
      j["gpus"] = is.GPUs;
      j["link"] = is.Link;
      j["mem_gib"] = is.MemGiB;
      j["fits"] = list(is.Fits);
      j["largest"] = is.Largest;
      o["islands"].push_back(std::move(j));
    }
  }
  if (p.RAMGiB != 0) o["ram_gib"] = p.RAMGiB;
  if (!p.Note.empty()) o["note"] = p.Note;
  return o;
}

std::string islandText(const MachineIsland& is) {
  std::string gpus = "[";
  for (size_t i = 0; i < is.GPUs.size(); ++i) gpus += (i ? " " : "") + std::to_string(is.GPUs[i]);
  gpus += "]";
  return fmt::format("{} {} {:.0f} GiB {}", gpus, is.Link, is.MemGiB, is.Largest);
}

std::vector<MachineGPU> parseSMI(std::string_view text) {
  std::vector<MachineGPU> gpus;
  for (std::string_view line : base::Split(base::TrimSpace(text), "\n")) {
    std::vector<std::string_view> f = base::Split(line, ",");
    // Index, name, total and free memory are required; the two PCIe columns are optional.
    if (f.size() <= 3) continue;
    auto index = base::ParseInt(base::TrimSpace(f[0]), 32);
    if (!index) continue;
    MachineGPU g{.Index = int(*index),
                 .Name = std::string(base::TrimSpace(f[1])),
                 .Vendor = "nvidia",
                 .TotalGiB = number(f[2]) / 1024,
                 .FreeGiB = number(f[3]) / 1024};
    if (f.size() > 5) g.PCIe = fmt::format("gen{} x{}", base::TrimSpace(f[4]), base::TrimSpace(f[5]));
    gpus.push_back(std::move(g));
  }
  return gpus;
}

// Gives small AMD and Intel GPUs a share of the system memory. With 32 GiB of RAM the share is 24
// GiB, and the free part is the smaller of that and the free RAM. The 4.5 GiB limit also takes in
// adapters whose driver reports no memory and that therefore stand at 0. The values are marked as
// estimated; Apple GPUs keep theirs and are only marked unified.
void markIntegrated(std::vector<MachineGPU>& gpus, int64_t totalB, int64_t freeB) {
  if (totalB <= kIntegratedFloorB) return;
  const double shared = 0.75 * (double(totalB) / kGiB);
  for (MachineGPU& g : gpus) {
    if ((g.Vendor == "amd" || g.Vendor == "intel") && g.TotalGiB <= 4.5) {
      g.TotalGiB = shared;
      g.FreeGiB = std::min(shared, double(freeB) / kGiB);
      g.Unified = true;
      g.Estimated = true;
    } else if (g.Vendor == "apple") {
      g.Unified = true;
    }
  }
}

MachineProfile BuildProfile(const std::vector<MachineGPU>& gpus, std::string_view topo, int64_t freeB) {
  MachineProfile p{.GPUs = gpus, .RAMGiB = double(freeB) / kGiB};
  if (gpus.empty()) {
    p.Note = kNoGPUNote;
    return p;
  }

  std::vector<fit::Island> islands;
  auto parsed = fit::ParseTopo(topo);
  // A matrix with a different number of GPUs cannot be matched to the list, so each GPU becomes an
  // island of its own. The note is only for several GPUs, since a single one has no links to miss.
  if (!parsed || parsed->Count != int64_t(gpus.size())) {
    for (const MachineGPU& g : gpus) islands.push_back(fit::Island{.GPUs = {g.Index}});
    if (gpus.size() > 1) p.Note = kNoTopologyNote;
  } else {
    islands = fit::Islands(*parsed, fit::Link::NODE);
  }

  // The whole machine runs one engine back-end, chosen by its first GPU.
  const std::string& first = gpus.front().Vendor;
  const bool apple = first == "apple";
  const std::string backend = apple ? "metal" : first == "nvidia" ? "cuda" : "vulkan";

  for (const fit::Island& is : islands) {
    MachineIsland out;
    std::vector<fit::Device> devices;
    for (int64_t n : is.GPUs) {
      out.GPUs.push_back(int(n));
      for (const MachineGPU& g : gpus) {
        // Islands name GPUs by index, not by position in the list, hence the search.
        if (g.Index != n) continue;
        devices.push_back(fit::Device{.Name = g.Name,
                                      .Backend = backend,
                                      .TotalB = int64_t(g.TotalGiB * kGiB),
                                      .FreeB = int64_t(g.FreeGiB * kGiB),
                                      .Unified = apple || g.Unified});
        out.MemGiB += g.TotalGiB;
      }
    }
    // Only several GPUs joined by NVLink are rated as running tensor parallel.
    const bool tensorParallel = is.Link == fit::Link::NVLink && is.GPUs.size() > 1;
    // Every island is rated against the whole free RAM; it is not divided among them, so the
    // results do not add up to one combined load.
    fit::CapacityResult cap = fit::Capacity(devices, freeB, tensorParallel);
    out.Fits = std::move(cap.Fits);
    out.Largest = std::move(cap.Largest);
    // A lone GPU has no link to name, so it gets a fixed label.
    out.Link = is.GPUs.size() == 1 ? "单卡" : std::string(fit::String(is.Link));
    p.Islands.push_back(std::move(out));
  }
  return p;
}

MachineProfile CollectMachine(const Tools& t) {
  std::vector<MachineGPU> gpus;
  std::string topo;
  if (ToolOutput o = runSMI(t, kProfileQuery); o.ok()) {
    gpus = parseSMI(o.out);
    // A failed run may still have printed the matrix.
    if (gpus.size() > 1) topo = runSMI(t, {"topo", "-m"}).out;
  }
  // Also reached when nvidia-smi ran but printed no usable row. The detection knows no free
  // memory, so the total stands in for it, and the position in the list serves as index.
  if (gpus.empty()) {
    std::vector<GPU> probed = detectGPUs(t);
    for (size_t i = 0; i < probed.size(); ++i) {
      gpus.push_back(MachineGPU{.Index = int(i),
                                .Name = probed[i].Name,
                                .Vendor = probed[i].Vendor,
                                .TotalGiB = probed[i].VRAMGiB,
                                .FreeGiB = probed[i].VRAMGiB});
    }
    markIntegrated(gpus, ramTotal(t), ramFree(t));
  }
  return BuildProfile(gpus, topo, ramFree(t));
}

int64_t ramTotal(const Tools& t) { return meminfo(t, "MemTotal"); }
// MemAvailable, not MemFree, because it includes cache that the kernel can give back. Like
// ramTotal(), this is in bytes, and 0 when the line is missing.
int64_t ramFree(const Tools& t) { return meminfo(t, "MemAvailable"); }

MachineProfile machineCache::get() {
  // Held during the collection too, so callers arriving together wait for one probe instead of
  // each starting their own.
  std::lock_guard lock(mu);
  const base::Time now = clock_.Now();
  if (at.IsZero() || now - at > kMaxAge) {
    prof = CollectMachine(tools_);
    // The age counts from before the collection began. A profile exactly 30 seconds old is still
    // returned.
    at = now;
  }
  return prof;
}

}  // namespace client
