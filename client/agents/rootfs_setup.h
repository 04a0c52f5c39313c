// "tembra agent setup" on Linux: installs the gVisor cell's root file system hive/rootfs
// from one pinned archive, so agents can run isolated here.
//
// The archive is unpacked into hive/rootfs.new-<random> through a folder handle no entry
// can leave. Links are kept exactly as stored: they point into the sandbox's own root,
// which only the sandbox resolves, and no entry is ever written through one. Set-user and
// set-group bits are dropped; devices and FIFOs are skipped. The result replaces
// hive/rootfs only when its etc/hive-release carries this build's release line.
//
//   int code = client::HiveSetupCommand(store, args, std::cout, std::cerr);
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/fetch/fetch.h"
#include "client/settings/store.h"

namespace client {

// The archive of the build settings (address, SHA-256, size); tests replace it.
asset& hiveRootfsAsset();

// Downloads and installs the root file system unless it is ready; `progress` gets the
// bytes so far and the size, at most every 500 ms.
base::Result<void> HiveInstallRootfs(const base::Context& ctx, const std::string& dataDir,
                                     const std::function<void(int64_t got, int64_t total)>& progress);

// Unpacks the archive at `archive` into the new folder `dest` under the rules above.
base::Result<void> unpackRootfs(const std::string& archive, const std::string& dest);

// The word "setup" of the agent command: exit 0 once installed (also when it was), 1 on
// failure with the reason on `err`.
int HiveSetupCommand(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace client
