// Which computer a node runs on, so the controller can tell two nodes that share one
// machine's GPUs from two machines. The ID is a short hash, never the installation ID or the
// host name itself.
#pragma once

#include <string>
#include <string_view>

namespace garnock {

// The operating system's installation ID (the trimmed /etc/machine-id), or empty.
std::string osMachineID();

// The ID of a machine whose installation ID (or, without one, host name) is `source`:
// 16 lower-case hex digits, or empty for an empty source.
std::string machineIDOf(std::string_view source);

// This machine's ID: from osMachineID, else the host name; empty when neither is known.
std::string machineID();

}  // namespace garnock
