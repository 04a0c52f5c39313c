/*
 * Carries out the hand-over between an old client and its successor through the two records in the
 * data folder. waitReady polls for the mark that AnnounceReady sets from the other process;
 * MovedTo and CleanMoved work later, from the record of the finished move.
 */
#include "client/update/move.h"

#include "base/fs.h"
#include "base/log.h"
#include "client/update/move_records.h"
#include "client/update/old_install.h"

namespace client {
namespace {

constexpr base::Duration kReadyPoll = base::kMillisecond * 250;
// A record older than this was left by a hand-over that is over (a crash, say).
constexpr base::Duration kMovingFresh = base::kSecond * 120;

}  // namespace

bool waitReady(const base::Context& ctx, const std::string& dataDir, base::Duration wait, const base::Clock& clock) {
  const base::Time deadline = clock.Now() + wait;
  // A wait of 45 s polled every 250 ms gives at most 180 looks.
  while (clock.Now().Before(deadline)) {
    if (auto m = readMoving(dataDir); m && m->Ready) return true;
    if (clock.Sleep(ctx, kReadyPoll)) return false;
  }
  return false;
}

bool AnnounceReady(const std::string& dataDir, const std::string& app, const base::Clock& clock) {
  if (app.empty()) return false;
  auto m = readMoving(dataDir);
  // The comparison is strict: a record exactly 120 s old still counts, one of 121 s does not.
  if (!m || m->At.Before(clock.Now() - kMovingFresh)) return false;
  if (!sameFile(app, m->Exe)) return false;
  if (m->Ready) return true;
  m->Ready = true;
  return bool(writeMoving(dataDir, *m));
}

std::optional<std::string> MovedTo(const std::string& dataDir, const std::string& self) {
  auto rec = readMoved(dataDir);
  if (!rec || !base::fs::Exists(rec->Exe) || sameFile(rec->Exe, self)) return std::nullopt;
  return rec->Exe;
}

void CleanMoved(const std::string& dataDir, const std::string& app, const base::Clock& clock) {
  auto rec = readMoved(dataDir);
  if (!rec || rec->Cleaned || rec->From.empty() || !sameFile(app, rec->Exe)) return;
  if (auto ok = removeOldInstall(rec->From, clock); !ok) {
    base::log::Warn("move: removing the old install", {{"err", ok.error()}});
    return;
  }
  // Marked only after the removal succeeded, so a failed one is tried again.
  rec->Cleaned = true;
  if (auto ok = writeMoved(dataDir, *rec); !ok) base::log::Warn("move: moved.json", {{"err", ok.error()}});
}

}  // namespace client
