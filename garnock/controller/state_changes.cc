// The change record beside the state file: a usage batch appends the new values of the
// records it touched as one synced line, so its cost follows the batch and not the ledger.
//
//   s.json            the state as last written whole
//   s.json.changes    {"state":"<SHA-256 of s.json's bytes>"}, then one line per change:
//                     {"set":{<the state document's keys, only the touched entries>},
//                      "gone":{"<key>":["<entry>",...]}}
//
// Each line holds values, not amounts, so replaying the lines in order over the state they
// name gives what was acknowledged; a line cut short by a crash has no line feed and was
// never acknowledged. A record naming another state (left over from before a whole save) is
// ignored. The background rewrite writes the new state beside the old one, then a record
// of the lines that came meanwhile naming it (".changes.next"), and only then renames both
// into place: at every instant one of the two records names the state on disk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/errno_text.h"
#include "base/fs.h"
#include "base/json_write.h"
#include "base/log.h"
#include "garnock/controller/controller.h"
#include "garnock/controller/state.h"
#include "garnock/ledger/undo_log.h"

namespace garnock {
namespace {

// A record this large (or older than the interval) is folded into the state file; below the
// state's own size a replay at load costs less than the load itself.
constexpr int64_t kRewriteMinBytes = 64 << 20;
constexpr base::Duration kRewriteEvery = base::kMinute * 10;
// Entries copied per hold of mu while the rewrite copies the large records: a few
// milliseconds of copying, so a batch never waits long behind it.
constexpr size_t kRewriteSlice = 2048;

struct changeHead {
  std::string State;
  nlohmann::ordered_json ToJSON() const { return nlohmann::ordered_json{{"state", State}}; }
  void ReadJSON(const base::json::Reader& r) { r.get("state", State); }
};

struct changeLine {
  controllerState set;
  std::map<std::string, std::vector<std::string>> gone;
  void ReadJSON(const base::json::Reader& r) {
    r.get("set", set);
    r.get("gone", gone);
  }
};

// The records a change may write here besides "accounts" and "charged", by their key in
// the state document. A change that touched anything else is saved whole.
template <typename F>
void eachChangeMap(F&& f) {
  f("key_spent", &Controller::keySpent, &controllerState::keySpent);
  f("key_last_used", &Controller::keyLastUsed, &controllerState::keyLastUsed);
  f("model_hours", &Controller::modelHours, &controllerState::modelHours);
  f("tokens_day", &Controller::tokDay, &controllerState::tokDay);
  f("api_paid", &Controller::apiPaid, &controllerState::apiPaid);
  f("node_days", &Controller::nodeDays, &controllerState::nodeDays);
  f("ledger_ahead", &Controller::ahead, &controllerState::ahead);
  f("earn_requests", &Controller::earnReq, &controllerState::earnReq);
}

std::optional<std::string> changeLineOf(Controller& c, const undoLog& undo,
                                        const std::vector<std::string>& fresh) {
  controllerState part;
  std::map<std::string, std::vector<std::string>> gone;
  for (const auto& [where, key] : undo.touched()) {
    if (where == &c.unattested) continue;  // counted in memory only
    if (where == &c.accounts) {
      auto it = c.accounts.find(key);
      if (it == c.accounts.end() || it->second == nullptr) {
        gone["accounts"].push_back(key);
        continue;
      }
      // Copied without its log (the account journal holds that), which is set aside
      // meanwhile rather than copied and dropped.
      Account& live = *it->second;
      std::vector<AccountEntry> log = std::move(live.Log);
      live.Log.clear();
      part.accounts.emplace(key, live);
      live.Log = std::move(log);
      continue;
    }
    bool known = false;
    eachChangeMap([&](const char* name, auto live, auto doc) {
      if (known || where != &(c.*live)) return;
      known = true;
      const auto& m = c.*live;
      if (auto it = m.find(key); it != m.end()) {
        (part.*doc)[key] = it->second;
      } else {
        gone[name].push_back(key);
      }
    });
    if (!known) return std::nullopt;
  }
  for (const std::string& id : fresh) {
    if (auto it = c.legacyCharged.find(id); it != c.legacyCharged.end()) part.charged[id] = it->second;
  }
  nlohmann::ordered_json set = nlohmann::ordered_json::object();
  base::json::PutUnlessEmpty(set, "accounts", part.accounts);
  eachChangeMap([&](const char* name, auto, auto doc) { base::json::PutUnlessEmpty(set, name, part.*doc); });
  base::json::PutUnlessEmpty(set, "charged", part.charged);
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["set"] = std::move(set);
  base::json::PutUnlessEmpty(line, "gone", gone);
  return base::json::Canonical(line) + "\n";
}

void applyChange(controllerState& doc, changeLine& cl) {
  if (!cl.set.accounts.empty()) doc.present.insert("accounts");
  for (auto& [k, v] : cl.set.accounts) doc.accounts[k] = std::move(v);
  eachChangeMap([&](const char* name, auto, auto member) {
    auto& from = cl.set.*member;
    if (from.empty()) return;
    doc.present.insert(name);
    for (auto& [k, v] : from) (doc.*member)[k] = std::move(v);
  });
  for (auto& [k, v] : cl.set.charged) doc.charged[k] = v;
  for (const auto& [name, keys] : cl.gone) {
    if (name == "accounts") {
      for (const std::string& k : keys) doc.accounts.erase(k);
      continue;
    }
    eachChangeMap([&](const char* n, auto, auto member) {
      if (name != n) return;
      doc.present.insert(n);
      for (const std::string& k : keys) (doc.*member).erase(k);
    });
  }
}

std::string headLine(const std::string& hash) {
  return base::json::Canonical(changeHead{.State = base::HexEncode(hash)}.ToJSON()) + "\n";
}

base::Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Errorf("write {}: {}", path, n < 0 ? base::ErrnoText(errno) : "short write");
    data.remove_prefix(size_t(n));
  }
  return base::Ok();
}

}  // namespace

