/*
 * Connects the core's threads with the desktop program through one stream of lines each way. A
 * check or install registers a numbered handoff, sends its line and waits; the reader task started
 * by Read parses what comes in, and act() gives an answer to the updater, whose set() wakes the
 * request with that number. The same task starts and cancels drains. The updater's mutex guards
 * the view and the waiting requests, the link's mutex the order of the output.
 */
#include "client/update/desktop_link.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "client/update/handoff.h"

namespace client {

base::Result<UpdateView> DesktopUpdater::ask(const base::Context& ctx, const char* kind) {
  auto s = std::make_shared<handoff<UpdateView>>();
  uint64_t number = 0;
  {
    std::lock_guard lock(mu_);
    // Counting starts at 1, which leaves 0 free for reports that answer no request.
    number = ++last_;
    // Stored before the line leaves, so that an immediate answer finds it.
    waiting_[number] = s;
  }
  // Sent without holding mu_, so a write that blocks on a full pipe does not keep set() or View()
  // waiting. When the link is gone nothing is sent, and the request waits until its context ends.
  if (auto link = link_.lock()) link->Send({std::string(kLineUpdate), kind, std::to_string(number)});
  if (auto answer = s->take(ctx)) return *answer;
  std::lock_guard lock(mu_);
  // A request that gave up must not stay in the map; an answer that comes later then changes the
  // view only.
  waiting_.erase(number);
  return *ctx.Err();
}

void DesktopUpdater::set(uint64_t number, const UpdateView& view) {
  std::shared_ptr<handoff<UpdateView>> s;
  {
    std::lock_guard lock(mu_);
    // Done before the number is looked at, so an answer nobody waits for still updates the view.
    view_ = view;
    if (number == 0) return;
    auto it = waiting_.find(number);
    if (it == waiting_.end()) return;
    s = std::move(it->second);
    waiting_.erase(it);
  }
  // Outside the lock, so a woken thread that goes on to call View() does not run into it.
  s->put(view);
}

void DesktopUpdater::setStaged(const StagedUpdate& staged) {
  if (staged.Version.empty()) return;
  std::lock_guard lock(mu_);
  view_.Staged = staged.Version;
  // An Available already reported stays: with 1.0.0 there, staging 1.2.0 changes Staged only.
  if (view_.Available.empty()) view_.Available = staged.Version;
  if (!staged.Notes.empty()) view_.Notes = staged.Notes;
}

UpdateView DesktopUpdater::View() const {
  std::lock_guard lock(mu_);
  return view_;
}

base::Result<void> DesktopUpdater::Check(const base::Context& ctx) {
  auto answer = ask(ctx, "check");
  if (!answer) return answer.error();
  if (!answer->Error.empty()) return base::Error(answer->Error);
  return base::Ok();
}

base::Result<void> DesktopUpdater::Install(const base::Context& ctx) {
  auto answer = ask(ctx, "install");
  if (!answer) return answer.error();
  if (!answer->Error.empty()) return base::Error(answer->Error);
  return base::Error("the app did not install the update");
}

void DesktopLink::Send(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& w : words) {
    if (!line.empty()) line += ' ';
    line += w;
  }
  line += '\n';
  // Held over the whole loop, since one line may take several writes and another thread's line
  // must not get between them.
  std::lock_guard lock(mu_);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(out_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(size_t(n));
  }
}

void DesktopLink::Notify(const std::string& title, const std::string& body) {
  // The canonical writer escapes every line break, so the object stays on its line.
  Send({std::string(kLineNotify), base::json::Canonical(nlohmann::ordered_json{{"title", title}, {"body", body}})});
}

void DesktopLink::CoreUpdated(const std::string& version) {
  if (!version.empty()) Send({std::string(kLineCoreUpdated), version});
}

void DesktopLink::act(const AppLine& line) {
  switch (line.kind) {
    case AppLine::kView:
    case AppLine::kDone:
      if (Upd) Upd->set(line.kind == AppLine::kView ? 0 : line.number, line.view);
      break;
    case AppLine::kStaged:
      if (Upd) Upd->setStaged(line.staged);
      break;
    case AppLine::kDrain: {
      if (OnDrainStart) OnDrainStart();
      // The tracker may keep the callback and the link owns the tracker, so a shared pointer in it
      // could keep both alive for good.
      std::weak_ptr<DesktopLink> self = weak_from_this();
      // Work that ends right after the drain starts sends "drain-ready" from its own task;
      // holding the write lock keeps that line behind "drain-busy".
      std::lock_guard keepOrder(mu_);
      const int64_t busy = StartDrain(drain_.get(), [self] {
        if (auto link = self.lock()) link->Send({std::string(kLineDrainReady)});
      });
      // With nothing active the callback has already sent "drain-ready" from inside StartDrain,
      // and no busy line follows.
      if (busy > 0) Send({std::string(kLineDrainBusy), std::to_string(busy)});
      break;
    }
    case AppLine::kDrainCancel:
      CancelDrain(drain_.get());
      if (OnDrainCancel) OnDrainCancel();
      break;
    case AppLine::kIgnored:
      break;
  }
}

base::Context DesktopLink::Read(int inFd) {
  auto [ended, end] = base::WithCancel(base::Background());
  // The thread is detached, so it holds the link itself and keeps it alive until the input has
  // ended.
  std::shared_ptr<DesktopLink> self = shared_from_this();
  auto reader = [self, inFd, end = end] {
    LineReader in(inFd);
    while (auto line = in.Next()) self->act(ParseAppLine(*line));
    in.DiscardRest();
    end();
  };
  try {
    std::thread(reader).detach();
  } catch (const std::system_error&) {
    // Without a reader the end of the input cannot be seen; the desktop program then
    // stops the core by terminating it, which the stop signal handles.
  }
  return ended;
}

std::shared_ptr<DesktopLink> NewDesktopLink(int outFd, std::shared_ptr<DrainTracker> drain) {
  auto link = std::make_shared<DesktopLink>(outFd, std::move(drain));
  // Made after the link because it needs a pointer to it. It holds that pointer weakly, as the
  // link owns the updater.
  link->Upd = std::make_shared<DesktopUpdater>(link);
  return link;
}

}  // namespace client
