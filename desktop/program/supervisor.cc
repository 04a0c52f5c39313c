// The core supervisor: starts the client core in desktop mode, waits for its page address,
// reads and acts on its lines, ends the program when the core ends by itself, and stops
// the core when the program leaves.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "client/settings/brand.h"
#include "desktop/app/config.h"
#include "desktop/app/core_lines.h"
#include "desktop/app/line_reader.h"
#include "desktop/app/navigation.h"
#include "desktop/app/hot_core.h"
#include "desktop/program/state.h"
#include "desktop/update/state_file.h"
#include "desktop/shell/shell.h"

extern char** environ;

namespace desktop {

namespace {

// The single-use channel that carries the core's first page address to the waiting start.
struct HandOver {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> address;
  bool used = false;    // the reader has sent (or dropped) its one value
  bool closed = false;  // the reader ended without sending
};

std::string shippedCorePath(const std::string& ownPath) {
  return ownPath.substr(0, ownPath.rfind('/') + 1) + "tembramesh-core";
}

// The log lines of the hot-core loader.
void logLine(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Whether the schedule of the self-updater has started in this run.
std::atomic<bool> scheduleStarted{false};

struct Started {
  pid_t pid;
  int in;   // writing end of the core's standard input
  int out;  // reading end of its standard output
};

base::Result<Started> startCommand(const std::string& program, const std::string& ownPath) {
  std::vector<std::string> argv = {program, "-desktop", "-app", ownPath};
  if (auto data = OptionValue(Args(), "--data", "TEMBRAMESH_DATA")) {
    argv.push_back("-data");
    argv.push_back(*data);
  }
  if (auto listen = OptionValue(Args(), "--listen", "TEMBRAMESH_LISTEN")) {
    argv.push_back("-listen");
    argv.push_back(*listen);
  }
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return base::Error(std::strerror(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return base::Error(std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);  // ignored here, not in the core
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return base::Error(std::strerror(rc));
  }
  return Started{pid, in[1], out[0]};
}

void showNote(const std::string& payload) {
  auto note = ReadNote(payload);
  if (!note) {
    std::fprintf(stderr, "notification not understood: %s\n", payload.c_str());
    return;
  }
  if (auto ok = shell::Notify(std::string(kProductName), note->title, note->body); !ok)
    std::fprintf(stderr, "notification not shown: %s\n", ok.error().message().c_str());
}

// "health-ok": the core started well; a freshly installed shell and a hot core are
// confirmed by it.
void confirmHealth() {
  if (auto dir = ShellDataDir()) {
    (void)ModifyUpdateState(*dir + "/update-state.json", [](ShellUpdateState& s) {
      if (s.pendingVersion.empty() || s.pendingVersion != client::Version()) return false;
      s.pendingVersion.clear();
      s.attempts = 0;
      return true;
    });
  }
  TheUpdates().HealthOk();
  std::optional<std::string> hot;
  {
    Core& core = TheCore();
    std::lock_guard lock(core.hotVersionMu);
    hot = core.hotVersion;
  }
  if (auto folder = CoreData(); hot && folder) ConfirmHotCore(*folder, *hot);
}

// A swap of the running core: claimed first (false while another one runs), then run.
bool claimSwap();
void swapClaimed();

// "core-updated <version>": swap to it when the pointer names it and it checks out.
void onCoreUpdated(const std::string& version) {
  auto folder = CoreData();
  if (!folder) return;
  if (auto refusal = CoreUpdatedRefusal(*folder, version)) {
    logLine(fmt::format("[core-loader] ignoring core-updated {}: {}", version, *refusal));
    return;
  }
  // The swap is claimed before the line is written, so that a second announcement whose
  // line follows the first one's is refused by that swap even if this thread is slow.
  const bool claimed = claimSwap();
  logLine("[core-loader] hot-swapping core to " + version);
  if (claimed) swapClaimed();
}

void onLine(std::string_view text, HandOver& handOver) {
  CoreLine line = ClassifyCoreLine(text);
  Updates& u = TheUpdates();
  switch (line.kind) {
    case CoreLine::kPage: {
      std::unique_lock lock(handOver.mu);
      if (!handOver.used) {
        handOver.used = true;
        handOver.address = line.text;
        lock.unlock();
        handOver.cv.notify_all();
      } else {
        lock.unlock();
        NavigateToCorePage(line.text);
      }
      break;
    }
    case CoreLine::kNotify:
      showNote(line.text);
      break;
    case CoreLine::kAutoUpdateOn:
      u.SetAutoUpdate(true);
      break;
    case CoreLine::kAutoUpdateOff:
      u.SetAutoUpdate(false);
      break;
    case CoreLine::kDrainReady:
      u.DrainReady();
      break;
    case CoreLine::kDrainBusy:
      std::fprintf(stderr, "[updater] core busy during drain:%s\n", line.text.c_str());
      break;
    case CoreLine::kHealthOk:
      confirmHealth();
      break;
    case CoreLine::kUpdateCheck:
      u.RequestCheck(line.number);
      break;
    case CoreLine::kUpdateInstall:
      u.RequestInstall(line.number);
      break;
    case CoreLine::kCoreUpdated:
      std::thread(onCoreUpdated, line.text).detach();
      break;
    case CoreLine::kIgnored:
      break;
  }
}

void readCoreLines(int fd, std::shared_ptr<HandOver> handOver) {
  ReadLines(fd, [&](std::string_view line) { onLine(line, *handOver); });
  ::close(fd);
  {
    std::lock_guard lock(handOver->mu);
    if (!handOver->used) handOver->closed = true;
  }
  handOver->cv.notify_all();
}

// The page address, or the message for the splash page.
struct Spawned {
  std::optional<std::string> address;
  std::string message;
};

Spawned spawnCore() {
  std::string err;
  auto own = OwnPath(&err);
  if (!own) return {std::nullopt, err};
  auto folder = CoreData();
  CoreChoice choice = ChooseCore(folder, shippedCorePath(*own));
  auto started = startCommand(choice.path, *own);
  if (!started && !choice.version.empty()) {
    std::fprintf(stderr, "[core-loader] failed to spawn hot core %s: %s; falling back to bundled sidecar\n",
                 choice.path.c_str(), started.error().message().c_str());
    choice = {"", shippedCorePath(*own)};
    started = startCommand(choice.path, *own);
  }
  if (!started) return {std::nullopt, choice.path + ": " + started.error().message()};
  Core& core = TheCore();
  {
    std::lock_guard lock(core.hotVersionMu);
    core.hotVersion = choice.version.empty() ? std::nullopt : std::optional(choice.version);
  }
  {
    std::lock_guard lock(core.stdinMu);
    if (core.stdinFd >= 0) ::close(core.stdinFd);
    core.stdinFd = started->in;
  }
  {
    std::lock_guard lock(core.childMu);
    core.child = started->pid;  // an earlier one is let go without being stopped
  }
  if (!choice.version.empty() && folder) {
    std::thread([dir = *folder, version = choice.version] {
      (void)WatchHotCore(base::SystemClock(), base::Background(), dir, version, RestartCoreInPlace, logLine);
    }).detach();
  }
  auto handOver = std::make_shared<HandOver>();
  std::thread(readCoreLines, started->out, handOver).detach();
  std::unique_lock lock(handOver->mu);
  handOver->cv.wait_for(lock, std::chrono::seconds(60), [&] { return handOver->address || handOver->closed; });
  // A page line that comes after the wait still uses up the hand-over, and is lost there.
  if (handOver->address) return {handOver->address, ""};
  return {std::nullopt, UiText("核心程序没有启动", "The core did not start")};
}

bool claimSwap() { return !TheCore().swapping.exchange(true); }

void swapClaimed() {
  StopCore();
  Spawned s = spawnCore();
  if (!s.address) logLine("[core-loader] restart_core_in_place failed: " + s.message);
  else NavigateToCorePage(*s.address);
  TheCore().swapping = false;
}

std::string describeEnd(int status) {
  if (WIFEXITED(status)) return fmt::format("exit code {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {} ({})", WTERMSIG(status), strsignal(WTERMSIG(status)));
  return "unknown status";
}

void watchCoreExit() {
  Core& core = TheCore();
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (core.quitting) return;
    if (core.swapping) continue;
    std::unique_lock lock(core.childMu);
    if (!core.child) continue;
    int status = 0;
    if (::waitpid(*core.child, &status, WNOHANG) != *core.child) continue;
    core.child.reset();
    lock.unlock();
    if (core.swapping) continue;
    // The program ends with 0 whatever the core's code, but the code is worth a line: a
    // roll-back (75) or a crash should not look like a normal end.
    std::fprintf(stderr, "[core] the core ended by itself with %s\n", describeEnd(status).c_str());
    break;
  }
  shell::Exit(0);
}

}  // namespace

void SendLine(const std::string& line) {
  Core& core = TheCore();
  std::lock_guard lock(core.stdinMu);
  if (core.stdinFd < 0) return;
  std::string data = line + "\n";
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(core.stdinFd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void StartCoreAndShow() {
  Spawned s = spawnCore();
  if (!s.address) {
    if (shell::HasWindow("main")) {
      shell::RunScript("main", SplashErrorScript(s.message));
      shell::ShowWindow("main");
    }
    return;
  }
  if (!ParseCorePage(*s.address)) return;
  std::thread(watchCoreExit).detach();
  NavigateToCorePage(*s.address);
  if (!scheduleStarted.exchange(true)) TheUpdates().StartSchedule();
}

void RestartCoreInPlace() {
  if (claimSwap()) swapClaimed();
}

void StopCore() {
  Core& core = TheCore();
  {
    std::lock_guard lock(core.stdinMu);
    if (core.stdinFd >= 0) ::close(core.stdinFd);
    core.stdinFd = -1;
  }
  std::optional<pid_t> child;
  {
    std::lock_guard lock(core.childMu);
    child.swap(core.child);
  }
  if (!child) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (;;) {
    int status;
    pid_t r = ::waitpid(*child, &status, WNOHANG);
    if (r == *child || (r < 0 && errno == ECHILD)) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(*child, SIGKILL);
      while (::waitpid(*child, &status, 0) < 0 && errno == EINTR) {}
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace desktop
