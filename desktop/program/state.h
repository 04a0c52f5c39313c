// The desktop program's shared state, one record of each kind for the whole process, and
// the helpers that several of its parts use.
//
// `Core` holds the running client core: its process, the writing end of its standard
// input, the origin of its pages and the flags of leaving and swapping. `Updates` holds
// what the core's lines say about automatic updates, draining and health.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

struct Updates {
  std::atomic<bool> autoUpdate{false};
  std::atomic<bool> installWhenHidden{false};
  std::atomic<bool> healthy{false};
  std::mutex mu;  // with the two signals, for waiters of a drain and of health
  bool draining = false;
  std::condition_variable drainSignal;
  std::condition_variable healthSignal;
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

// Brings the main window to the front: unminimised, shown, focused.
void ShowMainWindow();

// Records the core's new page origin and sends the main window there.
void NavigateToCorePage(const std::string& address);

// The core supervisor.
void StartCoreAndShow();
void StopCore();
// Writes one line to the core's standard input; errors are ignored.
void SendLine(const std::string& line);

// Set-up of the window and the tray, once the loop runs; an error stops the program.
void SetUp(bool startHidden);

}  // namespace desktop
