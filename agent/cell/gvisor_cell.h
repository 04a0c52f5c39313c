// The gVisor cell: every command runs in a fresh gVisor sandbox that `runsc` starts rootless
// and without cgroups, over a read-only root folder, with the agent's workspace bound in
// read-write at "/workspace" (and, for the opencode engine's model proxy, a host folder
// bound read-only at "/run/tembra-agent").
//
//   agent::GVisorCell cell;
//   cell.Runsc = "runsc";
//   cell.RootFS = hiveRoot;          // absolute; holds workspace/, tmp/, proc/, dev/ already
//   cell.Workspace = agentDir + "/workspace";
//   cell.StateDir = agentDir + "/state";
//   if (auto ok = cell.Reset(ctx); !ok) ...;   // clears what a crashed run left
//   auto r = cell.Exec(ctx, {.Command = "make", .Timeout = base::kMinute * 10});
//
// Each command gets its own sandbox ID ("agent-<core pid>-<n>"), bundle folder under
// StateDir/bundles and record under StateDir/running; the record lets Reset find the
// sandboxes of a run that crashed, and runsc keeps its own state under StateDir/state. The
// root folder must already hold the mount points (workspace, run/tembra-agent), or runsc
// creates them in it on the host.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/cell/cell.h"
#include "agent/cell/guard.h"
#include "base/proc.h"

namespace agent {

// The kernel release text whose "microsoft" marks a Linux kernel under WSL.
inline constexpr const char* kOSReleasePath = "/proc/sys/kernel/osrelease";

// TEMBRA_RUNSC_PLATFORM trimmed when it is not empty; else "ptrace" when the kernel release
// text at `osrelease`, lowered, contains "microsoft" (WSL lacks what runsc's default
// platform needs); else empty, which leaves the choice to runsc.
std::string defaultRunscPlatform(const std::string& osrelease = kOSReleasePath);

class GVisorCell : public Cell, public Resetter {
 public:
  GVisorCell() = default;
  GVisorCell(const GVisorCell&) = delete;
  GVisorCell& operator=(const GVisorCell&) = delete;

  base::Result<ExecResult> Exec(const base::Context& ctx, const ExecRequest& req) override;
  bool Network() const override { return Net; }
  // Kills and deletes every sandbox that earlier runs of this cell left under its state
  // root (those of the records and those runsc lists), with their bundles. Fails when the
  // list cannot be read and there are no records, and when a sandbox is still listed
  // afterwards.
  base::Result<void> Reset(const base::Context& ctx) override;

  std::string Runsc = "runsc";  // path or name of the runsc program
  std::string RootFS;           // mounted read-only as the sandbox's root
  std::string Workspace;        // bound read-write at "/workspace"; the guard watches it
  std::string StateDir;         // the cell's own state: state/, bundles/, running/
  bool Net = false;             // host networking when true, none otherwise
  std::string ModelDir;         // bound read-only at "/run/tembra-agent" when set
  WorkspaceLimits Limits;

  struct Record {
    std::string id;
    int64_t pid = 0;
    nlohmann::ordered_json ToJSON() const;
    void ReadJSON(const base::json::Reader& r);
    friend bool operator==(const Record&, const Record&) = default;
  };

  // The global runsc arguments ahead of every subcommand.
  std::vector<std::string> globalArgs(const std::string& root) const;
  // The bundle's config.json for one command: keys sorted at every level, one blank of
  // indent. Creates ModelDir (0700) first when it is set.
  base::Result<std::string> spec(const std::string& command) const;
  // Writes the running record of a sandbox; a failure only costs Reset its hint.
  void record(const std::string& id, int64_t pid) const;
  // The readable, well-formed records whose ID is their file's name, in listing order.
  std::vector<Record> recorded() const;
  std::string recordDir() const;

  // Where the kernel release text is read; tests point it at a file of their own.
  std::string osReleasePath = kOSReleasePath;

 private:
  std::string stateRoot() const;
  // Runs one runsc line (the global arguments, then `sub`) to its end under `ctx`.
  base::proc::RunResult runLine(const base::Context& ctx, const std::vector<std::string>& sub) const;

  std::atomic<int64_t> seq{0};  // commands started by this cell object
};

}  // namespace agent
