/*
 * Finds, downloads, stages and installs new versions of the desktop program, and restores the
 * previous files when an updated one does not prove that it starts. A check fills latest_ and
 * view_; ConsiderStagedUpdate then stages that release, installs the staged one or waits for the
 * main window to close. Background work runs on threads counted by spawn, and the `installing`
 * flag admits one installation at a time. Before the installer starts, the version is noted as
 * pending in the health record, and CheckUpdatedStart and WatchUpdatedApp judge it from there on
 * the next start.
 */
#include "desktop/update/updater.h"

#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/errno_text.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/handler.h"
#include "base/strings.h"
#include "client/update/release.h"
#include "client/update/version_order.h"
#include "desktop/update/minisign.h"
#include "desktop/update/state_file.h"

// POSIX leaves it to the program to declare this; installStep hands it on so that the installer
// inherits our environment.
extern char** environ;

namespace desktop {
namespace {

constexpr base::Duration kFirstCheck = base::kSecond * 20;
constexpr base::Duration kCheckInterval = base::kHour * 6;
constexpr base::Duration kHealthWait = base::kSecond * 45;
// The same span as kHealthWait, used only in log texts; change both together or the log misstates
// the wait.
constexpr int kHealthWaitSeconds = 45;
constexpr base::Duration kDrainLook = base::kSecond * 2;

// A request with number 7 is answered as "update-done 7 {...}"; a view nobody asked for goes out
// as "update-view {...}".
std::string target(const UpdateTarget& t, const std::string& record) {
  if (t.request) return fmt::format("update-done {} {}", *t.request, record);
  return "update-view " + record;
}

// The notes come from the feed and may hold invalid UTF-8, on which a plain dump() throws; the
// replace handler substitutes those bytes. Indent -1 keeps the record on one line, since line
// feeds inside strings are escaped.
std::string stagedRecord(const StagedUpdate& s) {
  nlohmann::ordered_json j = {{"version", s.version}, {"notes", s.notes}};
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The literal is split after \x7f because E is a hex digit and would otherwise be read as part of
// the escape. Inputs shorter than the mark compare unequal, so empty bytes are no program.
bool isInstallerProgram(std::string_view bytes) {
  return bytes.substr(0, 4) == std::string_view("\x7f" "ELF", 4) || bytes.substr(0, 2) == "#!";
}

// "/opt/app/shell" gives "/opt/app", "/shell" gives "/", and a bare "shell" gives the empty
// string, which RollbackFromPrev takes as having no folder to work in.
std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// stat follows symbolic links, so a link to a regular file counts as one; a path that cannot be
// looked up does not.
bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The permission bits are carried over so that a restored program can still be executed. The whole
// file passes through memory.
base::Result<void> copyFile(const std::string& from, const std::string& to) {
  struct stat st;
  if (::stat(from.c_str(), &st) != 0) return base::Error(base::ErrnoText(errno));
  auto data = base::fs::ReadFile(from);
  if (!data) return data.error();
  if (auto ok = base::fs::WriteAtomic(to, *data, st.st_mode & 07777); !ok) return ok.error();
  return base::Ok();
}

// Whether the drain deadline lies beyond anything the clock can hold.
base::Time drainDeadline(base::Time now, uint64_t seconds) {
  // INT64_MAX nanoseconds are about 9223372036 s, and half of that is 4611686018 s. The cap keeps
  // the conversion to nanoseconds in range and leaves room to add the present time.
  constexpr uint64_t kLongest = uint64_t(INT64_MAX / 1'000'000'000) / 2;
  if (seconds > kLongest) seconds = kLongest;
  base::Time far = now + base::Duration::Seconds(int64_t(seconds));
  return far < now ? now : far;
}

}  // namespace

// Empty members are left out, so a view with nothing to tell becomes {}.
std::string StatusJson(const UpdateStatus& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!v.available.empty()) j["available"] = v.available;
  if (!v.notes.empty()) j["notes"] = v.notes;
  if (!v.error.empty()) j["error"] = v.error;
  if (!v.staged.empty()) j["staged"] = v.staged;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The waiters are taken out under the lock but cancelled after it is released, because a woken
// waitOn locks the same mutex to erase its entry. Erasing an id that was already swapped out does
// nothing.
void Updates::Signal::wakeAll() {
  std::map<uint64_t, base::CancelFunc> w;
  {
    std::lock_guard lock(mu);
    w.swap(waiters);
  }
  for (auto& [id, cancel] : w) cancel();
}

// The data folder is copied into the feed settings here, so both lookups use the same one.
Updates::Updates(UpdaterSettings settings, UpdaterHooks hooks) : settings_(std::move(settings)), hooks_(std::move(hooks)) {
  settings_.feeds.dataDir = settings_.dataDir;
  base::http::ClientOptions o{.connectTimeout = base::kSecond * 30};
  if (!settings_.extraRootsPEM.empty()) {
    // Besides the system's authorities, not instead of them.
    std::string roots = base::fs::ReadFile("/etc/ssl/certs/ca-certificates.crt").value_or("");
    o.tls = base::http::TLSClientConfig{.rootsPEM = roots + "\n" + settings_.extraRootsPEM};
  }
  http_ = std::make_shared<base::http::Client>(o);
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
}

// The order matters: ctx_ is cancelled first, so a waiter that is woken sees the end and leaves
// its loop. WaitIdle comes last because the detached threads still use this object until their
// count reaches zero.
Updates::~Updates() {
  cancel_();
  drainSignal_.wakeAll();
  healthSignal_.wakeAll();
  WaitIdle();
}

// The count goes up before the thread exists, so a WaitIdle right after spawn cannot miss the
// task. The notification is sent with the mutex held, which keeps the waiting destructor from
// moving on in the middle of it.
void Updates::spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(tasksMu_);
    ++tasks_;
  }
  std::thread([this, fn = std::move(fn)] {
    fn();
    std::lock_guard lock(tasksMu_);
    --tasks_;
    tasksCv_.notify_all();
  }).detach();
}

// Must not be called from a spawned task: its own count drops only after it returns, so it would
// wait for itself for ever.
void Updates::WaitIdle() {
  std::unique_lock lock(tasksMu_);
  tasksCv_.wait(lock, [&] { return tasks_ == 0; });
}

void Updates::log(const std::string& line) {
  if (hooks_.log) hooks_.log(line);
}

std::optional<std::string> Updates::dataPath(std::string_view name) const {
  if (!settings_.dataDir) return std::nullopt;
  return base::fs::Join(*settings_.dataDir, name);
}

UpdateStatus Updates::View() {
  std::lock_guard lock(viewMu_);
  return view_;
}

std::optional<StagedUpdate> Updates::Staged() {
  std::lock_guard lock(stagedMu_);
  return staged_;
}

// Waits on the clock until `done`, the deadline, or the end of the updater; each look
// sleeps at most `step` (zero: until the deadline) and is cut short by the signal.
bool Updates::waitOn(Signal& s, base::Time deadline, const std::function<bool()>& done, base::Duration step) {
  const base::Clock& clock = *settings_.clock;
  for (;;) {
    if (done()) return true;
    base::Time now = clock.Now();
    if (now >= deadline || ctx_.Done()) return false;
    base::Duration left = deadline - now;
    // With 45 s left and a step of 2 s the sleep is 2 s; with 1 s left it is 1 s. A zero step
    // leaves the full remainder.
    if (step > base::Duration() && step < left) left = step;
    auto [ctx, cancel] = base::WithCancel(ctx_);
    uint64_t id;
    {
      std::lock_guard lock(s.mu);
      id = s.next++;
      s.waiters[id] = cancel;
    }
    // Asked again now that the canceller is registered: a signal that came between the first look
    // and the registration found nobody to wake, and the sleep would run its full length.
    if (!done()) (void)clock.Sleep(ctx, left);
    {
      std::lock_guard lock(s.mu);
      s.waiters.erase(id);
    }
    cancel();
  }
}

// The flag changes before the wake-up, so the woken drain() finds its condition already met.
// HealthOk keeps the same order.
void Updates::DrainReady() {
  draining = false;
  drainSignal_.wakeAll();
}

void Updates::HealthOk() {
  healthy = true;
  healthSignal_.wakeAll();
}

// Switching off also drops an installation that was waiting for the window to close; switching on
// acts at once on whatever the last check found.
void Updates::SetAutoUpdate(bool on) {
  autoUpdate = on;
  if (!on) {
    installWhenHidden = false;
    return;
  }
  ConsiderStagedUpdate();
}

void Updates::RequestCheck(uint64_t n) {
  spawn([this, n] { (void)CheckAndReply(UpdateTarget{n}); });
}

void Updates::RequestInstall(uint64_t n) {
  spawn([this, n] { InstallUpdate(UpdateTarget{n}, InstallMode::kRequested); });
}

void Updates::StartSchedule() {
  spawn([this] { runSchedule(); });
}

// The first check comes 20 s after the start, and each later one 6 h after the previous check has
// finished. A true answer from Sleep ends the schedule.
void Updates::runSchedule() {
  const base::Clock& clock = *settings_.clock;
  if (clock.Sleep(ctx_, kFirstCheck)) return;
  for (;;) {
    if (CheckAndReply(UpdateTarget{}) == Outcome::kRelease) ConsiderStagedUpdate();
    if (clock.Sleep(ctx_, kCheckInterval)) return;
  }
}

void Updates::ReplyStatus(const UpdateTarget& t) {
  if (hooks_.writeLine) hooks_.writeLine(target(t, StatusJson(View())));
}

// The message is stored in view_, so later status lines repeat it until a check or a finished
// staging replaces it.
void Updates::ReplyError(const UpdateTarget& t, const std::string& message) {
  {
    std::lock_guard lock(viewMu_);
    view_.error = message;
  }
  ReplyStatus(t);
}

// kNone empties the view and latest_, so nothing is left to offer; kError leaves both as they were
// and fills `error`, so a release found earlier stays installable through a failed check.
Updates::Outcome Updates::CheckForUpdate(std::string* error) {
  auto none = [&] {
    {
      std::lock_guard lock(viewMu_);
      view_ = {};
    }
    std::lock_guard lock(latestMu_);
    latest_.reset();
    return Outcome::kNone;
  };
  auto fail = [&](std::string text) {
    *error = std::move(text);
    return Outcome::kError;
  };
  // A build without a key takes no desktop updates and asks nobody for them.
  if (settings_.publicKey.empty()) return none();
  if (auto key = ParseMinisignKey(settings_.publicKey); !key) return fail(key.error().message());
  std::vector<std::string> feeds = ChooseFeeds(settings_.feeds);
  if (feeds.empty()) return fail("no update feeds are configured");

  // The first feed that yields a readable document settles the matter, even if a later one has a
  // newer version. When none does, the caller gets the reason of the last feed tried.
  std::optional<ReleaseHandle> found;
  std::string lastError;
  for (const auto& url : feeds) {
    if (!SafeUpdateAddress(url)) {
      lastError = "the update feed is not an https address: " + url;
      continue;
    }
    auto resp = http_->Do(ctx_, {.method = "GET", .url = url, .timeout = base::kSecond * 30});
    if (!resp) {
      lastError = resp.error().message();
      continue;
    }
    if (resp->status() < 200 || resp->status() > 299) {
      lastError = fmt::format("the update feed {} answered {} {}", url, resp->status(), base::http::StatusText(resp->status()));
      continue;
    }
    auto body = resp->ReadAll(8 << 20);
    if (!body) {
      lastError = body.error().message();
      continue;
    }
    auto rel = ParseFeedDocument(*body);
    if (!rel) {
      lastError = rel.error().message();
      continue;
    }
    found = std::move(*rel);
    break;
  }
  if (!found) return fail(lastError);
  // The feed is not signed, yet its version names a cache folder.
  if (!client::versionNewer(found->version, settings_.ownVersion) || !client::safeName(found->version)) return none();

  // Without a data folder there is neither a list of bad versions nor an install id, so both tests
  // are passed over and the release is offered.
  if (settings_.dataDir) {
    ShellUpdateState state = ReadUpdateState(*dataPath("update-state.json"));
    if (IsBadVersion(state, found->version)) {
      log(fmt::format("[updater] skipping blacklisted version {}", found->version));
      return none();
    }
    int64_t pct = ReadRolloutPct(found->document);
    std::string id = LoadInstallId(*settings_.dataDir, (settings_.clock->Now() - base::Time::Unix(0)).nanoseconds());
    // The bucket is worked out from the install id and the version together, and RolloutAccepts
    // sets it against the feed's percentage. A deferred release is reported just like no release.
    int bucket = RolloutBucket(id, found->version);
    if (!RolloutAccepts(pct, bucket)) {
      log(fmt::format("[updater] version {} deferred by rollout_pct={} (bucket={})", found->version, pct, bucket));
      return none();
    }
  }
  // The view names a staged version only when it is the one just found; a different one staged
  // earlier is not shown as ready. The locks are taken one after another, not nested.
  std::string stagedVersion;
  {
    std::lock_guard lock(stagedMu_);
    if (staged_ && staged_->version == found->version) stagedVersion = staged_->version;
  }
  {
    std::lock_guard lock(viewMu_);
    view_ = {found->version, found->notes, "", stagedVersion};
  }
  std::lock_guard lock(latestMu_);
  latest_ = *found;
  return Outcome::kRelease;
}

Updates::Outcome Updates::CheckAndReply(const UpdateTarget& t) {
  std::string error;
  Outcome o = CheckForUpdate(&error);
  if (o == Outcome::kError) ReplyError(t, error);
  else ReplyStatus(t);
  return o;
}

// Returns bytes only after the signature has matched, so what DownloadRelease hands on has been
// checked whichever address it came from.
base::Result<std::string> Updates::attempt(const ReleaseHandle& release, const std::string& url) {
  // The signature covers the installer, not the feed's version: a plain-http path could
  // offer an older signed installer as new.
  if (!SafeUpdateAddress(url)) return base::Error("the update is not offered over https: " + url);
  base::http::ClientRequest req{.method = "GET", .url = url};
  req.header.Set("Accept", "application/octet-stream");
  auto resp = http_->Do(ctx_, std::move(req));
  if (!resp) return resp.error();
  if (resp->status() < 200 || resp->status() > 299)
    return base::Errorf("Download request failed with status: {} {}", resp->status(), base::http::StatusText(resp->status()));
  auto body = resp->ReadAll();
  if (!body) return body.error();
  auto key = ParseMinisignKey(settings_.publicKey);
  if (!key) return key.error();
  if (auto ok = VerifyMinisign(*key, release.signature, *body); !ok) return ok.error();
  return std::move(*body);
}

// The release's own address is tried first, then the mirrors in the order given. If all fail, the
// error is the one from the last address tried.
base::Result<std::string> Updates::DownloadRelease(const ReleaseHandle& release) {
  auto first = attempt(release, release.url);
  if (first) return first;
  std::string last = first.error().message();
  for (const auto& candidate : MirrorCandidates(release.url, release.document)) {
    auto r = attempt(release, candidate);
    if (r) return r;
    log(fmt::format("[updater] mirror {} failed: {}", candidate, r.error().message()));
    last = r.error().message();
  }
  return base::Error(last);
}

// Leaves a checked installer under update-cache/<version> and publishes it as staged_. A failure
// is only logged and does not call ConsiderStagedUpdate, so it cannot loop; a later check starts
// another try.
void Updates::StageInBackground(const ReleaseHandle& release) {
  auto failed = [&](const std::string& why) { log("[updater] background stage failed: " + why); };
  if (!settings_.dataDir) return failed("app_data_dir unavailable");
  const std::string folder = base::fs::Join(*dataPath("update-cache"), release.version);
  const std::string installer = base::fs::Join(folder, "installer.bin");
  const std::string sidecar = base::fs::Join(folder, "installer.sha256");

  // A file left by an earlier run saves the download only if its digest and its signature both
  // match. The sidecar is trimmed and lower-cased first because Sha256Hex yields lower-case
  // digits.
  bool reuse = false;
  if (isRegularFile(installer) && isRegularFile(sidecar)) {
    auto bytes = base::fs::ReadFile(installer);
    auto recorded = base::fs::ReadFile(sidecar);
    auto key = ParseMinisignKey(settings_.publicKey);
    // The sidecar only says the file is whole; the signature says it is ours.
    reuse = bytes && recorded && key &&
            lower(base::TrimSpace(*recorded)) == Sha256Hex(*bytes) &&
            VerifyMinisign(*key, release.signature, *bytes).has_value();
  }
  if (!reuse) {
    auto bytes = DownloadRelease(release);
    if (!bytes) return failed(bytes.error().message());
    if (auto ok = base::fs::MkdirAll(folder, 0700); !ok) return failed(ok.error().message());
    // The rename makes installer.bin appear whole or not at all, and the sidecar follows it. A
    // stop between the two leaves a missing or older digest, which the reuse test above rejects,
    // so the file is fetched again.
    const std::string tmp = base::fs::Join(folder, "installer.bin.tmp");
    if (auto ok = base::fs::WriteAtomic(tmp, *bytes, 0600); !ok) return failed(ok.error().message());
    if (::rename(tmp.c_str(), installer.c_str()) != 0) return failed(base::ErrnoText(errno));
    if (auto ok = base::fs::WriteAtomic(sidecar, Sha256Hex(*bytes), 0600); !ok) return failed(ok.error().message());
  }
  StagedUpdate s{release, release.version, release.notes, installer};
  {
    std::lock_guard lock(stagedMu_);
    staged_ = s;
  }
  {
    std::lock_guard lock(viewMu_);
    view_.available = s.version;
    view_.staged = s.version;
    view_.notes = s.notes;
    view_.error.clear();
  }
  ReplyStatus(UpdateTarget{});
  if (hooks_.writeLine) hooks_.writeLine("update-staged " + stagedRecord(s));
  ConsiderStagedUpdate();
}

// Called again after each change that may matter: a release found, a staging finished, the window
// closed, auto-update switched on. Each call takes one step: stage, wait for the window, or
// install. Without a mainWindowVisible hook the window counts as hidden.
void Updates::ConsiderStagedUpdate() {
  if (!autoUpdate) return;
  if (!Staged()) {
    std::optional<ReleaseHandle> latest;
    {
      std::lock_guard lock(latestMu_);
      latest = latest_;
    }
    if (latest) spawn([this, r = *latest] { StageInBackground(r); });
    return;
  }
  if (hooks_.mainWindowVisible && hooks_.mainWindowVisible()) {
    installWhenHidden = true;
    return;
  }
  spawn([this] { InstallUpdate(UpdateTarget{}, InstallMode::kAutomatic); });
}

// True only when DrainReady cleared the flag with the window still hidden. On false the caller
// clears `draining` and writes the cancel line.
bool Updates::drain() {
  // Set before the line goes out; a quick DrainReady would otherwise be overwritten and the wait
  // would run to its deadline.
  draining = true;
  if (hooks_.writeLine) hooks_.writeLine("update-drain");
  const char* env = std::getenv("TEMBRA_DRAIN_TIMEOUT_SECS");
  base::Time deadline = drainDeadline(settings_.clock->Now(), DrainTimeoutSeconds(env));
  bool windowShown = false;
  bool done = waitOn(
      drainSignal_, deadline,
      [&] {
        if (!draining) return true;
        // No signal tells of the window being shown, hence the look every 2 s; showing it ends the
        // wait early and calls the installation off.
        windowShown = hooks_.mainWindowVisible && hooks_.mainWindowVisible();
        return windowShown;
      },
      kDrainLook);
  return done && !windowShown && !draining;
}

// The caller must have verified `bytes`. An empty answer means the installer was started; an error
// means it was not, and the program goes on.
std::optional<base::Error> Updates::installStep(const std::string& bytes, const std::string& version) {
  if (!isInstallerProgram(bytes)) return base::Error("the update is not an installer program");
  // A fresh owner-only file, so nothing can change what runs between the check and the start.
  std::string folder = settings_.dataDir ? base::fs::Join(*dataPath("update-cache"), version) : "/tmp";
  if (auto ok = base::fs::MkdirAll(folder, 0700); !ok) return ok.error();
  std::string path = base::fs::Join(folder, "installer-XXXXXX");
  // mkstemp replaces the six X in place, so `path` holds the real name from here on. The file
  // starts as 0600 and needs the execute bit added; it must also be closed before the start, since
  // Linux refuses to execute a file open for writing.
  int fd = ::mkstemp(path.data());
  if (fd < 0) return base::Errorf("create {}: {}", path, base::ErrnoText(errno));
  std::string_view rest = bytes;
  // write may take only part of the data, so the rest is offered again; an interrupted call is
  // simply repeated.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The text is built before close and unlink, either of which may change errno.
      base::Error err = base::Errorf("write {}: {}", path, base::ErrnoText(errno));
      ::close(fd);
      ::unlink(path.c_str());
      return err;
    }
    rest.remove_prefix(size_t(n));
  }
  ::fchmod(fd, 0700);
  ::close(fd);

  // Run only once the file is complete, so a full disk or a failed write returns without having
  // prepared the exit.
  if (hooks_.beforeExit) hooks_.beforeExit();
  std::string programFolder = folderOf(settings_.programPath);
  std::vector<std::string> argv = {path, "--quiet", programFolder};
  // These pointers lead into the strings of argv, which must stay unchanged until posix_spawn
  // returns; the null pointer ends the list.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int i = 0; i < 3; ++i) posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  // A signal that is ignored stays ignored across exec, so SIGPIPE is put back to its default for
  // the installer.
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  // A session of its own: the installer outlives us.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself instead of setting errno.
  if (rc != 0) {
    ::unlink(path.c_str());
    return base::Errorf("start the installer: {}", std::strerror(rc));
  }
  if (hooks_.endProgram) hooks_.endProgram(0);
  return std::nullopt;
}

