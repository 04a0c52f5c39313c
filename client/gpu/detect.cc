// Detection: nvidia-smi for NVIDIA cards, the kernel's DRM devices for every adapter.
#include "client/gpu/drm.h"
#include "client/gpu/gpu.h"
#include "fit/inventory.h"
#include "fit/text.h"

namespace client {
namespace {

constexpr double kGiB = 1073741824.0;

bool skippedName(std::string_view name) {
  const std::string n = fit::lowerASCII(name);
  for (std::string_view w : {"basic", "remote", "virtual"}) {
    if (n.find(w) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::vector<GPU> nvidiaCards(const Tools& t) {
  for (const fit::SMIFields& fields : fit::InventoryQueries()) {
    ToolOutput o = runSMI(t, fit::SMIArgs(fields));
    if (!o.ok()) continue;
    std::vector<fit::HWFacts> cards = fit::ParseNvidiaSMI(o.out, fields);
    if (cards.empty()) continue;
    std::vector<GPU> gpus;
    for (const fit::HWFacts& f : cards) {
      gpus.push_back(GPU{.Name = f.Name,
                         .Vendor = "nvidia",
                         .VRAMGiB = double(f.TotalB) / kGiB,
                         .CC = f.CC,
                         .Driver = int(f.Driver)});
    }
    return gpus;
  }
  return {};
}

std::vector<GPU> detectGPUs(const Tools& t) {
  std::vector<GPU> gpus = nvidiaCards(t);
  // Only cards that nvidia-smi supplied stand for the NVIDIA controllers: when it found none,
  // an NVIDIA controller is still a GPU of this computer, whatever was listed before it.
  const bool fromSMI = !gpus.empty();
  for (const DisplayController& c : displayControllers(t.root)) {
    if (virtualVendor(c.VendorID) || skippedName(c.Name)) continue;
    std::string vendor = vendorOfID(c.VendorID);
    if (vendor.empty()) vendor = vendorOf(c.Name);
    if (vendor == "nvidia" && fromSMI) continue;
    gpus.push_back(GPU{.Name = c.Name, .Vendor = vendor, .VRAMGiB = double(c.VRAMBytes) / kGiB});
  }
  return gpus;
}

}  // namespace client
