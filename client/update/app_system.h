// What moving to a successor app asks of the system: where an app is installed and which
// version, running its installer without questions, and starting it so that it outlives
// this client. `linuxApps` answers from the XDG places a desktop session uses:
//
//   "$XDG_DATA_HOME/applications/<name>.desktop"   (else ~/.local/share/applications)
//       the program is the first argument of its "Exec", the version its
//       "X-Tembra-Version" (the desktop program writes both into its entry);
//   "$XDG_DATA_HOME/<name>/<name>"                   a program without an entry, of no
//                                                    known version.
//
//   std::shared_ptr<appSystem> sys = std::make_shared<linuxApps>();
//   auto [program, version] = sys->installed("tembramesh");
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace client {

struct installedApp {
  std::string program;  // empty: not installed
  std::string version;  // empty: not known
};

class appSystem {
 public:
  virtual ~appSystem() = default;
  virtual installedApp installed(const std::string& name) = 0;
  virtual base::Result<void> runInstaller(const base::Context& ctx, const std::string& path) = 0;
  virtual base::Result<void> start(const std::string& program, const std::vector<std::string>& args) = 0;
};

class linuxApps : public appSystem {
 public:
  installedApp installed(const std::string& name) override;
  // Runs the installer with "--quiet"; a failure carries what it printed.
  base::Result<void> runInstaller(const base::Context& ctx, const std::string& path) override;
  // `client::start`: a process group of its own, released.
  base::Result<void> start(const std::string& program, const std::vector<std::string>& args) override;
};

// "$XDG_DATA_HOME" when it is an absolute path, else "~/.local/share".
std::string dataHome();

// The program of a desktop entry's "Exec" value as the entry holds it: the value's own
// escapes undone, then the first argument taken by the quoting rules of "Exec".
std::string execProgram(std::string_view value);

}  // namespace client