// From the exchange on, each path that does not start the installer must clear `installing` again,
// or no later update could be installed. Requested installations skip the drain, while automatic
// ones have to pass it.
void Updates::InstallUpdate(const UpdateTarget& t, InstallMode mode) {
  const bool automatic = mode == InstallMode::kAutomatic;
  if (installing.exchange(true)) {
    if (!automatic) {
      // The message goes into a copy of the view, so it reaches the one who asked without staying
      // in view_ for the installation already under way.
      UpdateStatus copy = View();
      copy.error = "an update is being installed already";
      if (hooks_.writeLine) hooks_.writeLine(target(t, StatusJson(copy)));
    }
    return;
  }
  auto key = ParseMinisignKey(settings_.publicKey);
  std::optional<ReleaseHandle> release;
  std::string bytes;
  // On failure it has already released `installing` and replied, so its callers just return.
  auto fetch = [&](const ReleaseHandle& r) -> bool {
    auto got = DownloadRelease(r);
    if (!got) {
      installing = false;
      ReplyError(t, got.error().message());
      return false;
    }
    release = r;
    bytes = std::move(*got);
    return true;
  };
  if (auto staged = Staged()) {
    auto file = base::fs::ReadFile(staged->installerPath);
    // Checked again over the very bytes that will run; anything else is fetched anew.
    if (file && key && VerifyMinisign(*key, staged->release.signature, *file).has_value()) {
      release = staged->release;
      bytes = std::move(*file);
    } else if (!fetch(staged->release)) {
      return;
    }
  } else {
    std::optional<ReleaseHandle> latest;
    {
      std::lock_guard lock(latestMu_);
      latest = latest_;
    }
    // Nothing was found before, so a check is run now. The lock is held only for copying latest_,
    // not during the download that follows.
    if (!latest) {
      std::string error;
      Outcome o = CheckForUpdate(&error);
      if (o == Outcome::kNone) {
        installing = false;
        ReplyStatus(t);
        return;
      }
      if (o == Outcome::kError) {
        installing = false;
        ReplyError(t, error);
        return;
      }
      std::lock_guard lock(latestMu_);
      latest = latest_;
    }
    if (!latest || !fetch(*latest)) {
      if (!latest) {
        installing = false;
        ReplyStatus(t);
      }
      return;
    }
  }

  bool drained = false;
  if (automatic) {
    // `installing` is released before installWhenHidden is set, so a window close that picks up
    // the flag finds the way free and can try again.
    if (!drain()) {
      draining = false;
      if (hooks_.writeLine) hooks_.writeLine("update-drain-cancel");
      installing = false;
      installWhenHidden = true;
      return;
    }
    drained = true;
  }
  // Being set is enough, even to an empty value. Everything up to the verified bytes has run by
  // then, and the cancel line ends a drain that was granted.
  if (std::getenv("TEMBRA_UPDATE_NO_INSTALL") != nullptr) {
    installing = false;
    if (drained && hooks_.writeLine) hooks_.writeLine("update-drain-cancel");
    ReplyError(t, fmt::format("test: {} downloaded and verified ({} bytes), not installed", release->version, bytes.size()));
    return;
  }
  if (settings_.dataDir)
    MarkUpdatePending(*settings_.dataDir, settings_.ownVersion, release->version, settings_.clock->Now().UnixSeconds());
  // Tells the next start to stay hidden, as an automatic update happened with no window on screen.
  // It is removed again if the installer does not start.
  std::optional<std::string> marker = dataPath("start-hidden");
  if (automatic && marker) {
    (void)base::fs::MkdirAll(*settings_.dataDir, 0700);
    (void)base::fs::WriteAtomic(*marker, "", 0600);
  }
  std::optional<base::Error> failed = installStep(bytes, release->version);
  // `installing` stays true here on purpose of the guard: with the installer running, no second
  // one may start. After a failure the pending version stays in the record, but it is not our own,
  // so CheckUpdatedStart passes it over.
  if (!failed) return;
  if (marker) (void)base::fs::Remove(*marker);
  installing = false;
  if (drained && hooks_.writeLine) hooks_.writeLine("update-drain-cancel");
  ReplyError(t, failed->message());
}