std::string Controller::changesPath() const { return StatePath.empty() ? std::string() : StatePath + ".changes"; }

void Controller::restartChangesLocked(const std::string& hash) {
  stateHash = hash;
  cdirty = false;
  if (cfile >= 0) ::close(cfile);
  cfile = -1;
  // The state holds every change now; a record left behind would only be ignored.
  (void)base::fs::Remove(changesPath());
  (void)base::fs::Remove(changesPath() + ".next");
}

size_t Controller::replayChanges(controllerState& doc, const std::string& hash) {
  if (hash.empty() || StatePath.empty()) return 0;
  const std::string want = base::HexEncode(hash);
  for (const std::string& path : {changesPath(), changesPath() + ".next"}) {
    bool first = true, match = false;
    size_t applied = 0;
    auto read = base::fs::ForEachCompleteLine(path, [&](std::string_view line) {
      if (first) {
        first = false;
        changeHead h;
        match = base::json::Decode(line, h) && h.State == want;
        return match;
      }
      changeLine cl;
      if (auto ok = base::json::Decode(line, cl); !ok) {
        base::log::Error("state change not readable; the rest is left out", {{"path", path}, {"err", ok.error()}});
        return false;
      }
      applyChange(doc, cl);
      ++applied;
      return true;
    });
    if (!read) base::log::Error("state changes not read", {{"path", path}, {"err", read.error()}});
    if (match) return applied;
  }
  return 0;
}

