/*
 * Lists the display adapters by walking the kernel's DRM entries under a given root, reading the
 * PCI ids beside each and looking up their names in pci.ids. displayControllers drives the helpers
 * above it: one picks and numbers the entries, one reads an id, one searches the name table. The
 * two functions at the end classify a vendor id and expect the lower-case form produced here.
 */
#include "client/gpu/drm.h"

#include <algorithm>
#include <filesystem>

#include "base/fs.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace client {
namespace {

// "0x10DE\n" gives "10de"; anything else is empty.
std::string pciID(const std::string& path) {
  auto text = base::fs::ReadFile(path);
  if (!text) return "";
  std::string_view v = base::TrimSpace(*text);
  if (v.starts_with("0x") || v.starts_with("0X")) v.remove_prefix(2);
  if (v.size() != 4) return "";
  std::string id;
  for (char c : v) {
    // Lower case is needed because pciName compares the id byte for byte with the text of pci.ids.
    if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
    id += c;
  }
  return id;
}

// The number N of a "cardN" entry, or -1 for every other name.
int cardNumber(const std::string& name) {
  // Twelve characters leave at most eight digits, so n stays within 99999999 and cannot overflow
  // an int. Connector entries such as card0-DP-1 fail the digit test below.
  if (!name.starts_with("card") || name.size() == 4 || name.size() > 12) return -1;
  int n = 0;
  for (char c : name.substr(4)) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The vendor and device names of pci.ids: a vendor line "vvvv  Name" at the start of a line,
// its devices on the lines below that begin with one tab, "\tdddd  Name".
std::string pciName(const std::string& ids, const std::string& vendor, const std::string& device) {
  std::string vendorName, deviceName;
  bool inVendor = false;
  (void)base::fs::ForEachCompleteLine(ids, [&](std::string_view line) {
    if (line.empty() || line[0] == '#') return true;
    if (line[0] != '\t') {
      // The next unindented line ends the vendor's block; reading on could match the same device
      // id under another vendor.
      if (inVendor) return false;  // past the vendor's devices
      if (line.size() > 6 && line.substr(0, 4) == vendor && line[4] == ' ') {
        inVendor = true;
        vendorName = base::TrimSpace(line.substr(4));
      }
      return true;
    }
    // A second tab marks a subsystem line, which belongs to the device above it and is passed
    // over.
    if (inVendor && line.size() > 7 && line[1] != '\t' && line.substr(1, 4) == device && line[5] == ' ') {
      deviceName = base::TrimSpace(line.substr(5));
      return false;
    }
    return true;
  });
  if (vendorName.empty() || deviceName.empty()) return "";
  return vendorName + " " + deviceName;
}

}  // namespace

std::vector<DisplayController> displayControllers(const std::string& root) {
  const std::string drm = base::fs::Join(root, "sys/class/drm");
  std::vector<std::pair<int, std::string>> cards;
  std::error_code ec;
  // The error_code forms do not throw, so a missing directory simply gives an empty list.
  for (std::filesystem::directory_iterator it(drm, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (int n = cardNumber(name); n >= 0) cards.emplace_back(n, name);
  }
  // Sorting by number puts card2 before card10, which sorting by name would not.
  std::sort(cards.begin(), cards.end());

  const std::string ids = base::fs::Join(root, "usr/share/misc/pci.ids");
  std::vector<DisplayController> out;
  for (const auto& [n, name] : cards) {
    const std::string dev = base::fs::Join(base::fs::Join(drm, name), "device");
    DisplayController c{.VendorID = pciID(base::fs::Join(dev, "vendor")),
                        .DeviceID = pciID(base::fs::Join(dev, "device"))};
    if (c.VendorID.empty()) continue;
    c.Name = pciName(ids, c.VendorID, c.DeviceID);
    if (c.Name.empty()) c.Name = "PCI " + c.VendorID + ":" + c.DeviceID;
    // The amdgpu driver provides this file; where it is absent or holds no positive number,
    // VRAMBytes keeps its default.
    if (auto vram = base::fs::ReadFile(base::fs::Join(dev, "mem_info_vram_total"))) {
      if (auto b = base::ParseInt(base::TrimSpace(*vram)); b && *b > 0) c.VRAMBytes = *b;
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::string vendorOfID(const std::string& id) {
  if (id == "10de") return "nvidia";
  if (id == "1002") return "amd";
  if (id == "8086") return "intel";
  return "";
}

bool virtualVendor(const std::string& id) {
  for (const char* v : {"1af4", "1234", "15ad", "1b36", "1414"}) {
    if (id == v) return true;
  }
  return false;
}

}  // namespace client
