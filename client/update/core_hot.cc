/*
 * Keeps a core build up to date in two steps: a check fetches a verified manifest and decides
 * whether its release is worth taking, and staging downloads that release and makes it the active
 * one. The decision is kept in `latest_` and `files_` under `mu_`, from which staging takes
 * copies, so a check can run during a long download. On disk the order is fixed: complete folder,
 * then pointer, then pending record, then the callback. `Run` repeats both steps until its context
 * ends.
 */
#include "client/update/core_hot.h"


#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/errno_text.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "client/update/pubkeys.h"
#include "client/update/release_fetch.h"
#include "client/update/update_state.h"
#include "client/update/version_order.h"

namespace client {
namespace {

constexpr base::Duration kCoreManifestTimeout = base::kSecond * 30;
constexpr base::Duration kCoreFirstPass = base::kSecond * 30;
// Bounds a whole check, the URL and its mirrors together.
constexpr base::Duration kCoreCheckLimit = base::kSecond * 30;
// Covers all files of a release together, not each one.
constexpr base::Duration kStageLimit = base::kMinute * 10;

// The cast matters: `tolower` is undefined for the negative values a plain char can have.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string coresDir(const std::string& dataDir) { return base::fs::Join(dataDir, "cores"); }

std::string randomPart() { return base::HexEncode(base::crypto::RandomBytes(6)); }

}  // namespace

// Any other text, a misspelt channel included, means "stable" and raises no error.
std::string coreChannel() {
  const char* env = std::getenv("TEMBRA_UPDATE_CHANNEL");
  return lower(base::TrimSpace(env != nullptr ? env : "")) == "canary" ? "canary" : "stable";
}

std::string CoreStatePath(const std::string& dataDir) { return base::fs::Join(coresDir(dataDir), "update-state.json"); }
std::string CoreActivePath(const std::string& dataDir) { return base::fs::Join(coresDir(dataDir), "active.json"); }

base::Result<void> WriteActiveCorePointer(const std::string& dataDir, std::string_view version,
                                          std::string_view sha256) {
  if (auto ok = base::fs::MkdirAll(coresDir(dataDir), 0700); !ok) return ok.error();
  // The ordered type keeps "version" first; the plain JSON type would sort "sha256" ahead of it.
  nlohmann::ordered_json j = {{"version", version}, {"sha256", sha256}};
  return replaceFile(CoreActivePath(dataDir), ".active-", base::json::Indented(j, "  ") + "\n");
}

// The handler's third parameter, the client's own way onward, is left uncalled, so `transport`
// alone answers. A request with a 5-second limit keeps it; zero or less counts as none.
void sendThrough(base::http::Client& c, base::http::RoundTripFunc transport, base::Duration timeout) {
  c.Use([transport = std::move(transport), timeout](const base::Context& ctx, base::http::ClientRequest req,
                                                     const base::http::RoundTripFunc&) {
    if (req.timeout <= base::Duration{}) req.timeout = timeout;
    return transport(ctx, std::move(req));
  });
}

std::shared_ptr<CoreHotUpdater> NewCoreHotUpdater(const std::string& url, std::string_view keyText,
                                                  std::string_view current, const std::string& dataDir,
                                                  const std::vector<std::string>& sites) {
  std::vector<std::string> pubs = ParsePubKeys(keyText);
  if (pubs.empty()) return nullptr;
  auto u = std::make_shared<CoreHotUpdater>();
  // Read once here: a later change of the environment does not move an existing updater to another
  // channel.
  u->Channel = coreChannel();
  ManifestSources src = manifestSources(sites, u->Channel == "canary" ? kCanaryCorePath : kStableCorePath, url);
  u->URL = std::move(src.URL);
  u->Mirrors = std::move(src.Mirrors);
  u->Pubs = std::move(pubs);
  u->Current = current;
  u->DataDir = dataDir;
  u->Client = std::make_shared<base::http::Client>(base::http::ClientOptions{.timeout = kCoreManifestTimeout});
  u->fetch = NewFetcher();
  return u;
}

base::Result<void> CoreHotUpdater::Check(const base::Context& ctx) {
  if (URL.empty() && Mirrors.empty()) return base::Error("core hot-update: no manifest URL configured");
  return firstSource(URL, Mirrors, [&](const std::string& src) { return checkOne(ctx, src); });
}

// A source that fails returns before the lock, so the result of an earlier check stays. A verified
// manifest counts as success even when its release is not taken.
base::Result<void> CoreHotUpdater::checkOne(const base::Context& ctx, const std::string& url) {
  auto rel = fetchRelease(*Client, ctx, url, Pubs, "core manifest");
  if (!rel) return rel.error();

  std::lock_guard lock(mu_);
  auto take = [&]() -> bool {
    if (!versionNewer(rel->Version, Current)) return false;
    const std::string state = CoreStatePath(DataDir);
    // A state that cannot be loaded rules out no version.
    if (auto rec = LoadUpdateState(state); rec) {
      const auto& bad = rec->BadVersions;
      if (std::find(bad.begin(), bad.end(), rel->Version) != bad.end()) return false;
    }
    if (rel->RolloutPct) {
      InstallID id = EnsureInstallID(state);
      // Without a usable install id the rollout share is not applied and the release counts as
      // offered.
      if (!id.err && !id.id.empty() && !InRollout(id.id, rel->Version, rel->RolloutPct)) return false;
    }
    auto files = rel->Files.find(std::string(kBuildKey));
    return files != rel->Files.end() && !files->second.empty();
  };
  if (take()) {
    // Copied before the move below, which empties `rel`.
    files_ = rel->Files[std::string(kBuildKey)];
    latest_ = std::move(*rel);
  } else {
    // Withdraws an earlier offer, for instance of a version that has since been marked bad.
    latest_.reset();
    files_.clear();
  }
  return base::Ok();
}

// Goes on naming a version after it was staged, because `Current` stays that of the running core;
// `Stage` then returns at once.
std::string CoreHotUpdater::Available() const {
  std::lock_guard lock(mu_);
  return latest_ ? latest_->Version : "";
}

// Takes `stageM_` for its whole length and `mu_` only for short copies, always in that order.
base::Result<std::string> CoreHotUpdater::Stage(const base::Context& ctx) {
  std::lock_guard stageLock(stageM_);
  std::string version, staged;
  std::vector<ReleaseFile> files;
  std::vector<std::string> releaseMirrors;
  {
    std::lock_guard lock(mu_);
    if (!latest_) return base::Error("no newer core release");
    version = latest_->Version;
    releaseMirrors = latest_->Mirrors;
    files = files_;
    staged = staged_;
  }
  // The version becomes the name of a folder that is removed and replaced below, so it is checked
  // before any path is built from it.
  if (!safeName(version)) return base::Errorf("invalid core version {}", base::Quote(version));
  const std::string cores = coresDir(DataDir);
  const std::string target = base::fs::Join(cores, version);
  // Known in memory only: a new updater still running the old core downloads the release again.
  if (staged == version) return target;

  if (auto ok = base::fs::MkdirAll(cores, 0700); !ok) return ok.error();
  // Lies beside the target, so that the final rename stays within one folder; the random part
  // keeps attempts apart.
  const std::string staging = base::fs::Join(cores, ".staging-" + version + "-" + randomPart());
  if (auto ok = base::fs::MkdirAll(staging, 0700); !ok) return ok.error();
  // Every failure from here up to the rename goes through this, so no half-filled folder remains.
  auto fail = [&](base::Error err) -> base::Result<std::string> {
    (void)base::fs::RemoveAll(staging);
    return err;
  };
  std::string digest;
  bool haveCore = false;
  for (const ReleaseFile& f : files) {
    if (!safeName(f.Name)) return fail(base::Errorf("core release file name {} is not allowed", base::Quote(f.Name)));
    if (auto ok = fetchReleaseFile(fetch, ctx, staging, f, releaseMirrors); !ok) return fail(ok.error());
    if (f.Name == kCoreProgram) {
      // Brought to one form, since the same text goes into both the sidecar and the pointer.
      digest = lower(base::TrimSpace(f.SHA256));
      haveCore = true;
    }
  }
  if (!haveCore) return fail(base::Errorf("core release {} missing {}", version, kCoreProgram));
  // Written before the rename, so the build never appears under its version without its digest.
  if (auto ok = base::fs::WriteAtomic(base::fs::Join(staging, kCoreDigestFile), digest, 0600); !ok) {
    return fail(ok.error());
  }
  (void)base::fs::RemoveAll(target);
  // A folder cannot be renamed onto one that holds files, hence the removal just before.
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    return fail(base::Errorf("rename {}: {}", staging, base::ErrnoText(errno)));
  }
  // Comes after the rename, so the pointer never names a folder that is still being filled.
  if (auto ok = WriteActiveCorePointer(DataDir, version, digest); !ok) return ok.error();
  if (auto ok = RecordPendingUpdate(CoreStatePath(DataDir), Current, version); !ok) return ok.error();
  {
    // Set only once pointer and pending record are written; if either fails, the next call stages
    // afresh.
    std::lock_guard lock(mu_);
    staged_ = version;
  }
  // `stageM_` is still held here but `mu_` is not: the callback may ask `Available`, while a call
  // to `Stage` from it would deadlock.
  if (OnCoreUpdated) OnCoreUpdated(version);
  return target;
}

void CoreHotUpdater::Run(const base::Context& ctx, base::Duration interval) {
  if (Clock->Sleep(ctx, kCoreFirstPass)) return;
  for (;;) {
    // Asked on each pass, so switching automatic updates off or on takes effect at the next one.
    if (!Auto || Auto()) {
      auto [checkCtx, cancelCheck] = base::WithTimeout(ctx, kCoreCheckLimit);
      auto checked = Check(checkCtx);
      cancelCheck();
      // After a failed check nothing is staged, even if an earlier offer is still held.
      if (!checked) {
        base::log::Warn("core hot-update: check failed", {{"err", checked.error()}});
      } else if (!Available().empty()) {
        // Derived from `ctx`, not from the check's context, so staging gets its full ten minutes.
        auto [stageCtx, cancelStage] = base::WithTimeout(ctx, kStageLimit);
        if (auto r = Stage(stageCtx); !r) base::log::Warn("core hot-update: staging failed", {{"err", r.error()}});
        cancelStage();
      }
    }
    // The wait begins when the pass ends, so a long download pushes the next check back.
    if (Clock->Sleep(ctx, interval)) return;
  }
}

}  // namespace client
