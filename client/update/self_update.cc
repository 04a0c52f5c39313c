/*
 * Drives a headless client's updates as a loop of check, install and move. A check stores the
 * release it found under mu_; staging copies that out under the lock and then downloads without
 * it, so View can answer during a long download. Install holds opM_ from start to end and takes
 * mu_ inside it for short moments, so opM_ comes first in the lock order. A check has to find a
 * release before an install has work to do, and Run keeps that order. Failures reach the view
 * through err_, which the next good check clears.
 */
#include "client/update/self_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/errno_text.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/strconv.h"
#include "client/update/pubkeys.h"
#include "client/update/release_fetch.h"
#include "client/update/update_state.h"
#include "client/update/version_order.h"

namespace client {
namespace {

constexpr base::Duration kReleaseManifestTimeout = base::kSecond * 30;
constexpr base::Duration kReleaseFirstPass = base::kSecond * 10;
// Bounds one whole check, the mirrors included, where kReleaseManifestTimeout is the time-out of
// the manifest client.
constexpr base::Duration kReleaseCheckLimit = base::kSecond * 30;
constexpr base::Duration kInstallLimit = base::kMinute * 20;
// 15 minutes, less than the 20 of kInstallLimit, whose context the wait is derived from when Run
// starts the install.
constexpr base::Duration kDrainLimit = base::kSecond * 900;
// What a service manager takes for "start me again".
constexpr int kRestartCode = 75;

// Reads errno, so it has to run before another call, such as close or unlink, can change it.
base::Error fileError(std::string_view what, const std::string& path) {
  return base::Errorf("{} {}: {}", what, path, base::ErrnoText(errno));
}

bool isDir(const std::string& path) {
  // lstat does not follow links: a link to a folder counts as no folder, and so does a path that
  // does not exist.
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The names in a folder, in name order.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  try {
    // With `ec` a folder that cannot be opened gives an empty list, but stepping to the next entry
    // can still throw, hence the catch.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  } catch (const std::filesystem::filesystem_error&) {
    // A folder that cannot be read to its end lists what was read.
  }
  // The system lists a folder in no fixed order; sorting makes the order in which files are
  // swapped the same on each run.
  std::sort(out.begin(), out.end());
  return out;
}

// The files of a staged release that are put in place: no folders, only safe names.
std::vector<std::string> stagedFiles(const std::string& staged) {
  std::vector<std::string> out;
  for (std::string& name : entries(staged)) {
    if (safeName(name) && !isDir(base::fs::Join(staged, name))) out.push_back(std::move(name));
  }
  return out;
}

bool underServiceManager() {
  const char* id = std::getenv("INVOCATION_ID");
  // A variable that is set but empty counts as no service manager.
  return id != nullptr && *id != '\0';
}

}  // namespace

std::optional<std::pair<Successor, ReleaseFile>> successorFor(const Release& rel) {
  if (!rel.Successor) return std::nullopt;
  const Successor& s = *rel.Successor;
  if (s.Name.empty() || s.Version.empty() || !safeName(s.Name)) return std::nullopt;
  auto files = s.Files.find(std::string(kBuildKey));
  // The size test comes before the name test, so an empty list is never indexed.
  if (files == s.Files.end() || files->second.size() != 1 || !safeName(files->second[0].Name)) return std::nullopt;
  return std::make_pair(s, files->second[0]);
}

base::Result<void> copyFile(const std::string& src, const std::string& dst) {
  // The source is opened first, so a missing one leaves `dst` untouched.
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fileError("open", src);
  struct stat st;
  // Keeps the permission bits together with set-id and sticky; 0644 stands in when the source's
  // mode cannot be read.
  const mode_t mode = ::fstat(in, &st) == 0 ? (st.st_mode & 07777) : 0644;
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    base::Error err = fileError("create", dst);
    ::close(in);
    return err;
  }
  // Takes an error that is already built, so the calls in here cannot change the errno it reports.
  auto fail = [&](base::Error err) -> base::Result<void> {
    ::close(in);
    ::close(out);
    ::unlink(dst.c_str());
    return err;
  };
  char buf[64 << 10];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fileError("read", src));
    if (n == 0) break;
    // A write may take less than it was given: of 65536 bytes the first may take 40000, then `off`
    // is 40000 and the next round offers the other 25536.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, size_t(n - off));
      if (w < 0 && errno == EINTR) continue;
      // Zero bytes written counts as a failure too, as going on could loop forever without
      // progress.
      if (w <= 0) return fail(fileError("write", dst));
      off += w;
    }
  }
  ::close(in);
  (void)::fchmod(out, mode);  // the umask may have narrowed it
  if (::close(out) != 0) return fileError("close", dst);
  return base::Ok();
}

