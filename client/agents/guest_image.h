// The Linux environments agents run in: the gVisor cell's root file system under
// "hive/rootfs", and (later) the guest images of the local virtual machine.
#pragma once

#include <string>
#include <string_view>

namespace client {

// The release line that a root file system of this build's version begins with.
inline constexpr std::string_view kHiveRootfsRelease = "hive-rootfs 2026.11.27 ";

// Whether the first line of hive/rootfs/etc/hive-release begins with kHiveRootfsRelease.
bool hiveRootfsReady(const std::string& dataDir);

}  // namespace client
