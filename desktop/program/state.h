// The desktop program's shared state, one record of each kind for the whole process, and
// the helpers that several of its parts use.
//
// `Core` holds the running client core: its process, the writing end of its standard
// input, the origin of its pages and the flags of leaving and swapping. `Updates` is the
// self-updater (desktop/update/updater.h), wired to the core, the window and the program.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/update/updater.h"

namespace desktop {

// The core's page origin, shared by the window's handlers and the core's threads.
struct CoreOrigin {
  std::mutex mu;
  std::optional<std::string> origin;
};

struct Core {
  std::shared_ptr<CoreOrigin> coreOrigin = std::make_shared<CoreOrigin>();
  std::mutex childMu;
  std::optional<pid_t> child;
  std::mutex stdinMu;
  int stdinFd = -1;
  std::mutex hotVersionMu;
  std::optional<std::string> hotVersion;
  std::atomic<bool> quitting{false};
  std::atomic<bool> swapping{false};
};

Core& TheCore();
Updates& TheUpdates();

// The process's arguments, the program path first; set once by main.
void SetArgs(std::vector<std::string> args);
const std::vector<std::string>& Args();

// The Chinese or the English text by the user's first preferred language.
std::string UiText(const std::string& chinese, const std::string& english);

// The shell's data folder: "--data" or TEMBRAMESH_DATA, else $XDG_DATA_HOME/<id> (else
// ~/.local/share/<id>); null when none can be found.
std::optional<std::string> ShellDataDir();

// The running program's full path.
std::optional<std::string> OwnPath(std::string* error);

// The client core's data folder, where its "cores" lie; null when none can be found.
std::optional<std::string> CoreData();

// Brings the main window to the front: unminimised, shown, focused.
void ShowMainWindow();

// Records the core's new page origin and sends the main window there.
void NavigateToCorePage(const std::string& address);

// The core supervisor.
void StartCoreAndShow();
void StopCore();
// Writes one line to the core's standard input; errors are ignored.
void SendLine(const std::string& line);
// Replaces the running core with the one the pointer and the state now name; a second
// call during a swap returns at once.
void RestartCoreInPlace();

// Set-up of the window and the tray, once the loop runs; an error stops the program.
void SetUp(bool startHidden);

}  // namespace desktop
