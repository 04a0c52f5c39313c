// "tembra agent setup" on Linux: installs the gVisor cell's root file system hive/rootfs,
// so agents can run isolated here. A build that names an archive (TEMBRA_ROOTFS_URL with
// its digest and size) downloads it; one that names none makes it on this computer with
// mmdebstrap (rootfs_build.h). Either way the result is a tar that is unpacked the same way.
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
#include "client/vm/rootfs_build.h"

namespace client {

// The archive of the build settings (address, SHA-256, size); tests replace it.
asset& hiveRootfsAsset();
// How the root is made here when the build names no archive; tests point it elsewhere.
rootfsBuild& hiveRootfsBuild();

// Downloads or makes, and installs, the root file system unless it is ready; `progress`
// gets each step. One install at a time.
base::Result<void> HiveInstallRootfs(const base::Context& ctx, const std::string& dataDir,
                                     const SetupProgress& progress);

// Unpacks the archive at `archive` into the new folder `dest` under the rules above.
base::Result<void> unpackRootfs(const std::string& archive, const std::string& dest);

// Prints a set-up's steps on `out`, one line each; running counts at most once a second.
SetupProgress SetupPrinter(std::ostream& out);

// The word "setup" of the agent command: exit 0 once installed (also when it was), 1 on
// failure with the reason on `err`.
int HiveSetupCommand(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace client