std::shared_ptr<Updater> NewUpdater(const std::string& url, std::string_view keyText, std::string_view current,
                                    const std::string& dir, const std::string& stage,
                                    const std::vector<std::string>& sites) {
  std::vector<std::string> pubs = ParsePubKeys(keyText);
  // Callers must expect null: there is no updater without a key to verify manifests with.
  if (pubs.empty()) return nullptr;
  auto u = std::make_shared<Updater>();
  ManifestSources src = manifestSources(sites, kManifestPath, url);
  u->URL = std::move(src.URL);
  u->Mirrors = std::move(src.Mirrors);
  u->Pubs = std::move(pubs);
  u->Current = current;
  u->Dir = dir;
  u->Stage = stage;
  u->Client = std::make_shared<base::http::Client>(base::http::ClientOptions{.timeout = kReleaseManifestTimeout});
  u->fetch = NewFetcher();
  return u;
}

std::string Updater::statePath() const {
  // An empty result means that no state is kept, and a check then skips both the bad versions and
  // the rollout share. A versioned install does have a path, since ReleasesDir is the last
  // fallback.
  if (!StatePath.empty()) return StatePath;
  if (!DataDir.empty()) return base::fs::Join(DataDir, "update-state.json");
  if (!ReleasesDir.empty()) return base::fs::Join(ReleasesDir, "update-state.json");
  return "";
}

base::Error Updater::note(base::Error err) {
  // mu_ is not recursive, so callers must not hold it. The error is handed back so that a caller
  // can record and return it in one step.
  std::lock_guard lock(mu_);
  err_ = err.message();
  return err;
}

base::Result<void> Updater::Check(const base::Context& ctx) {
  // Each source that fails overwrites err_, so when none works the view shows the failure of the
  // last one tried.
  return firstSource(URL, Mirrors, [&](const std::string& src) { return check(ctx, src); });
}

base::Result<void> Updater::check(const base::Context& ctx, const std::string& url) {
  auto rel = fetchRelease(*Client, ctx, url, Pubs, "update manifest");
  if (!rel) return note(rel.error());
  // Both callbacks run before mu_ is taken, so they may call View without a deadlock. They also
  // run for a release that is not taken below.
  if (LearnEndpoints) LearnEndpoints(rel->Version, rel->Endpoints);
  if (LearnOnions) LearnOnions(rel->Version, rel->Onions);

  std::lock_guard lock(mu_);
  err_.clear();
  // The successor is set anew from each verified manifest and does not depend on whether the
  // release itself is taken.
  next_.reset();
  nextFile_.reset();
  if (auto s = successorFor(*rel)) {
    next_ = std::move(s->first);
    nextFile_ = std::move(s->second);
  }
  bool take = versionNewer(rel->Version, Current);
  const std::string state = statePath();
  if (take && !state.empty()) {
    // A record that cannot be loaded blocks nothing: the release is then judged as if no version
    // were marked bad.
    if (auto rec = LoadUpdateState(state); rec) {
      const auto& bad = rec->BadVersions;
      if (std::find(bad.begin(), bad.end(), rel->Version) != bad.end()) take = false;
    }
    if (take && rel->RolloutPct) {
      // Without a usable install ID the rollout share is not applied and the release stays
      // eligible.
      InstallID id = EnsureInstallID(state);
      if (!id.err && !id.id.empty() && !InRollout(id.id, rel->Version, rel->RolloutPct)) take = false;
    }
  }
  auto files = rel->Files.find(std::string(kBuildKey));
  if (take && files != rel->Files.end() && !files->second.empty()) {
    // `files` points into `rel`, so the list is copied before `rel` is moved away.
    files_ = files->second;
    latest_ = std::move(*rel);
  } else {
    // A release found earlier is dropped as well, so a version that has since been withdrawn is no
    // longer offered.
    latest_.reset();
    files_.clear();
  }
  return base::Ok();
}

