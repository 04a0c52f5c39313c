/*
 * Keeps the trial of a newly installed version on disk and moves the links of a versioned install.
 * RecordPendingUpdate opens a trial, BeginStartupCheck counts its starts, and either
 * ConfirmStartupHealthy or the third start closes it. These functions hold the record's lock from
 * load to save, since the whole file is rewritten from the struct in memory. Files and links alike
 * are made under a temporary name and then renamed into place.
 */
#include "client/update/update_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/errno_text.h"
#include "base/fs.h"
#include "base/time.h"
#include "client/update/record_lock.h"
#include "client/update/release.h"

namespace client {
namespace {

base::Error sysError(std::string_view what, const std::string& path) {
  return base::Errorf("{} {}: {}", what, path, base::ErrnoText(errno));
}

// The desktop program writes every member, with "" and 0 for the empty ones.
bool startedAtEmpty(const base::json::Raw& raw) {
  // The member can be text or a number, so its raw JSON is compared and no type has to be chosen.
  return raw.empty() || raw.bytes() == "null" || raw.bytes() == "\"\"" || raw.bytes() == "0";
}

using recordLock = RecordLock;

// BadVersions and InstallID stay, because they outlive a single trial.
void clearPending(UpdateState& s) {
  s.PendingVersion.clear();
  s.PreviousVersion.clear();
  s.Attempts = 0;
  s.StartedAt = {};
}

}  // namespace

void UpdateState::ReadJSON(const base::json::Reader& r) {
  r.get("pending_version", PendingVersion);
  r.get("previous_version", PreviousVersion);
  r.get("attempts", Attempts);
  r.get("bad_versions", BadVersions);
  r.get("started_at", StartedAt);
  if (startedAtEmpty(StartedAt)) StartedAt = {};
  r.get("install_id", InstallID);
}

std::string EncodeUpdateState(const UpdateState& s) {
  // The ordered form keeps members in the order they are set here.
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  if (!s.PendingVersion.empty()) o["pending_version"] = s.PendingVersion;
  if (!s.PreviousVersion.empty()) o["previous_version"] = s.PreviousVersion;
  if (s.Attempts != 0) o["attempts"] = s.Attempts;
  if (!s.BadVersions.empty()) o["bad_versions"] = s.BadVersions;
  if (!startedAtEmpty(s.StartedAt)) o["started_at"] = s.StartedAt;
  if (!s.InstallID.empty()) o["install_id"] = s.InstallID;
  return base::json::Indented(o, "  ") + "\n";
}

base::Result<UpdateState> LoadUpdateState(const std::string& path) {
  if (path.empty()) return UpdateState{};
  auto text = base::fs::ReadFile(path);
  if (!text) {
    if (text.error().is(base::fs::ErrNotExist)) return UpdateState{};
    return text.error();
  }
  UpdateState s;
  if (auto ok = base::json::Decode(*text, s); !ok) return ok.error();
  return s;
}

base::Result<void> replaceFile(const std::string& path, std::string_view tempPrefix, std::string_view data) {
  const std::string dir = parentFolder(path);
  if (auto ok = base::fs::MkdirAll(dir, 0700); !ok) return ok.error();
  std::string tmp = base::fs::Join(dir, std::string(tempPrefix) + "XXXXXX.tmp");
  // The 4 is the length of ".tmp", which follows the six X. mkstemps fills in the X within tmp
  // itself, so later uses name the real file.
  const int fd = ::mkstemps(tmp.data(), 4);
  if (fd < 0) return sysError("create", tmp);
  auto fail = [&](base::Error err) -> base::Result<void> {
    ::unlink(tmp.c_str());
    return err;
  };
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 counts as a failure too; otherwise the loop could go on without progress.
    if (n <= 0) {
      // The error is built before close, which may overwrite errno.
      base::Error err = sysError("write", tmp);
      ::close(fd);
      return fail(err);
    }
    // A write may take only part of the data; the next round sends what is left.
    rest.remove_prefix(size_t(n));
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) {
    base::Error err = sysError("sync", tmp);
    ::close(fd);
    return fail(err);
  }
  if (::close(fd) != 0) return fail(sysError("close", tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(sysError("rename", path));
  return base::Ok();
}

base::Result<void> SaveUpdateState(const std::string& path, const UpdateState& s) {
  if (path.empty()) return base::Ok();
  return replaceFile(path, ".update-state-", EncodeUpdateState(s));
}

InstallID EnsureInstallID(const std::string& path) {
  // Declared outside the block so that the lock lasts through the save below. With an empty path
  // nothing is locked, loaded or saved, and each call makes a new id.
  std::optional<recordLock> lock;
  if (!path.empty()) {
    auto l = recordLock::Take(path);
    if (!l) return {"", l.error()};
    lock.emplace(std::move(*l));
  }
  UpdateState s = LoadUpdateState(path).value_or(UpdateState{});
  if (!s.InstallID.empty()) return {s.InstallID, std::nullopt};
  s.InstallID = base::HexEncode(base::crypto::RandomBytes(16));
  InstallID out{s.InstallID, std::nullopt};
  if (auto ok = SaveUpdateState(path, s); !ok) out.err = ok.error();
  return out;
}

bool InRollout(std::string_view installID, std::string_view version, std::optional<int64_t> pct) {
  if (!pct) return true;
  if (*pct <= 0) return false;
  if (*pct >= 100) return true;
  // The version is part of the text, so one installation can be early for one release and late for
  // another.
  const std::string sum = base::crypto::SHA256(std::string(installID) + ":" + std::string(version));
  // First bytes 0x12 and 0x34 give 4660, hence bucket 60: in at 61 percent, out at 60. The casts
  // to uint8_t keep a byte of 0x80 or more from turning negative where char is signed.
  const unsigned bucket = ((unsigned(uint8_t(sum[0])) << 8) | uint8_t(sum[1])) % 100;
  return int64_t(bucket) < *pct;
}

base::Result<void> RecordPendingUpdate(const std::string& path, std::string_view running, std::string_view installed) {
  std::optional<recordLock> lock;
  if (!path.empty()) {
    auto l = recordLock::Take(path);
    if (!l) return l.error();
    lock.emplace(std::move(*l));
  }
  UpdateState s = LoadUpdateState(path).value_or(UpdateState{});
  s.PendingVersion = installed;
  s.PreviousVersion = running;
  // Recording the same version again gives it two fresh starts.
  s.Attempts = 0;
  // Going through whole seconds drops any fraction from the text.
  s.StartedAt = base::json::Raw::Encode(base::Time::Unix(base::SystemClock().Now().UnixSeconds()).RFC3339());
  return SaveUpdateState(path, s);
}

base::Result<Rollback> BeginStartupCheck(const std::string& path, std::string_view version) {
  if (path.empty()) return Rollback{};
  auto lock = recordLock::Take(path);
  if (!lock) return lock.error();
  auto s = LoadUpdateState(path);
  // Unlike in EnsureInstallID, a record that does not decode is an error here and the file is left
  // as it was.
  if (!s) return s.error();
  if (s->PendingVersion.empty() || s->PendingVersion != version) return Rollback{};
  // Attempts goes from 0 to 1 and from 1 to 2; the third start finds 2 and falls through to the
  // roll-back. The count is saved before the caller goes on, so a start that crashes later has
  // still been counted.
  if (s->Attempts < 2) {
    s->Attempts++;
    if (auto ok = SaveUpdateState(path, *s); !ok) return ok.error();
    return Rollback{};
  }
  // A version that failed before and was installed again is already listed and must not be added
  // twice.
  if (std::find(s->BadVersions.begin(), s->BadVersions.end(), s->PendingVersion) == s->BadVersions.end()) {
    s->BadVersions.push_back(s->PendingVersion);
  }
  // The previous version is copied out before clearPending empties it.
  Rollback r{.rolledBack = true, .previous = s->PreviousVersion};
  clearPending(*s);
  if (auto ok = SaveUpdateState(path, *s); !ok) return ok.error();
  return r;
}

base::Result<void> ConfirmStartupHealthy(const std::string& path, std::string_view version) {
  if (path.empty()) return base::Ok();
  auto lock = recordLock::Take(path);
  if (!lock) return lock.error();
  auto s = LoadUpdateState(path);
  if (!s) return s.error();
  // Another version's healthy start proves nothing about the pending one, so its trial stays open.
  if (s->PendingVersion.empty() || (!version.empty() && version != s->PendingVersion)) return base::Ok();
  clearPending(*s);
  return SaveUpdateState(path, *s);
}

base::Result<Rollback> CheckHeadlessStartupRollback(const std::string& releasesBase, const std::string& path,
                                                    std::string_view version) {
  auto r = BeginStartupCheck(path, version);
  if (!r) return r.error();
  if (!r->rolledBack) return Rollback{};
  auto target = RollbackCurrentSymlink(releasesBase);
  if (!target) return target.error();
  // This is the link's target, such as "releases/1.0.0", and not the bare version kept in the
  // record.
  return Rollback{.rolledBack = true, .previous = *target};
}

base::Result<void> atomicSymlink(const std::string& target, const std::string& link) {
  // The name is fixed, so a leftover of an interrupted run is unlinked first; symlink refuses a
  // name that exists.
  const std::string tmp = link + ".tmp";
  if (auto ok = base::fs::MkdirAll(parentFolder(link), 0755); !ok) return ok.error();
  ::unlink(tmp.c_str());
  if (::symlink(target.c_str(), tmp.c_str()) != 0) return sysError("symlink", tmp);
  if (::rename(tmp.c_str(), link.c_str()) == 0) return base::Ok();
  // A folder in the link's place cannot be renamed over; out of the way with it.
  base::Error first = sysError("rename", link);
  ::unlink(link.c_str());
  ::rmdir(link.c_str());
  // rmdir takes away only an empty folder. One with contents stays, this rename fails as well, and
  // the caller gets the first error.
  if (::rename(tmp.c_str(), link.c_str()) == 0) return base::Ok();
  ::unlink(tmp.c_str());
  return first;
}

namespace {

std::optional<std::string> readLink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  // readlink adds no terminating zero, so the length must come from its result.
  return std::string(buf, size_t(n));
}

}  // namespace

base::Result<std::string> SwapCurrentSymlink(const std::string& releasesBase, std::string_view version) {
  if (!safeName(version)) return base::Error("invalid release version name");
  const std::string current = base::fs::Join(releasesBase, "current");
  std::string old = readLink(current).value_or("");
  if (!old.empty()) {
    // "prev" is set before "current" moves. If this step fails, "current" still points at the old
    // release.
    if (auto ok = atomicSymlink(old, base::fs::Join(releasesBase, "prev")); !ok) return ok.error();
  }
  // The target is relative and resolved from the link's own folder, so the whole base can be moved
  // without breaking it.
  if (auto ok = atomicSymlink("releases/" + std::string(version), current); !ok) return ok.error();
  return old;
}

base::Result<std::string> RollbackCurrentSymlink(const std::string& releasesBase) {
  auto target = readLink(base::fs::Join(releasesBase, "prev"));
  if (!target) return base::Error("no previous release symlink to roll back to");
  // "prev" is left alone, so afterwards both links name the same release and a second roll-back
  // changes nothing.
  if (auto ok = atomicSymlink(*target, base::fs::Join(releasesBase, "current")); !ok) return ok.error();
  return *target;
}

}  // namespace client
