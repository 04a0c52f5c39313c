/*
 * Keeps one shared helper process alive while requests use it and stops it after an idle span. A
 * request takes the running process or launches one, raises the count of holders, and lowers it
 * again when its answer body is closed or the send fails. That release arms a single detached
 * thread, which sleeps, compares the last use with the span, and then stops the process, sleeps
 * for the rest, or ends. The process record, the count and the check's state are shared under one
 * mutex.
 */
#include "client/helpers/helper_runner.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/cpus.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/default_client.h"
#include "client/fetch/unreachable.h"
#include "client/system/free_port.h"

namespace client {
namespace {

// "/opt/x/run" gives "/opt/x", "/run" gives "/", and a bare "run" gives ".".
std::string programFolder(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// The destructor closes too, so an answer that is dropped unread still gives up its hold, and
// call_once keeps an explicit close followed by destruction from lowering the count twice.
void asrBody::Close() {
  inner_->Close();
  std::call_once(once_, [this] {
    if (done_) done_();
  });
}

// The idle thread is detached and cannot be joined, so the destructor cancels its sleep and waits
// for checking_ to turn false; otherwise the thread could touch a destroyed runner.
helperRunner::~helperRunner() {
  life_.second();
  {
    std::unique_lock lock(mu_);
    checked_.wait(lock, [this] { return !checking_; });
  }
  Stop();
}

base::Result<std::shared_ptr<localProc>> helperRunner::ensure(const base::Context& ctx, const helperLaunch& launch) {
  return acquire(ctx, launch, false);
}

base::Result<std::shared_ptr<localProc>> helperRunner::acquire(const base::Context& ctx, const helperLaunch& launch,
                                                                bool held) {
  std::lock_guard starting(start_);
  {
    std::lock_guard lock(mu_);
    if (cur_ && !exited(*cur_)) {
      if (held) holdLocked();
      return cur_;
    }
  }
  auto started = launch(ctx);
  if (!started) return started.error();
  std::lock_guard lock(mu_);
  cur_ = *started;  // an exited process it replaces has ended already
  if (held) holdLocked();
  return cur_;
}

// The caller must have mu_ locked. Raising the count in the same locked section that finds the
// process leaves no gap in which the idle check could take it.
void helperRunner::holdLocked() {
  active_++;
  used_ = Clock->Now();
}

void helperRunner::hold() {
  std::lock_guard lock(mu_);
  holdLocked();
}

base::Result<LocalAnswer> helperRunner::post(const base::Context& ctx, const helperLaunch& launch, base::Duration idle,
                                             const std::string& path, const std::string& contentType,
                                             std::string body) {
  // Held from the moment it is found, so the idle check cannot stop it before the send.
  auto p = acquire(ctx, launch, true);
  if (!p) return p.error();
  base::http::ClientRequest req;
  req.method = "POST";
  req.url = (*p)->base + path;
  req.header.Set("Content-Type", contentType);
  if (!(*p)->key.empty()) req.header.Set("Authorization", "Bearer " + (*p)->key);
  req.body = std::move(body);
  auto resp = base::http::DefaultClient().Do(ctx, std::move(req));
  if (!resp) {
    // No answer body exists to do the release later, so it is done here.
    release(idle);
    return plainly(resp.error(), "本机的语音程序", true);
  }
  // Status and header are taken first because the response is moved into the body below.
  const int status = resp->status();
  base::http::Header header = resp->header();
  auto wrapped = std::make_unique<asrBody>(clientBody(std::move(*resp)), [this, idle] { release(idle); });
  return LocalAnswer(status, std::move(header), std::move(wrapped));
}

void helperRunner::release(base::Duration idle) {
  bool arm = false;
  {
    std::lock_guard lock(mu_);
    active_--;
    used_ = Clock->Now();
    // With no current helper there is nothing to watch, and with a check already running that one
    // will see the new used_ time.
    if (cur_ && !checking_) arm = checking_ = true;
  }
  if (!arm) return;
  if (idle <= base::Duration()) idle = kHelperIdle;
  try {
    std::thread([this, idle] { idleCheck(idle); }).detach();
  } catch (const std::system_error&) {
    // Without its check the helper stays until shutdown; the next release tries again.
    std::lock_guard lock(mu_);
    checking_ = false;
    checked_.notify_all();
  }
}

std::optional<base::Duration> helperRunner::unloadIfIdle(const std::shared_ptr<localProc>& p, base::Duration idle) {
  return unload(p.get(), idle, false);
}

std::optional<base::Duration> helperRunner::unload(const localProc* want, base::Duration idle, bool fromCheck) {
  std::shared_ptr<localProc> stop;
  {
    std::lock_guard lock(mu_);
    std::optional<base::Duration> more;
    if (cur_ && (want == nullptr || want == cur_.get()) && active_ <= 0) {
      const base::Duration since = Clock->Now() - used_;
      // For a span of 300 seconds, a helper last used 299 seconds ago gives 1 second more; at 300
      // it is stopped.
      if (since < idle) {
        more = idle - since;
      } else {
        // Taking the record out under the lock means that this call and Stop cannot both stop the
        // same process.
        stop = std::move(cur_);
        cur_.reset();
      }
    }
    if (fromCheck && !more) {
      // Ends the check under the lock, so a release that comes next arms a new one.
      checking_ = false;
      // Notified with mu_ still locked, so a waiting destructor cannot go on until this section is
      // done. The stop below uses the local record and no member.
      checked_.notify_all();
    }
    if (!stop) return more;
  }
  stopProc(*stop);
  return std::nullopt;
}

void helperRunner::idleCheck(base::Duration idle) {
  // Follows whichever helper is current: one that was replaced after a crash is watched
  // in its successor's place, and a held one ends the check until its release.
  base::Duration wait = idle;
  // A true result from the sleep leaves the loop; the destructor brings this about by cancelling
  // life_.
  while (!Clock->Sleep(life_.first, wait)) {
    auto more = unload(nullptr, idle, true);
    if (!more) return;  // the check has ended; nothing of the runner is touched after it
    wait = *more;
  }
  std::lock_guard lock(mu_);
  checking_ = false;
  checked_.notify_all();
}

void helperRunner::Stop() {
  std::shared_ptr<localProc> p;
  {
    std::lock_guard lock(mu_);
    p = std::move(cur_);
    cur_.reset();
  }
  if (p) stopProc(*p);
}

std::shared_ptr<localProc> helperRunner::current() {
  std::lock_guard lock(mu_);
  return cur_;
}

base::Result<std::shared_ptr<localProc>> launchHelper(const base::Context& ctx, const helperStart& h) {
  return startOnPickedPort(
      freePort,
      [&](int port) -> base::Result<std::shared_ptr<localProc>> {
        base::proc::Command cmd{.path = h.program, .args = h.args(port), .dir = programFolder(h.program)};
        std::string key;
        if (!h.keyEnv.empty()) {
          // 32 random bytes become a key of 64 hex digits, made anew each time this function runs.
          key = base::HexEncode(base::crypto::RandomBytes(32));
          cmd.extraEnv.push_back(h.keyEnv + "=" + key);
        }
        auto started = startEngine(base::fs::Join(h.dataDir, h.logName),
                                   fmt::format("\n=== {} start {} on port {}\n", localTimeText(), h.model, port),
                                   std::move(cmd));
        if (!started) return base::Wrapf(started.error(), "{}: {}", h.startError, started.error().message());
        std::shared_ptr<localProc> p = *started;
        p->model = h.model;
        p->base = "http://127.0.0.1:" + std::to_string(port);
        p->key = std::move(key);
        return p;
      },
      [&](const localProc& p) { return h.ready(ctx, p); });
}

// One processor gives 0, raised to 2; 12 give 6; 32 give 16, cut to 8.
int asrThreads() { return std::clamp(int(base::UsableCPUs()) / 2, 2, 8); }

}  // namespace client