UpdateView Updater::View() const {
  std::lock_guard lock(mu_);
  UpdateView v;
  if (latest_) {
    v.Available = latest_->Version;
    v.Notes = latest_->Notes;
  }
  // A check does not touch staged_, so an installed version stays in the view through later
  // checks.
  v.Staged = staged_;
  v.Error = err_;
  if (next_) {
    v.Successor = SuccessorView{.Name = next_->Name, .Title = next_->Title, .Version = next_->Version,
                                .Notes = next_->Notes, .Started = !movedTo_.empty()};
  }
  return v;
}

base::Result<std::string> Updater::Stage1(const base::Context& ctx) {
  std::string version;
  std::vector<ReleaseFile> files;
  std::vector<std::string> releaseMirrors;
  {
    std::lock_guard lock(mu_);
    if (!latest_) return base::Error("no newer release");
    version = latest_->Version;
    releaseMirrors = latest_->Mirrors;
    files = files_;
  }
  // The version becomes a folder name that is deleted and created below, so it must be a safe name
  // before it is joined to a path.
  if (!safeName(version)) return base::Errorf("invalid release version {}", base::Quote(version));
  const std::string folder = base::fs::Join(Stage, version);
  // Clears what an earlier try left, for instance one whose files were staged but could not be put
  // in place.
  if (auto ok = base::fs::RemoveAll(folder); !ok) return ok.error();
  if (auto ok = base::fs::MkdirAll(folder, 0700); !ok) return ok.error();
  for (const ReleaseFile& f : files) {
    // One bad name or failed download refuses the whole release and removes the folder, so the
    // caller gets the full set of files or none.
    auto got = safeName(f.Name)
                   ? fetchReleaseFile(fetch, ctx, folder, f, releaseMirrors)
                   : base::Result<void>(base::Errorf("release file name {} is not allowed", base::Quote(f.Name)));
    if (!got) {
      (void)base::fs::RemoveAll(folder);
      return got.error();
    }
  }
  return folder;
}

base::Result<void> Updater::Install(const base::Context& ctx) {
  // A second caller waits here for a running install; if that one succeeded with the same version,
  // it then returns at the staged_ test without a download.
  std::lock_guard op(opM_);
  std::string version;
  {
    std::lock_guard lock(mu_);
    if (!latest_) return base::Error("no newer release");
    version = latest_->Version;
    if (staged_ == version) return base::Ok();
  }
  auto staged = Stage1(ctx);
  if (!staged) return staged.error();
  auto applied = ReleasesDir.empty() ? Apply(*staged) : applyVersioned(*staged, version);
  if (!applied) return applied.error();
  (void)base::fs::RemoveAll(*staged);
  std::lock_guard lock(mu_);
  // Set after the files are in place, so a failed install leaves it unchanged and the next pass of
  // Run tries again.
  staged_ = version;
  return base::Ok();
}

base::Result<void> Updater::applyVersioned(const std::string& staged, const std::string& version) {
  if (!safeName(version)) return base::Errorf("invalid release version {}", base::Quote(version));
  const std::string target = base::fs::Join(base::fs::Join(ReleasesDir, "releases"), version);
  // Empties a folder that an earlier try may have half filled; "current" does not point to this
  // version before the switch below.
  if (auto ok = base::fs::RemoveAll(target); !ok) return ok.error();
  if (auto ok = base::fs::MkdirAll(target, 0755); !ok) return ok.error();
  // A program's folder is open to whoever runs it, whatever mask this process keeps for
  // its data folder; the files keep the modes they were fetched with.
  if (::chmod(target.c_str(), 0755) != 0) return base::Errorf("chmod {}: {}", target, base::ErrnoText(errno));
  for (const std::string& name : stagedFiles(staged)) {
    const std::string from = base::fs::Join(staged, name), to = base::fs::Join(target, name);
    // A rename works only within one file system; when staging and releases lie on different ones,
    // the file is copied and then removed.
    if (::rename(from.c_str(), to.c_str()) == 0) continue;
    if (auto ok = copyFile(from, to); !ok) return ok.error();
    (void)base::fs::Remove(from);
  }
  // Comes after the last file, so a failure up to here leaves "current" on the old version.
  if (auto ok = SwapCurrentSymlink(ReleasesDir, version); !ok) return ok.error();
  if (const std::string state = statePath(); !state.empty()) {
    if (auto ok = RecordPendingUpdate(state, Current, version); !ok) return ok.error();
  }
  return base::Ok();
}

