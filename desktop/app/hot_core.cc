/*
 * Picks the core program to start and keeps the records that decide it. ChooseCore reads the
 * pointer, counts the start of a pending build and checks the program's digest; failures lead to
 * the shipped core or, for a rejected build, to FallbackCore. After the start, either
 * ConfirmHotCore clears the pending mark or WatchHotCore rejects the build. These steps meet only
 * through the pointer and the state file, so each compares versions before it changes the state.
 */
#include "desktop/app/hot_core.h"

#include <sys/stat.h>
#include <unistd.h>


#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/strings.h"
#include "client/settings/brand.h"
#include "client/settings/datadir.h"
#include "client/update/core_hot.h"
#include "client/update/record_lock.h"
#include "desktop/app/core_lines.h"
#include "base/json_unique.h"

namespace desktop {
namespace {

constexpr std::string_view kCoreProgram = "tembramesh-core";

// Changes ASCII letters only, which is enough for hex digests; a pointer or sidecar in capitals
// then still matches.
std::string lowerHex(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Writes the pointer as the core reads it: the two members, indented, no final line feed.
void writePointer(const std::string& folder, const std::string& version, const std::string& sha256) {
  // The ordered type keeps "version" ahead of "sha256" in the written text.
  nlohmann::ordered_json j = {{"version", version}, {"sha256", sha256}};
  (void)base::fs::WriteAtomic(CoreActivePath(folder), j.dump(2), 0600);
}

}  // namespace

base::Result<ActiveCore> ParseActiveCore(std::string_view text) {
  auto parsed = base::json::ParseUniqueObject(text);
  if (!parsed) return parsed.error();
  const nlohmann::json& j = *parsed;
  auto v = j.find("version");
  if (v == j.end() || !v->is_string()) return base::Error("missing field `version`");
  ActiveCore a{v->get<std::string>(), ""};
  // A null digest is treated like a missing one and leaves the field empty, so HotCorePath turns
  // to the sidecar.
  if (auto s = j.find("sha256"); s != j.end() && !s->is_null()) {
    if (!s->is_string()) return base::Error("invalid type for `sha256`");
    a.sha256 = s->get<std::string>();
  }
  return a;
}

std::optional<std::string> CoreDataDir(const std::vector<std::string>& args) {
  // An empty "--data" argument gives no value here, so the configuration folder is used even when
  // the environment variable is set.
  if (auto v = OptionValue(args, "--data", "TEMBRAMESH_DATA")) return v;
  auto config = client::userConfigDir();
  if (!config) return std::nullopt;
  const std::string fresh = base::fs::Join(*config, client::kProductFolder);
  const std::string old = base::fs::Join(*config, client::kOldProductFolder);
  if (!base::fs::Exists(fresh) && base::fs::Exists(old)) return old;
  return fresh;
}

std::string CoreActivePath(const std::string& folder) { return client::CoreActivePath(folder); }
std::string CoreStatePath(const std::string& folder) { return client::CoreStatePath(folder); }

base::Result<std::string> HotCorePath(const std::string& folder, const std::string& version, const ActiveCore& active) {
  // The version becomes a folder name below "cores", so anything that could lead out of it is
  // refused: "../x", "a/b", and also "1..2".
  if (version.empty() || version.find('/') != std::string::npos || version.find('\\') != std::string::npos ||
      version.find("..") != std::string::npos)
    return base::Errorf("invalid core version {}", version);
  const std::string dir = base::fs::Join(base::fs::Join(folder, "cores"), version);
  const std::string path = base::fs::Join(dir, kCoreProgram);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return base::Errorf("missing core binary {}", path);
  std::string expected = active.sha256;
  // The sidecar is read only when the pointer has no digest. A missing or blank sidecar is an
  // error, so a build without any digest does not run.
  if (expected.empty()) {
    auto sidecar = base::fs::ReadFile(base::fs::Join(dir, client::kCoreDigestFile));
    if (!sidecar || base::TrimSpace(*sidecar).empty()) return base::Errorf("no digest for core {}", version);
    expected = std::string(base::TrimSpace(*sidecar));
  }
  auto got = Sha256File(path);
  if (!got) return got.error();
  if (lowerHex(expected) != *got) return base::Errorf("sha256 mismatch for core {}: expected {}, got {}", version, expected, *got);
  return path;
}

// Expects the caller to hold the state file's lock, as ChooseCore does, since it writes the state
// itself. When the previous build is unusable it returns the shipped core and changes neither
// file.
CoreChoice FallbackCore(const std::string& folder, ShellUpdateState& state, const std::string& shipped) {
  const std::string previous = state.previousVersion;
  if (previous.empty() || IsBadVersion(state, previous)) return {"", shipped};
  // The empty digest forces the check against the previous build's own sidecar; the current
  // pointer describes another build.
  auto path = HotCorePath(folder, previous, ActiveCore{previous, ""});
  if (!path) return {"", shipped};
  // The rewritten pointer carries the digest that the previous build was checked with.
  auto digest = base::fs::ReadFile(base::fs::Join(base::fs::Join(base::fs::Join(folder, "cores"), previous), client::kCoreDigestFile));
  writePointer(folder, previous, digest ? lowerHex(base::TrimSpace(*digest)) : "");
  // The previous build is now the current one. Left in place, its name would make a later fallback
  // choose the same build again.
  state.previousVersion.clear();
  (void)WriteUpdateState(CoreStatePath(folder), state);
  return {previous, *path};
}

CoreChoice ChooseCore(const std::optional<std::string>& folder, const std::string& shipped) {
  if (!folder) return {"", shipped};
  auto text = base::fs::ReadFile(CoreActivePath(*folder));
  if (!text) return {"", shipped};
  auto active = ParseActiveCore(*text);
  if (!active) return {"", shipped};
  const std::string statePath = CoreStatePath(*folder);
  // Held until the function returns, so reading the state, counting and any fallback form one
  // step. Without the lock the shipped core runs.
  auto lock = client::RecordLock::Take(statePath);
  if (!lock) return {"", shipped};
  ShellUpdateState state = ReadUpdateState(statePath);
  if (IsBadVersion(state, active->version)) return FallbackCore(*folder, state, shipped);
  if (!state.pendingVersion.empty() && state.pendingVersion == active->version) {
    state.attempts = CountStart(state.attempts);
    // Two starts may go unconfirmed: counts 0 and 1 become 1 and 2 and the build runs, while 2
    // becomes 3 and it is rejected.
    if (state.attempts > 2) {
      // The rejection is saved before the pointer is removed. If the program stops in between, the
      // next start finds the version marked bad and still falls back.
      AddBadVersion(state, active->version);
      state.pendingVersion.clear();
      state.attempts = 0;
      (void)WriteUpdateState(statePath, state);
      (void)::unlink(CoreActivePath(*folder).c_str());
      return FallbackCore(*folder, state, shipped);
    }
    (void)WriteUpdateState(statePath, state);
  }
  // A failed check gives the shipped core but does not mark the build bad; the pointer stays.
  auto path = HotCorePath(*folder, active->version, *active);
  if (!path) return {"", shipped};
  return {active->version, *path};
}

// Blocks its caller for the whole wait, so it needs a thread of its own. A true answer from the
// sleep ends the watch with the state untouched.
bool WatchHotCore(const base::Clock& clock, const base::Context& ctx, const std::string& folder,
                  const std::string& version, const std::function<void()>& restart,
                  const std::function<void(const std::string&)>& log) {
  if (clock.Sleep(ctx, base::kSecond * 45)) return false;
  bool rejected = false;
  (void)ModifyUpdateState(CoreStatePath(folder), [&](ShellUpdateState& s) {
    // By now the build may be confirmed or another one staged, so both version and count are read
    // afresh. One unconfirmed start is not enough.
    if (s.pendingVersion != version || s.attempts < 2) return false;
    AddBadVersion(s, version);
    s.pendingVersion.clear();
    s.attempts = 0;
    rejected = true;
    return true;
  });
  if (!rejected) return false;
  (void)::unlink(CoreActivePath(folder).c_str());
  log(fmt::format("[core-loader] hot core {} failed health-ok twice; falling back to bundled core", version));
  // Runs after the pointer is gone, so the next ChooseCore finds none and answers with the shipped
  // core; the previous build is not tried on this path.
  restart();
  return true;
}

void ConfirmHotCore(const std::string& folder, const std::string& version) {
  (void)ModifyUpdateState(CoreStatePath(folder), [&](ShellUpdateState& s) {
    // A late report from another build must not confirm the pending one. The previous version is
    // kept on success.
    if (s.pendingVersion != version) return false;
    s.pendingVersion.clear();
    s.attempts = 0;
    return true;
  });
}

// Changes nothing. The bad list is asked first, so a rejected version is refused whatever the
// pointer says; the digest check, which reads the whole program, comes last.
std::optional<std::string> CoreUpdatedRefusal(const std::string& folder, const std::string& version) {
  ShellUpdateState state = ReadUpdateState(CoreStatePath(folder));
  if (IsBadVersion(state, version)) return fmt::format("core {} is in bad_versions", version);
  auto text = base::fs::ReadFile(CoreActivePath(folder));
  if (!text) return "read cores/active.json: " + text.error().message();
  auto active = ParseActiveCore(*text);
  if (!active) return "parse cores/active.json: " + active.error().message();
  if (active->version != version)
    return fmt::format("active.json version {} does not match core-updated {}", active->version, version);
  if (auto path = HotCorePath(folder, version, *active); !path) return path.error().message();
  return std::nullopt;
}

}  // namespace desktop