// Uses only what is already staged and runs on the caller's thread: no drain, no download, and a
// file that fails its check is not fetched anew.
void Updates::InstallOnQuit() {
  if (!autoUpdate || std::getenv("TEMBRA_UPDATE_NO_INSTALL") != nullptr) return;
  std::optional<StagedUpdate> staged = Staged();
  if (!staged || installing.exchange(true)) return;
  auto file = base::fs::ReadFile(staged->installerPath);
  auto key = ParseMinisignKey(settings_.publicKey);
  // An installer that no longer carries its signature is not read as one.
  if (!file || !key || !VerifyMinisign(*key, staged->release.signature, *file).has_value()) {
    installing = false;
    return;
  }
  if (settings_.dataDir)
    MarkUpdatePending(*settings_.dataDir, settings_.ownVersion, staged->version, settings_.clock->Now().UnixSeconds());
  if (hooks_.beforeExit) hooks_.beforeExit();
  if (auto failed = installStep(*file, staged->version)) {
    log("[updater] apply-on-quit failed: " + failed->message());
    installing = false;
  }
}

void Updates::OnMainWindowClose() {
  // exchange reads and clears in one step, so one waiting installation is not taken up twice. The
  // window must already count as hidden, or ConsiderStagedUpdate merely sets the flag again.
  bool waiting = installWhenHidden.exchange(false);
  if (waiting || (Staged() && autoUpdate)) ConsiderStagedUpdate();
}

