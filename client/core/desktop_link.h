// The core's side of the line protocol with the desktop program: one command per line,
// words joined by blanks, on standard output; the desktop program's lines on standard
// input, whose end asks the core to stop.
//
//   auto link = client::NewDesktopLink(1, tracker);
//   base::Context stdinEnded = link->Read(0);
//   link->Send({"page", "http://127.0.0.1:18650/"});
//
// This build reads the desktop program's lines without acting on them: the update
// requests they carry arrive with the updater.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "client/update/drain.h"

namespace client {

class DesktopLink {
 public:
  DesktopLink(int outFd, std::shared_ptr<DrainTracker> drain) : out_(outFd), drain_(std::move(drain)) {}

  // One line of the words joined by blanks; lines from many threads never interleave.
  // A desktop program that has gone away is not an error.
  void Send(const std::vector<std::string>& words);
  // "auto-update on" or "auto-update off".
  void AutoUpdate(bool on) { Send({"auto-update", on ? "on" : "off"}); }
  // "notify" and {"title","body"}: the desktop program shows it as a native notification.
  void Notify(const std::string& title, const std::string& body);
  // Reads the desktop program's lines from `inFd` on a task of its own; the context ends
  // when the input ends.
  base::Context Read(int inFd);

  const std::shared_ptr<DrainTracker>& Drain() const { return drain_; }

  // Called when the desktop program asks for a drain before an install, and when it
  // cancels one.
  std::function<void()> OnDrainStart;
  std::function<void()> OnDrainCancel;

 private:
  std::mutex mu_;
  const int out_;
  const std::shared_ptr<DrainTracker> drain_;
};

std::shared_ptr<DesktopLink> NewDesktopLink(int outFd, std::shared_ptr<DrainTracker> drain);

}  // namespace client
