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
//
// The Bots view runs the same set-up in a task of the core's own and follows its record,
// which outlives the page that started it:
//
//   client::HiveRootfsSetupStart(dataDir);     // "installing", its lines as they come
//   client::HiveRootfsSetupStatus(dataDir);    // ... "ready", or "failed" with the reason
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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

// The kind of a running count ("已下载", "已解包", "下载中"), whose next line replaces it;
// empty for a step's own line.
std::string_view setupCountKind(std::string_view text);

// The record of the root set-up that the pages follow.
struct HiveRootfsState {
  std::string State;  // "missing", "installing", "ready", "failed"
  // What the command line prints, as it came: each step's line, and the latest running
  // count of each kind in place of the ones before it.
  std::vector<std::string> Lines{};
  int64_t Done = 0;   // bytes downloaded
  int64_t Total = 0;  // bytes to download, as far as known
  std::string Message{};
  std::string MessageEn{};
  // The Bots that start once the root is installed, by their names.
  std::vector<std::string> Waiting{};

  nlohmann::ordered_json ToJSON() const;
};

HiveRootfsState HiveRootfsSetupStatus(const std::string& dataDir);
// Starts the set-up in the background unless one runs or the root is ready, and answers
// the record after that. `then`, when given, runs once the root is installed (at once when
// it is already), and `waiting` names it in the record until then; a failed set-up keeps it
// for the next start.
HiveRootfsState HiveRootfsSetupStart(const std::string& dataDir, std::string waiting = {},
                                     std::function<void()> then = {});

// The word "setup" of the agent command: exit 0 once installed (also when it was), 1 on
// failure with the reason on `err`.
int HiveSetupCommand(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace client