// Starts 1 and 2 of a pending version are watched; start 3 finds the count at 3, lists the version
// as bad and rolls back. A pending version other than our own is left alone.
void Updates::CheckUpdatedStart(bool& hidden) {
  if (settings_.dataDir) {
    const std::string path = *dataPath("update-state.json");
    enum { kNothing, kWatch, kRollBack } next = kNothing;
    uint32_t attempt = 0;
    std::string version;
    (void)ModifyUpdateState(path, [&](ShellUpdateState& s) {
      if (s.pendingVersion.empty() || s.pendingVersion != settings_.ownVersion) return false;
      s.attempts = CountStart(s.attempts);
      version = s.pendingVersion;
      if (s.attempts <= 2) {
        attempt = s.attempts;
        next = kWatch;
        return true;
      }
      // Must come before the clear, because the version is passed as a view into that very string.
      AddBadVersion(s, s.pendingVersion);
      s.pendingVersion.clear();
      s.attempts = 0;
      next = kRollBack;
      return true;
    });
    if (next == kWatch) {
      log(fmt::format("[updater] verifying newly updated version {} (attempt {}/2, timeout {}s)", version, attempt,
                      kHealthWaitSeconds));
      spawn([this, version, attempt] { WatchUpdatedApp(version, attempt); });
    } else if (next == kRollBack) {
      log(fmt::format("[updater] version {} failed startup health check twice; rolling back to {}", version,
                      base::fs::Join(folderOf(settings_.programPath), ".prev")));
      RollbackFromPrev();
      // Still here: the roll-back failed, and this version goes on; no core ran yet.
      if (hooks_.clearQuitting) hooks_.clearQuitting();
    }
  }
  if (auto marker = dataPath("start-hidden"); marker && ::access(marker->c_str(), F_OK) == 0) {
    (void)base::fs::Remove(*marker);
    hidden = true;
  }
}

