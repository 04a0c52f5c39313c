// The desktop program's self-updater: it checks its signed release feeds on a schedule,
// honours bad versions and the staged rollout, stages a verified installer in the update
// cache, installs it (automatically once the core has drained and the window is hidden,
// on request of the core, or on quit), and at the next start watches the new version's
// health and rolls back from ".prev" when it keeps failing.
//
// It knows the rest of the program only through `UpdaterHooks`, so it runs in a test
// process as it does in the program, on a clock the test moves.
//
//   desktop::Updates updates(settings, hooks);
//   updates.StartSchedule();                         // once the core's first page came
//   updates.CheckAndReply(desktop::UpdateTarget{7}); // "update check 7"
//   updates.DrainReady();                            // "drain-ready" from the core
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "desktop/update/feed.h"

namespace base::http {
class Client;
}

namespace desktop {

// Whom an answer goes to: request n ("update-done n"), or nobody in particular
// ("update-view").
struct UpdateTarget {
  std::optional<uint64_t> request;
};

enum class InstallMode { kRequested, kAutomatic };

// What the core is told.
struct UpdateStatus {
  std::string available, notes, error, staged;
};
// Compact JSON with each member only when set: {"available","notes","error","staged"}.
std::string StatusJson(const UpdateStatus& view);

struct StagedUpdate {
  ReleaseHandle release;
  std::string version;
  std::string notes;
  std::string installerPath;
};

struct UpdaterSettings {
  const base::Clock* clock = &base::SystemClock();
  std::optional<std::string> dataDir;  // the shell's own data folder
  std::string ownVersion;
  std::string publicKey;    // Base64 minisign key file; empty: a build without desktop updates
  FeedChoice feeds;         // options and built-in sites; its dataDir is filled in
  std::string extraRootsPEM;  // trusted besides the system's authorities (test builds)
  std::string programPath;  // the running program, whose folder holds ".prev"
};

struct UpdaterHooks {
  std::function<void(const std::string& line)> writeLine;  // to the core, without the line feed
  std::function<bool()> mainWindowVisible;
  std::function<void()> beforeExit;     // sets the core's quitting flag and stops the core
  std::function<void()> clearQuitting;  // after a failed roll-back at start
  std::function<void(int code)> endProgram;
  std::function<void(const std::vector<std::string>& argv)> restartProgram;  // returns only on failure
  std::vector<std::string> argv;  // the program's own arguments, for the restart
  std::function<void(const std::string& line)> log;  // without the line feed
};

class Updates {
 public:
  Updates(UpdaterSettings settings, UpdaterHooks hooks);
  ~Updates();  // cancels the schedule and waits for running tasks

  std::atomic<bool> autoUpdate{true};
  std::atomic<bool> installing{false};
  std::atomic<bool> installWhenHidden{false};
  std::atomic<bool> draining{false};
  std::atomic<bool> healthy{false};

  // The line reader's part.
  void DrainReady();
  void HealthOk();
  void SetAutoUpdate(bool on);
  void RequestCheck(uint64_t n);    // "update check n", as a task
  void RequestInstall(uint64_t n);  // "update install n", as a task

  // The schedule: 20 seconds, then a check, then 6 hours after each check ends.
  void StartSchedule();

  void ReplyStatus(const UpdateTarget& target);
  void ReplyError(const UpdateTarget& target, const std::string& message);
  enum class Outcome { kNone, kRelease, kError };
  Outcome CheckForUpdate(std::string* error);
  Outcome CheckAndReply(const UpdateTarget& target);
  base::Result<std::string> DownloadRelease(const ReleaseHandle& release);
  void StageInBackground(const ReleaseHandle& release);
  void ConsiderStagedUpdate();
  void InstallUpdate(const UpdateTarget& target, InstallMode mode);
  void InstallOnQuit();
  // The window was asked to close (and is hidden already).
  void OnMainWindowClose();
  // Before the window is built: counts the start of a freshly installed version, rolls
  // back when it failed too often, and turns `hidden` on for the start-hidden marker.
  void CheckUpdatedStart(bool& hidden);
  void WatchUpdatedApp(const std::string& version, uint32_t attempt);
  // Returns only when the roll-back failed.
  void RollbackFromPrev();

  UpdateStatus View();
  std::optional<StagedUpdate> Staged();
  // Waits until no task runs (tests).
  void WaitIdle();

 private:
  void spawn(std::function<void()> fn);
  void log(const std::string& line);
  std::optional<std::string> dataPath(std::string_view name) const;
  bool drain();
  base::Result<std::string> attempt(const ReleaseHandle& release, const std::string& url);
  std::optional<base::Error> installStep(const std::string& bytes, const std::string& version);
  void runSchedule();

  UpdaterSettings settings_;
  UpdaterHooks hooks_;
  std::shared_ptr<base::http::Client> http_;
  base::Context ctx_;
  base::CancelFunc cancel_;

  std::mutex latestMu_, stagedMu_, viewMu_;
  std::optional<ReleaseHandle> latest_;
  std::optional<StagedUpdate> staged_;
  UpdateStatus view_;

  // The two wake-up signals: a waiter registers the cancel of its sleep.
  struct Signal {
    std::mutex mu;
    std::map<uint64_t, base::CancelFunc> waiters;
    uint64_t next = 0;
    void wakeAll();
  };
  Signal drainSignal_, healthSignal_;
  bool waitOn(Signal& s, base::Time deadline, const std::function<bool()>& done, base::Duration step);

  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  int tasks_ = 0;
};

}  // namespace desktop