base::Result<void> Updater::Apply(const std::string& staged) {
  struct swapped {
    std::string dest, old;
    bool hadOld;
  };
  if (Dir.empty()) return base::Error("the program's folder is not known");
  std::vector<swapped> done;
  // A failure leaves the folder as it was: every file swapped so far goes back.
  auto undo = [&](base::Error err) -> base::Result<void> {
    // Newest first. If the second of two files fails, `done` holds the first with hadOld set, and
    // its ".old" is renamed back over the new file; a file that had no predecessor is deleted.
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      if (it->hadOld) {
        (void)::rename(it->old.c_str(), it->dest.c_str());
      } else {
        (void)::unlink(it->dest.c_str());
      }
    }
    return err;
  };
  for (const std::string& name : stagedFiles(staged)) {
    const std::string from = base::fs::Join(staged, name);
    const std::string dest = base::fs::Join(Dir, name), old = dest + ".old";
    (void)base::fs::Remove(old);
    struct stat st;
    // lstat sees a dangling link as existing too, so it is moved aside and can be put back.
    const bool exists = ::lstat(dest.c_str(), &st) == 0;
    if (exists && ::rename(dest.c_str(), old.c_str()) != 0) return undo(fileError("rename", dest));
    // There is no copy as a fallback here, so the staging folder must be on the same file system
    // as Dir.
    if (::rename(from.c_str(), dest.c_str()) != 0) {
      base::Error err = fileError("rename", from);
      // This file is not in `done` yet, so undo would miss it: its old copy goes back here first.
      if (exists) (void)::rename(old.c_str(), dest.c_str());
      return undo(err);
    }
    done.push_back({dest, old, exists});
  }
  return base::Ok();
}

base::Result<void> Updater::AutoInstall(const base::Context& ctx) {
  if (!Auto || !Auto()) return base::Ok();
  {
    std::lock_guard lock(mu_);
    // No release is the normal case for an automatic pass, whereas Install reports it as an error.
    if (!latest_) return base::Ok();
  }
  if (auto ok = Install(ctx); !ok) return note(ok.error());
  if (ReleasesDir.empty()) return base::Ok();  // the new files run from the next start on
  // Without a service manager nobody would start the new version after an exit, and a
  // drain left on would refuse all work until someone restarts by hand: the version
  // waits for the next start instead, which the view's "staged" tells the pages.
  if (!underServiceManager()) return base::Ok();
  if (Drain) {
    auto [limited, cancel] = base::WithTimeout(ctx, kDrainLimit);
    auto drained = Drain->Wait(limited);
    cancel();
    // The process stays up. On the next pass Install finds the version staged and returns at once,
    // and the drain is tried again.
    if (!drained) return note(drained.error());
  }
  // The _exit below runs no destructors or exit handlers, so whatever must be finished has to be
  // done before it.
  base::log::Info("update: installed; restarting into the new version", {{"version", View().Staged}});
  ::_exit(kRestartCode);
}

void Updater::CleanOld() {
  if (Dir.empty()) return;
  for (const std::string& name : entries(Dir)) {
    // Goes by the ending alone and removes folders as well; a name that is just ".old" is kept by
    // the length test.
    if (name.size() > 4 && name.ends_with(".old")) (void)base::fs::RemoveAll(base::fs::Join(Dir, name));
  }
}

void Updater::Run(const base::Context& ctx, base::Duration interval) {
  // Must come before the first install, whose own ".old" files are to stay until the next start.
  CleanOld();
  if (Clock->Sleep(ctx, kReleaseFirstPass)) return;
  for (;;) {
    auto [checkCtx, cancelCheck] = base::WithTimeout(ctx, kReleaseCheckLimit);
    auto checked = Check(checkCtx);
    cancelCheck();
    // After a failed check both install and move wait for the next pass, even if an earlier check
    // had found a release.
    if (checked) {
      auto [installCtx, cancelInstall] = base::WithTimeout(ctx, kInstallLimit);
      if (auto r = AutoInstall(installCtx); !r) base::log::Warn("update: install failed", {{"err", r.error()}});
      cancelInstall();
      auto [moveCtx, cancelMove] = base::WithTimeout(ctx, kInstallLimit);
      (void)AutoMigrate(moveCtx);  // the view carries a failure
      cancelMove();
    }
    // The interval counts from the end of a pass, so a long install pushes the next check back.
    if (Clock->Sleep(ctx, interval)) return;
  }
}

}  // namespace client
