// Makes the gVisor cell's root file system on this computer, when the build names no
// archive to download: Debian's mmdebstrap installs a minimal system with the tools an
// agent's commands use from the distribution's own archive among the computer's apt
// sources (whose signatures apt checks), through the computer's apt proxies, and writes it
// as one tar file that the set-up then unpacks and swaps in like a downloaded one.
//
//   rootfsBuild b;                       // the computer's /etc/apt, /etc/os-release
//   auto ok = b.Run(ctx, hive + "/rootfs.tar", [](const SetupStep& s) { print(s.Text); });
//
// Every refusal a person can fix says why in Chinese: mmdebstrap missing (with the package
// to install), no apt sources or none of the archive's, an index that fails (named), no
// network, no user namespaces for a build without root, a system outside Debian's family
// without what a build from Debian's archive needs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace client {

// One report of a set-up as it goes: a line for the person, and the bytes done of a total
// for the pages' progress bar (the total may grow while the build learns what it needs).
struct SetupStep {
  std::string Text;
  int64_t Done = 0;
  int64_t Total = 0;
};
using SetupProgress = std::function<void(const SetupStep&)>;

// The packages beyond the minimal base: the shell tools are there already, python3, git
// and curl are what agents' commands reach for, and socat carries the coding tool's model
// connection out of the sandbox.
inline constexpr const char* kRootfsPackages[] = {"bash",    "coreutils", "findutils", "grep",
                                                  "sed",     "python3",   "git",       "curl",
                                                  "ca-certificates", "socat", "procps"};

// What /etc/os-release says of the system: which archive family it draws from
// ("debian", "ubuntu", or empty for neither) and the suite of that archive it runs.
struct osRelease {
  std::string Family;
  std::string Suite;
};

struct rootfsBuild {
  std::string Program = "mmdebstrap";
  std::string AptConfig = "apt-config";
  std::string AptDir = "/etc/apt";
  std::string OSRelease = "/etc/os-release";
  // Debian's archive key: on a system of another family the root is built from Debian's
  // own archive, which apt checks against it.
  std::string DebianKeyring = "/usr/share/keyrings/debian-archive-keyring.gpg";
  // Whether this process may build as root (mmdebstrap's root mode); otherwise it builds
  // inside a user namespace.
  bool Root = false;

  rootfsBuild();
  // Builds the tar at `tarPath`; a failure leaves no file there.
  base::Result<void> Run(const base::Context& ctx, const std::string& tarPath, const SetupProgress& progress) const;
  // The entries of the distribution's own archive for the running suite (its security and
  // updates suites included), from sources.list and the .list and .sources files of
  // sources.list.d, as one-line entries for mmdebstrap. Left out: cdrom entries, deb-src,
  // other suites, components the archive does not have, and entries signed by a keyring
  // that is not an archive keyring; mmdebstrap fails on any index it cannot read, so a
  // third-party source that is down would end the build.
  std::vector<std::string> sources() const;
  // Whether the apt sources hold any entry at all.
  bool anySources() const;
  // The release's family and suite ("debian", "bookworm").
  osRelease release() const;
  // The release's suite ("bookworm"), empty when /etc/os-release names none.
  std::string suite() const { return release().Suite; }
  // The host's proxy settings, as --aptopt arguments: mmdebstrap gives apt a configuration
  // of its own, so apt.conf.d's Acquire::*::Proxy would not reach the build.
  std::vector<std::string> proxyOptions(const base::Context& ctx) const;
};

// Reads mmdebstrap's output line by line into progress reports.
class rootfsProgress {
 public:
  explicit rootfsProgress(SetupProgress out) : out_(std::move(out)) {}
  void Line(std::string_view line);

 private:
  SetupProgress out_;
  std::string stage_;
  int64_t fetched_ = 0, fetchedBytes_ = 0, needBytes_ = 0, unpacked_ = 0, packages_ = 0;
  void report(std::string text);
};

// Why an mmdebstrap run failed, in words a person can act on, from what it printed.
base::Error rootfsBuildFailure(std::string_view output, std::string_view status);

}  // namespace client