base::Result<void> Controller::saveChangesLocked(const undoLog& undo, const std::vector<std::string>& fresh) {
  if (StatePath.empty()) return base::Ok();
  auto line = changeLineOf(*this, undo, fresh);
  if (!line) return saveLocked();

  const std::string path = changesPath();
  if (cfile >= 0) {
    struct stat held, named;
    const bool same = cpath == path && ::fstat(cfile, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
                      held.st_ino == named.st_ino && held.st_dev == named.st_dev;
    if (!same) {
      // Moved or removed from outside: what it held may be gone, so this save is whole.
      ::close(cfile);
      cfile = -1;
      return saveLocked();
    }
  } else {
    // A record is started only while the state file holds everything acknowledged.
    if (cdirty || stateHash.empty()) return saveLocked();
    const std::string head = headLine(stateHash);
    if (auto made = base::fs::WriteAtomic(path, head, 0600); !made) return saveLocked();
    cfile = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (cfile < 0) return saveLocked();
    cpath = path;
    csize = int64_t(head.size());
  }

  // Synced by awaitDurable, outside mu, for every line appended meanwhile at once.
  auto written = writeAll(cfile, *line, path);
  if (!written) {
    base::log::Error("state change not written; saving whole", {{"err", written.error()}});
    // Cut back to the last whole line, so that nothing later is glued to a torn one.
    (void)::ftruncate(cfile, csize);
    ::close(cfile);
    cfile = -1;
    return saveLocked();
  }
  csize += int64_t(line->size());
  cdirty = true;
  ++appendSeq;

  const bool due = csize > std::max(kRewriteMinBytes, stateBytes);
  std::lock_guard lock(rewriteMu);
  if (!rewriter.joinable() && !rewriteStop) {
    rewriter = std::thread([this] {
      for (;;) {
        {
          std::unique_lock l(rewriteMu);
          rewriteWake.wait_for(l, kRewriteEvery.chrono(), [&] { return rewriteStop || rewriteDue; });
          if (rewriteStop) return;
          rewriteDue = false;
        }
        if (auto r = RewriteState(); !r) base::log::Error("rewriting controller state failed", {{"err", r.error()}});
      }
    });
  }
  if (due && !rewriteDue) {
    rewriteDue = true;
    rewriteWake.notify_all();
  }
  return base::Ok();
}

base::Result<void> Controller::RewriteState() {
  controllerState doc;
  uint64_t gen;
  int64_t from;
  std::string path;
  {
    std::lock_guard lock(mu);
    if (StatePath.empty() || !cdirty || cfile < 0) return base::Ok();
    doc = stateDocLocked(false);
    gen = wholeSaves;
    from = csize;
    path = StatePath;
  }
  // The records that grow with the accounts are copied a slice at a time, so the batches
  // go on meanwhile. An entry copied before a batch changed it and one copied after are
  // both right: every change since `from` is a line of values in the tail below, replayed
  // over this copy in order at load. Anything else changes only by a whole save, which
  // makes this rewrite drop its work.
  auto sliced = [&](const auto& live, auto& into, auto&& copy) {
    std::optional<std::string> after;
    for (;;) {
      std::unique_lock lock(mu);
      if (wholeSaves != gen || StatePath != path) return false;
      auto it = after ? live.upper_bound(*after) : live.begin();
      for (size_t n = 0; it != live.end() && n < kRewriteSlice; ++it, ++n) into.insert_or_assign(it->first, copy(it->second));
      if (it == live.end()) return true;
      after = std::prev(it)->first;
      lock.unlock();
      // mu is not fair: a thread that takes it again at once keeps it from the batches
      // woken by the release, so this one steps aside for them between slices.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  };
  if (!sliced(accounts, doc.accounts, [](const std::shared_ptr<Account>& a) { return accountForState(*a); }) ||
      !sliced(tokDay, doc.tokDay, [](const dayTokens& d) { return d; })) {
    return base::Ok();
  }
  const std::string bytes = EncodeState(doc);
  doc = controllerState{};
  const std::string hash = base::crypto::SHA256(bytes);
  const std::string next = path + ".rewrite";
  if (auto r = base::fs::WriteAtomic(next, bytes, 0600, ".controller-state-"); !r) return r;

  std::lock_guard lock(mu);
  const std::string record = changesPath();
  if (wholeSaves != gen || StatePath != path || cfile < 0) {
    // A whole save came in between and holds more than this one.
    (void)base::fs::Remove(next);
    return base::Ok();
  }
  std::string tail(size_t(csize - from), '\0');
  for (size_t got = 0; got < tail.size();) {
    ssize_t n = ::pread(cfile, tail.data() + got, tail.size() - got, off_t(from + int64_t(got)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      (void)base::fs::Remove(next);
      return base::Errorf("read {}: {}", record, n < 0 ? base::ErrnoText(errno) : "short read");
    }
    got += size_t(n);
  }
  const std::string head = headLine(hash);
  if (auto r = base::fs::WriteAtomic(record + ".next", head + tail, 0600); !r) {
    (void)base::fs::Remove(next);
    return r;
  }
  if (auto r = base::fs::Rename(next, path); !r) {
    (void)base::fs::Remove(next);
    (void)base::fs::Remove(record + ".next");
    return r;
  }
  ::close(cfile);
  cfile = -1;
  ++wholeSaves;
  stateHash = hash;
  stateBytes = int64_t(bytes.size());
  // Until the record below is in place, the state on disk continues in ".changes.next" only.
  cdirty = true;
  if (auto r = base::fs::Rename(record + ".next", record); !r) return r;
  cfile = ::open(record.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (cfile < 0) return base::Errorf("open {}: {}", record, base::ErrnoText(errno));
  cpath = record;
  csize = int64_t(head.size() + tail.size());
  cdirty = !tail.empty();
  // Both files were written synced and hold every line appended so far.
  durableSeq = appendSeq;
  return base::Ok();
}

base::Result<void> Controller::awaitDurable(uint64_t seq) {
  std::lock_guard s(syncMu);
  int fd = -1;
  uint64_t target = 0;
  {
    std::lock_guard lock(mu);
    if (durableSeq < seq) {
      // A duplicate, because the rewrite may close and replace cfile while this one syncs.
      if (cfile >= 0) fd = ::dup(cfile);
      target = appendSeq;
      if (fd < 0) {
        if (auto r = saveLocked(); !r) return r;
      }
    }
  }
  if (fd >= 0) {
    const int rc = ::fdatasync(fd);
    const int err = errno;
    ::close(fd);
    std::lock_guard lock(mu);
    if (rc == 0) {
      durableSeq = std::max(durableSeq, target);
    } else if (durableSeq < seq) {
      // What the failed sync held may be gone from the cache: no later sync of this record
      // can vouch for it, so the record is closed and the state saved whole.
      base::log::Error("state change not synced; saving whole",
                       {{"err", fmt::format("sync {}: {}", cpath, base::ErrnoText(err))}});
      if (cfile >= 0) ::close(cfile);
      cfile = -1;
      if (auto r = saveLocked(); !r) return r;
    }
  }

  // The lines of the batches now durable, in their order: one write to each file, then
  // their IDs into the spool.
  std::vector<heldUsage> ready;
  {
    std::lock_guard lock(mu);
    while (!heldUsages.empty() && heldUsages.front().seq <= durableSeq) {
      ready.push_back(std::move(heldUsages.front()));
      heldUsages.pop_front();
    }
    if (!ready.empty()) {
      auto& spool = chargedLocked();
      for (const heldUsage& h : ready) {
        for (const std::string& id : h.fresh) {
          auto set = spool.Set(id, h.at);
          // Until the spool holds it on disk the ID stays under "charged" in the state.
          if (set && spool.durable()) legacyCharged.erase(id);
        }
      }
    }
  }
  if (ready.empty()) return base::Ok();
  std::vector<journalLine> lines;
  std::vector<DailyLine> daily;
  for (heldUsage& h : ready) {
    std::move(h.lines.begin(), h.lines.end(), std::back_inserter(lines));
    std::move(h.daily.begin(), h.daily.end(), std::back_inserter(daily));
  }
  journalWriteAll(lines);
  dailyWriteAll(daily);
  return base::Ok();
}

}  // namespace garnock
