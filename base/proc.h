// Child processes: run a program to completion and collect what it printed, or start one
// that runs long.
//
// A child always runs in a process group of its own, so ending it ends what it started too:
// when Run's context ends, the whole group gets SIGKILL. Every child is reaped; none is left
// as a zombie.
//
//   base::proc::Command cmd{.path = "nvidia-smi", .args = {"-L"}};
//   auto [ctx, cancel] = base::WithTimeout(parent, base::kSecond * 300);
//   base::proc::RunResult r = base::proc::Run(ctx, cmd);
//   cancel();
//   if (r.err) return r.err->wrap("nvidia-smi");  // r.output holds what was gathered
//
// A path without a slash is looked up in $PATH. The child's standard input is /dev/null
// unless given bytes or inherited.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace base::proc {

// A program name without a slash that no folder of $PATH holds.
inline const base::Error& ErrNotFound = base::Sentinel("executable file not found in $PATH");

enum class Input {
  kNull,     // /dev/null
  kBytes,    // Command::stdinBytes
  kInherit,  // this process's standard input
  kPipe,     // a pipe whose writing end Process::inputFd() holds (Start only)
};

enum class Output {
  kStdout,    // standard output captured; standard error discarded
  kCombined,  // standard output and standard error interleaved into one buffer
  kInherit,   // both go where this process's go
  kNull,      // both discarded
  kFile,      // both written to Command::outputFd (a log file, say)
};

struct Command {
  std::string path{};               // the program; looked up in $PATH when it has no slash
  std::vector<std::string> args{};  // the arguments after the program name
  std::string dir{};                // working folder; empty for this process's
  // The whole environment when set; this process's otherwise.
  std::optional<std::vector<std::string>> env{};
  // "KEY=value" entries added to that environment, replacing entries with the same key.
  std::vector<std::string> extraEnv{};
  Input input = Input::kNull;
  std::string stdinBytes{};
  Output output = Output::kStdout;
  // Under Output::kFile: an open descriptor the child writes to; the caller keeps it and
  // may close it once the child has started.
  int outputFd = -1;
  // Under Output::kStdout: a descriptor that standard error goes to instead of /dev/null (a
  // memory file, say, so that a caller can read both streams apart); the caller keeps it.
  int errorFd = -1;
  // A signal the child gets when the thread that started it ends (PR_SET_PDEATHSIG), for
  // children tied to this process's life; 0 for none.
  int parentDeathSignal = 0;
  // A session of its own instead of only a process group (it then leads both), so that
  // nothing of this process's terminal or session reaches it.
  bool newSession = false;
  // The child's file creation mask; this process's when unset.
  std::optional<mode_t> fileMask{};
  // Namespaces the child enters before exec, in order (a user namespace before the ones
  // it owns): descriptors of /proc/PID/ns files, which the caller keeps.
  std::vector<int> joinNamespaces{};
};

struct ExitStatus {
  int code = -1;    // the exit code, or -1 when a signal ended the process
  int signal = 0;   // the signal that ended it, or 0
  bool coreDumped = false;

  bool Success() const { return code == 0; }
  // "exit status 3", "signal: killed" or "signal: segmentation fault (core dumped)";
  // nothing on success.
  std::optional<base::Error> Err() const;
};

struct RunResult {
  std::string output;  // what was captured, also when the run failed
  ExitStatus status;
  // A failed start, a non-zero exit, a signal, or the context's error when its end killed
  // the child.
  std::optional<base::Error> err;

  bool ok() const { return !err.has_value(); }
};

// Runs the command to its end. When `ctx` ends first, the child's process group is killed
// and the result's error is the context's error (ErrCanceled or ErrDeadlineExceeded).
// Captured output is read to its end, so a background grandchild that keeps it open holds
// Run until that grandchild ends or the context does.
RunResult Run(const Context& ctx, const Command& cmd);

// A started child that runs until it ends or is killed.
class Process {
 public:
  ~Process();  // kills the process group and reaps the child unless Wait has returned
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The read end of the child's output when the command captured it (kStdout or kCombined),
  // otherwise -1. Read until end of file; the descriptor belongs to the Process.
  int outputFd() const { return outFd_; }
  // The writing end of the child's standard input under Input::kPipe, otherwise -1. A
  // write after the child has closed its end raises SIGPIPE unless it is ignored.
  int inputFd() const { return inFd_; }
  // Closes the writing end, so the child reads the end of its input; later calls do nothing.
  void CloseInput();

  // Blocks until the child ends, then reaps it; later calls return the same status. May run
  // on another thread than Kill.
  ExitStatus Wait();
  // Sends `sig` to the child's process group; fails once the child is reaped.
  Result<void> Kill(int sig = SIGKILL);
  // Sends `sig` to the child alone, not to what it started; fails once the child is reaped.
  Result<void> Signal(int sig = SIGKILL);

  struct OutputWait {
    ExitStatus status;
    // The child had ended but its output was still held open (by something it started)
    // when the delay ran out, so reading stopped there.
    bool outputCut = false;
  };
  // Wait that also reads the captured output into `sink` until its end. Once the child has
  // ended, the end of the output is awaited at most `delay`; then the pipe is closed and what
  // was read is kept. Afterwards outputFd() is -1. Call it from one thread only, instead of
  // reading outputFd() yourself; Kill and Signal may run meanwhile.
  OutputWait WaitOutput(const std::function<void(std::string_view)>& sink, Duration delay);

 private:
  friend Result<std::unique_ptr<Process>> Start(const Command& cmd);
  Process(pid_t pid, int outFd, int inFd) : pid_(pid), outFd_(outFd), inFd_(inFd) {}

  const pid_t pid_;
  int outFd_;  // owned by the one thread that reads or waits
  int inFd_;  // guarded by mu_
  std::mutex mu_;  // guards reaped_ against Kill racing Wait
  bool reaped_ = false;
  ExitStatus status_;
};

Result<std::unique_ptr<Process>> Start(const Command& cmd);

// Starts the command and lets it go: nothing here kills it, not even the end of this
// process, and it is reaped in the background when it ends, so it leaves no zombie. Its
// output is not captured (kStdout and kCombined count as kNull) and a parent-death signal
// is not set. Unless the command sets its own, it gets the file creation mask the user
// gave this process (base::fs::UserFileMask), not a narrower one this process chose for
// itself. Returns the child's process id.
Result<pid_t> StartReleased(const Command& cmd);

// The path of the program `name` in $PATH, or `name` itself when it has a slash.
Result<std::string> LookPath(std::string_view name);

}  // namespace base::proc
