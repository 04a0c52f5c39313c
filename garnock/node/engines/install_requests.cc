/*
 * Decides on each pass whether a missing engine is ready, has failed or is still awaited. The
 * state between passes lives in the caller's since and in the files of the shared folder; a zero
 * since means that no wait is running. The program is looked for first, so a finished install wins
 * over an old failure file or a passed limit.
 */
#include "garnock/node/engines/install_requests.h"

#include <sys/stat.h>

#include "base/fs.h"
#include "base/strings.h"

namespace garnock {

// Symbolic links are followed, and a path that cannot be examined counts as absent. The execute
// permission is not looked at.
bool programAt(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::pair<bool, std::string> installFor(const std::string& installDir, bool present, base::Time& since,
                                        base::Time now, const installAsk& ask) {
  if (present) {
    since = base::Time();
    return {true, ""};
  }
  if (installDir.empty()) return {false, ask.notConfigured};
  const std::string failed = base::fs::Join(installDir, ask.failed);
  // The failure file is removed once read, so that one failure is reported once and a later pass
  // can ask again.
  if (auto text = base::fs::ReadFile(failed)) {
    (void)base::fs::Remove(failed);
    since = base::Time();
    return {false, "install failed: " + std::string(base::TrimSpace(*text))};
  }
  if (since.IsZero()) since = now;
  // A wait of exactly the limit still goes on. Clearing since on failure gives the next attempt
  // the full time.
  if (now - since > ask.limit) {
    since = base::Time();
    return {false, ask.late};
  }
  // A failed write is tried again on the next pass.
  if (base::fs::MkdirAll(installDir, 0755)) {
    const std::string need = base::fs::Join(installDir, ask.need);
    // A request already there is left alone and keeps the time it was first written.
    if (!base::fs::Exists(need)) {
      (void)base::fs::CreateExclusive(need, now.Truncate(base::kSecond).RFC3339(), 0644);
    }
  }
  // False with an empty text means still waiting, which callers must tell apart from a failure.
  return {false, ""};
}

std::pair<bool, std::string> specInstallFor(const std::string& installDir, const std::string& engineDir,
                                            base::Time& since, base::Time now, const fit::EngineSpec& spec) {
  return installFor(installDir, programAt(base::fs::Join(engineDir, spec.Exe)), since, now,
                    {.need = "need-engine-" + spec.ID,
                     .failed = "failed-engine-" + spec.ID,
                     .limit = base::kHour * 3,
                     .notConfigured = "engine " + spec.ID + " is not installed on this node",
                     .late = "the client did not install engine " + spec.ID + " in time"});
}

}  // namespace garnock
