// The core's side of the line protocol with the desktop program (desktop_lines.h): lines
// to the desktop program on standard output, its lines read from standard input, whose
// end asks the core to stop.
//
//   auto link = client::NewDesktopLink(STDOUT_FILENO, tracker);
//   link->OnDrainStart = [&] { sharing.Stop(); };
//   base::Context stdinEnded = link->Read(STDIN_FILENO);
//   link->Send({"page", "http://127.0.0.1:18650/"});
//   server.Updater = link->Upd;  // update checks and installs go to the desktop program
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "client/update/desktop_lines.h"
#include "client/update/drain.h"
#include "client/update/handoff.h"
#include "client/update/update_view.h"

namespace client {

class DesktopLink;

// Inside the desktop program the app updates itself: checks and installs are asked of it
// by line, and its last reported status is the view.
class DesktopUpdater : public ReleaseUpdater {
 public:
  explicit DesktopUpdater(std::weak_ptr<DesktopLink> link) : link_(std::move(link)) {}

  // Fails with the context's error when no answer came in time, else with the answer's
  // error text when it carries one.
  base::Result<void> Check(const base::Context& ctx) override;
  // Any answer means nothing was installed (an install that goes ahead ends the desktop
  // program, and the core with it): fails with the answer's error text, or with "the app
  // did not install the update".
  base::Result<void> Install(const base::Context& ctx) override;
  UpdateView View() const override;

  // An answer to request `number` (0: a status report that answers nothing): replaces
  // the view and wakes that request when it still waits.
  void set(uint64_t number, const UpdateView& view);
  void setStaged(const StagedUpdate& staged);

 private:
  base::Result<UpdateView> ask(const base::Context& ctx, const char* kind);

  const std::weak_ptr<DesktopLink> link_;
  mutable std::mutex mu_;
  UpdateView view_;
  uint64_t last_ = 0;
  std::map<uint64_t, std::shared_ptr<handoff<UpdateView>>> waiting_;
};

class DesktopLink : public std::enable_shared_from_this<DesktopLink> {
 public:
  DesktopLink(int outFd, std::shared_ptr<DrainTracker> drain) : out_(outFd), drain_(std::move(drain)) {}

  // One line of the words joined by blanks; lines from many threads never interleave.
  // A desktop program that has gone away is not an error.
  void Send(const std::vector<std::string>& words);
  // "auto-update on" or "auto-update off".
  void AutoUpdate(bool on) { Send({std::string(kLineAutoUpdate), on ? "on" : "off"}); }
  // "notify" and {"title","body"}: the desktop program shows it as a native notification.
  void Notify(const std::string& title, const std::string& body);
  // "core-updated" and the version of a newly staged core; nothing for an empty version.
  void CoreUpdated(const std::string& version);
  // Reads and acts on the desktop program's lines from `inFd` on a task of its own. The
  // context ends when the input has ended; after a line too long to read, the rest of
  // the input is read and dropped first.
  base::Context Read(int inFd);

  const std::shared_ptr<DrainTracker>& Drain() const { return drain_; }

  // Set by NewDesktopLink.
  std::shared_ptr<DesktopUpdater> Upd;
  // Run on the reader's task when the desktop program asks for a drain before an
  // install, and when it cancels one; no further line is read until they return.
  std::function<void()> OnDrainStart;
  std::function<void()> OnDrainCancel;

 private:
  void act(const AppLine& line);

  // Recursive: a drain that is ready at once sends its line while act() holds it.
  std::recursive_mutex mu_;
  const int out_;
  const std::shared_ptr<DrainTracker> drain_;
};

// A link with its DesktopUpdater.
std::shared_ptr<DesktopLink> NewDesktopLink(int outFd, std::shared_ptr<DrainTracker> drain);

}  // namespace client
