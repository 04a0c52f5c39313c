// The display controllers the kernel lists under /sys/class/drm: one per "card<N>" entry
// (connector entries such as "card0-HDMI-A-1" and render nodes are not controllers), with
// its PCI IDs, the name pci.ids gives them and the memory the driver reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace client {

struct DisplayController {
  std::string VendorID{};  // four lower-case hexadecimal digits, "10de"
  std::string DeviceID{};
  std::string Name{};      // from pci.ids, else "PCI vvvv:dddd"
  int64_t VRAMBytes = 0;   // mem_info_vram_total; 0 when the driver does not say
};

// The controllers below `root` ("/" for this computer), in card order.
std::vector<DisplayController> displayControllers(const std::string& root);

// "nvidia", "amd" or "intel" for their PCI vendor IDs; empty for any other.
std::string vendorOfID(const std::string& vendorID);
// The emulated adapters of virtual machines (virtio, QEMU, VMware, Red Hat, Hyper-V).
bool virtualVendor(const std::string& vendorID);

}  // namespace client
