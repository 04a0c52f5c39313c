// The sandbox contract: an agent's shell commands never run in the client core itself but
// in a cell that the agent keeps for its whole task. The task loop calls Exec for every
// shell call, asks Network when it finds a command that a crash cut off (a cell with network
// access may already have had effects outside), and resets the cell, when it can be reset,
// before it restores the workspace of a claimed task:
//
//   if (auto* r = dynamic_cast<agent::Resetter*>(cell.get())) {
//     if (auto ok = r->Reset(ctx); !ok) return ok.error();
//   }
//   auto res = cell->Exec(ctx, agent::ExecRequest{.Command = "ls", .Timeout = base::kMinute});
//
// A cell without Resetter (the process cell) is used as it is.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace agent {

// One command, held in memory only.
struct ExecRequest {
  std::string Command{};  // handed whole to a POSIX shell as the argument of -c
  base::Duration Timeout{};  // zero or negative: no time limit
};

// The outcome of one command, as the task journal and the VM guest server write it.
struct ExecResult {
  // Standard output and standard error in the order written, cut to its head and tail
  // when long, always valid UTF-8.
  std::string Output{};
  // The exit status; -1 when the host stopped the command, when it timed out without a
  // non-zero status, or when no status is known.
  int ExitCode = 0;
  bool TimedOut = false;

  // {"output","exit_code","timed_out"}, "timed_out" left out when false.
  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const ExecResult&, const ExecResult&) = default;
};

class Cell {
 public:
  virtual ~Cell() = default;
  // Runs one command to its end. An error means the command could not be run at all (or
  // the caller's context ended); a failing command is a result with its exit code.
  virtual base::Result<ExecResult> Exec(const base::Context& ctx, const ExecRequest& req) = 0;
  // Whether commands in this cell can reach the network.
  virtual bool Network() const = 0;
};

// The optional second interface of a cell that can clear away what earlier runs left in
// its sandbox.
class Resetter {
 public:
  virtual ~Resetter() = default;
  virtual base::Result<void> Reset(const base::Context& ctx) = 0;
};

}  // namespace agent
