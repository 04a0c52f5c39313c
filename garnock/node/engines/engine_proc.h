// A running engine as the node's supervisor sees it, and the one implementation for engines
// that are programs: execProc, a started child whose standard output and standard error go
// into one bounded tailBuffer, so a crash report can quote the engine's last words.
//
//   base::proc::Command cmd{.path = base::fs::Join(dir, "llama-server"), .args = args};
//   auto proc = startExec(std::move(cmd));           // Result<std::unique_ptr<execProc>>
//   ...
//   if ((*proc)->Exited()) log("engine exited", (*proc)->Output());
//
// Engines that run inside this process (picture and ComfyUI fronts) implement engineProc
// themselves.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/proc.h"

namespace garnock {

class engineProc {
 public:
  virtual ~engineProc() = default;
  virtual bool Exited() const = 0;
  // Ends the engine at once; harmless when it has already ended.
  virtual void Kill() = 0;
};

// Implemented by engines that can tell their recent output; the supervisor looks for it.
class engineOutput {
 public:
  virtual ~engineOutput() = default;
  virtual std::string Output() const = 0;
};

// The last `max` bytes written to it. Writes never fail.
class tailBuffer {
 public:
  explicit tailBuffer(size_t max) : max_(max) {}
  void write(std::string_view bytes);
  // The kept bytes trimmed; when the last line is short, only the last two lines.
  std::string text() const;

 private:
  mutable std::mutex mu_;
  const size_t max_;
  std::string b_;
};

// A started program; its output is copied into the buffer until the program ends.
class execProc : public engineProc, public engineOutput {
 public:
  ~execProc() override;  // kills the program and waits for its copier and waiter
  bool Exited() const override { return done_.load(); }
  void Kill() override;
  std::string Output() const override { return out_.text(); }
  int pid() const { return cmd_->pid(); }

 private:
  friend base::Result<std::unique_ptr<execProc>> startExec(base::proc::Command cmd, size_t keep);
  explicit execProc(size_t keep) : out_(keep) {}

  std::unique_ptr<base::proc::Process> cmd_;
  std::atomic<bool> done_{false};
  tailBuffer out_;
  std::mutex mu_;  // guards copied_
  std::condition_variable copiedCv_;
  bool copied_ = false;
  std::thread copier_, waiter_;
};

// Starts `cmd` with its standard output and standard error combined into a buffer of `keep`
// bytes. The engine gets SIGKILL when the thread that started it ends, so no engine
// outlives the node that owns it. A start error is returned unchanged.
base::Result<std::unique_ptr<execProc>> startExec(base::proc::Command cmd, size_t keep = 2048);

// An engine's environment: this process's, without the variables that secret flags were
// read from (an engine needs none of them), then `extra` ("NAME=value"), each replacing an
// inherited entry of the same name, since a program reads the first one it finds.
std::vector<std::string> engineEnvironment(const std::vector<std::string>& extra);

}  // namespace garnock
