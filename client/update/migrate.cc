// The old client's side of moving to a successor app (move.h has the other side).
#include "base/fs.h"
#include "base/log.h"
#include "base/strconv.h"
#include "client/settings/self_path.h"
#include "client/update/move.h"
#include "client/update/move_records.h"
#include "client/update/self_update.h"
#include "client/update/version_order.h"

namespace client {
namespace {

constexpr base::Duration kInstallerLimit = base::kMinute * 10;
constexpr base::Duration kDefaultReadyWait = base::kSecond * 45;

// Removes the staging folder on every way out of a move.
struct stagingFolder {
  // Empty until there is a folder to remove.
  std::string path;
  ~stagingFolder() {
    if (!path.empty()) (void)base::fs::RemoveAll(path);
  }
};

}  // namespace

base::Result<void> Updater::Migrate(const base::Context& ctx, bool hidden) {
  // opM_ is held for the whole move, download and waiting included, so two moves cannot overlap.
  // mu_ is held just long enough to copy the fields, so its other users do not wait for the move.
  std::lock_guard op(opM_);
  std::optional<Successor> next;
  std::optional<ReleaseFile> file;
  {
    std::lock_guard lock(mu_);
    next = next_;
    file = nextFile_;
  }
  if (!next || !file) return base::Error("no app to move to on this system");
  std::shared_ptr<appSystem> apps = sys ? sys : std::make_shared<linuxApps>();
  const base::Clock& clock = *Clock;
  const std::string& name = next->Name;

  installedApp found = apps->installed(name);
  stagingFolder staging;
  // A successor that is installed and not older than the release is started as it is, without a
  // download.
  if (found.program.empty() || versionNewer(next->Version, found.version)) {
    // The version names a folder: one that is no plain name could reach outside Stage.
    const std::string folderName = name + "-" + next->Version;
    if (!safeName(folderName)) return base::Errorf("invalid successor version {}", base::Quote(next->Version));
    const std::string folder = base::fs::Join(Stage, folderName);
    // An earlier try at the same version may have left files here; the installer starts from an
    // empty folder.
    if (auto ok = base::fs::RemoveAll(folder); !ok) return ok.error();
    if (auto ok = base::fs::MkdirAll(folder, 0700); !ok) return ok.error();
    // From here on every return removes the folder and the installer in it.
    staging.path = folder;
    const std::string installer = base::fs::Join(folder, file->Name);
    auto got = fetch.GetAny(ctx, installer,
                            asset{.URL = file->URL, .SHA256 = file->SHA256, .Size = file->Size, .Mirrors = file->Mirrors});
    if (!got) return got.error();
    auto [installCtx, cancel] = base::WithTimeout(ctx, kInstallerLimit);
    auto ran = apps->runInstaller(installCtx, installer);
    cancel();
    if (!ran) return ran.error().wrap("installing " + name);
    // Looked up again, because only now can the installed program's path be known.
    found = apps->installed(name);
    if (found.program.empty()) return base::Errorf("{} was installed but its program was not found", name);
  }
  if (DataDir.empty()) return base::Error("move: no data folder");
  const std::string& program = found.program;

  // The record has to be on disk before the successor starts: AnnounceReady marks an existing
  // record and creates none, so without it the wait below could only run out.
  if (auto ok = writeMoving(DataDir, {.Exe = program, .At = clock.Now()}); !ok) return ok.error();
  std::vector<std::string> args = AppArgs;
  if (hidden) args.emplace_back("--hidden");
  if (auto ok = apps->start(program, args); !ok) {
    (void)base::fs::Remove(base::fs::Join(DataDir, kMovingFile));
    return ok.error().wrap("starting " + name);
  }
  const base::Duration wait = readyWait > base::Duration() ? readyWait : kDefaultReadyWait;
  // The answer is kept in a variable because the record is removed next, whether the successor
  // answered or not.
  const bool ready = waitReady(ctx, DataDir, wait, clock);
  (void)base::fs::Remove(base::fs::Join(DataDir, kMovingFile));
  if (!ready) {
    return base::Errorf("{} did not start (no answer in {}); this client keeps running", name, wait.String());
  }

  // From here on the successor runs: what fails is logged and does not undo the move.
  if (Autostart && Autostart->Enabled()) {
    // A copy is changed, so the updater's own Autostart member stays as it was.
    client::Autostart moved = *Autostart;
    moved.Exe = program;
    moved.Args = AppArgs;
    if (auto ok = moved.Enable(); !ok) base::log::Warn("move: start at sign-in", {{"err", ok.error()}});
  }
  movedRecord rec{.Name = name, .Version = next->Version, .Exe = program, .From = selfProgram().value_or(""),
                  .At = clock.Now()};
  if (auto ok = writeMoved(DataDir, rec); !ok) base::log::Warn("move: moved.json", {{"err", ok.error()}});
  base::log::Info("moved", {{"to", program}, {"version", next->Version}});
  {
    // Set before Moved runs; from now on AutoMigrate finds movedTo_ filled and does nothing.
    std::lock_guard lock(mu_);
    movedTo_ = program;
  }
  if (Moved) Moved();
  return base::Ok();
}

// Succeeds without a move when Auto is unset or answers false, when no successor is known, or when
// the move is done. mu_ is released before Migrate, which locks it itself.
base::Result<void> Updater::AutoMigrate(const base::Context& ctx) {
  if (!Auto || !Auto()) return base::Ok();
  {
    std::lock_guard lock(mu_);
    if (!next_ || !movedTo_.empty()) return base::Ok();
  }
  if (auto ok = Migrate(ctx, Hidden); !ok) return note(ok.error());
  return base::Ok();
}

}  // namespace client
