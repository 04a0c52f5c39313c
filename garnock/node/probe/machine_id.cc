#include "garnock/node/probe/machine_id.h"

#include <unistd.h>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/strings.h"

namespace garnock {
namespace {

// Every node must hash with the same label, or one machine would show up under two IDs.
// 18 printable characters and a closing zero byte.
constexpr std::string_view kMachineLabel{"garnock machine v1\0", 19};
static_assert(kMachineLabel.size() == 19);

std::string hostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

std::string osMachineID() {
  auto data = base::fs::ReadFile("/etc/machine-id");
  if (!data) return "";
  return std::string(base::TrimSpace(*data));
}

std::string machineIDOf(std::string_view source) {
  if (source.empty()) return "";
  std::string input(kMachineLabel);
  input += source;
  std::string digest = base::crypto::SHA256(input);
  return base::HexEncode(std::string_view(digest).substr(0, 8));
}

std::string machineID() {
  std::string source = osMachineID();
  if (source.empty()) source = hostName();
  return machineIDOf(source);
}

}  // namespace garnock