// A healthy start returns without editing the record, and a program that is shutting down is not
// counted as failed. `attempt` is for the log only.
void Updates::WatchUpdatedApp(const std::string& version, uint32_t attempt) {
  base::Time deadline = settings_.clock->Now() + kHealthWait;
  if (waitOn(healthSignal_, deadline, [&] { return healthy.load(); }, base::Duration())) return;
  if (ctx_.Done() || !settings_.dataDir) return;
  bool rollBack = false;
  (void)ModifyUpdateState(*dataPath("update-state.json"), [&](ShellUpdateState& s) {
    // Looked at afresh because the record may have changed during the 45 s. After a silent first
    // start the count is 1 and nothing happens; after a silent second it is 2 and the version goes
    // bad.
    if (s.pendingVersion != version || s.attempts < 2) return false;
    AddBadVersion(s, version);
    s.pendingVersion.clear();
    s.attempts = 0;
    rollBack = true;
    return true;
  });
  if (!rollBack) return;
  log(fmt::format("[updater] {} did not report health-ok within {}s (attempt {}); rolling back", version,
                  kHealthWaitSeconds, attempt));
  RollbackFromPrev();
}

// Returns only when the roll-back did not lead to a restart. beforeExit has run by then in each
// case, which is why CheckUpdatedStart calls clearQuitting afterwards.
void Updates::RollbackFromPrev() {
  if (hooks_.beforeExit) hooks_.beforeExit();
  if (settings_.programPath.empty()) return;
  const std::string folder = folderOf(settings_.programPath);
  if (folder.empty()) return;
  const std::string prev = base::fs::Join(folder, ".prev");
  auto fail = [&](const std::string& why) { log("[updater] rollback from .prev failed: " + why); };
  struct stat st;
  if (::stat(prev.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("backup directory not found: " + prev);
  DIR* dir = ::opendir(prev.c_str());
  if (!dir) return fail(base::ErrnoText(errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name.empty() || name == "." || name == "..") continue;
    if (isRegularFile(base::fs::Join(prev, name))) names.push_back(name);
  }
  ::closedir(dir);
  int restored = 0;
  for (const auto& name : names) {
    const std::string target = base::fs::Join(folder, name);
    // The present file is moved aside as "<name>.broken" instead of being written over: the
    // running program keeps using it under the new name while the old version takes its place.
    // Only the latest such copy is kept.
    if (::access(target.c_str(), F_OK) == 0) {
      const std::string broken = target + ".broken";
      (void)::unlink(broken.c_str());
      (void)::rename(target.c_str(), broken.c_str());
    }
    if (auto ok = copyFile(base::fs::Join(prev, name), target); !ok)
      return fail(fmt::format("restore {}: {}", target, ok.error().message()));
    ++restored;
  }
  if (restored == 0) return fail("no backup binaries found in " + prev);
  log(fmt::format("[updater] restored {} file(s) from .prev; restarting", restored));
  if (hooks_.restartProgram) hooks_.restartProgram(hooks_.argv);
  // Reached only if restartProgram comes back or is not set.
  fail("restart failed");
}

}  // namespace desktop
