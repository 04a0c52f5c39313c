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
#include "receipt/spool/spool.h"

namespace garnock {

// What one usage batch's change line says. The records that grow with the ledger are
// copied under mu in the order the batch touched them, and put in key order only when the
// line is written, outside it.
struct changePart {
  controllerState set;
  std::map<std::string, std::vector<std::string>> gone;
  std::vector<std::pair<std::string, Account>> accounts;
  std::vector<std::pair<std::string, dayTokens>> tokDay;
  std::vector<std::string> charged;
  base::Time chargedAt{};
};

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

// A change line's text; it takes the records out of the part.
std::string encodeChange(changePart& c) {
  for (auto& [k, v] : c.accounts) c.set.accounts.insert_or_assign(std::move(k), std::move(v));
  for (auto& [k, v] : c.tokDay) c.set.tokDay.insert_or_assign(std::move(k), std::move(v));
  for (std::string& id : c.charged) c.set.charged.insert_or_assign(std::move(id), c.chargedAt);
  for (auto& [name, keys] : c.gone) std::sort(keys.begin(), keys.end());
  nlohmann::ordered_json set = nlohmann::ordered_json::object();
  base::json::PutUnlessEmpty(set, "accounts", c.set.accounts);
  eachChangeMap([&](const char* name, auto, auto doc) { base::json::PutUnlessEmpty(set, name, c.set.*doc); });
  base::json::PutUnlessEmpty(set, "charged", c.set.charged);
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["set"] = std::move(set);
  base::json::PutUnlessEmpty(line, "gone", c.gone);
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

base::Result<void> syncFolderOf(const std::string& path) {
  const std::string dir = path.find('/') == std::string::npos ? std::string(".") : path.substr(0, path.rfind('/') + 1);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Errorf("open {}: {}", dir, base::ErrnoText(errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return base::Errorf("sync {}: {}", dir, base::ErrnoText(err));
  return base::Ok();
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

std::shared_ptr<changePart> Controller::changePartLocked(const undoLog& undo, const std::vector<std::string>& fresh,
                                                        base::Time at) {
  auto c = std::make_shared<changePart>();
  controllerState& part = c->set;
  const std::vector<undoLog::touchedKey> touched = undo.touched();
  c->accounts.reserve(touched.size());
  c->tokDay.reserve(touched.size());
  // A usage batch erases no account and no day's tokens, so for these two, the records
  // that grow with the ledger, the addresses the undo log kept still hold.
  for (const undoLog::touchedKey& t : touched) {
    const void* where = t.map;
    const std::string& key = *t.key;
    if (where == &unattested) continue;  // counted in memory only
    if (where == &accounts) {
      const std::shared_ptr<Account>* slot = static_cast<const std::shared_ptr<Account>*>(t.at);
      if (slot == nullptr) {
        auto it = accounts.find(key);
        if (it != accounts.end()) slot = &it->second;
      }
      if (slot == nullptr || *slot == nullptr) {
        c->gone["accounts"].push_back(key);
        continue;
      }
      // Copied without its log (the account journal holds that) and its two hooks (never
      // written), which are set aside meanwhile rather than copied and dropped.
      Account& live = **slot;
      std::vector<AccountEntry> log = std::move(live.Log);
      auto sink = std::move(live.sink);
      auto trimmed = std::move(live.trimmed);
      live.Log.clear();
      c->accounts.emplace_back(key, live);
      live.Log = std::move(log);
      live.sink = std::move(sink);
      live.trimmed = std::move(trimmed);
      continue;
    }
    if (where == &tokDay && t.at != nullptr) {
      c->tokDay.emplace_back(key, *static_cast<const dayTokens*>(t.at));
      continue;
    }
    bool known = false;
    eachChangeMap([&](const char* name, auto live, auto doc) {
      if (known || where != &(this->*live)) return;
      known = true;
      const auto& m = this->*live;
      if (auto it = m.find(key); it != m.end()) {
        (part.*doc).insert_or_assign(key, it->second);
      } else {
        c->gone[name].push_back(key);
      }
    });
    if (!known) return nullptr;
  }
  // Every request ID the batch used up was charged at the batch's time.
  c->charged = fresh;
  c->chargedAt = at;
  return c;
}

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

base::Result<void> Controller::holdChangesLocked(const undoLog& undo, const std::vector<std::string>& fresh,
                                                base::Time at, heldUsage& held) {
  if (StatePath.empty() || fresh.empty()) return base::Ok();
  auto change = changePartLocked(undo, fresh, at);
  if (!change) return saveLocked();
  // Found now rather than at the append, while the batch can still be undone.
  bool open = false, intact = false;
  {
    std::lock_guard f(fileMu);
    open = cfile >= 0;
    intact = open && cpath == changesPath() && recordIntact();
    if (open && !intact) {
      // Moved or removed from outside: what it held may be gone, so this save is whole.
      ::close(cfile);
      cfile = -1;
    }
  }
  if (open ? !intact : !startChangesLocked()) return saveLocked();
  held.change = std::move(change);
  return base::Ok();
}

bool Controller::recordIntact() const {
  struct stat opened, named;
  return cfile >= 0 && ::fstat(cfile, &opened) == 0 && ::stat(cpath.c_str(), &named) == 0 &&
         opened.st_ino == named.st_ino && opened.st_dev == named.st_dev;
}

bool Controller::startChangesLocked() {
  std::lock_guard f(fileMu);
  // A record is started only while the state file holds everything acknowledged.
  if (cdirty || stateHash.empty()) return false;
  const std::string path = changesPath();
  const std::string head = headLine(stateHash);
  if (auto made = base::fs::WriteAtomic(path, head, 0600); !made) return false;
  cfile = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  cpath = path;
  csize = int64_t(head.size());
  return cfile >= 0;
}

void Controller::closeChangesLocked() {
  std::lock_guard f(fileMu);
  if (cfile >= 0) ::close(cfile);
  cfile = -1;
}

bool Controller::appendChangesQuick(std::string_view text, int& fd) {
  fd = -1;
  if (!recordIntact()) return false;
  if (auto written = writeAll(cfile, text, cpath); !written) {
    // Cut back to the last whole line, so that nothing later is glued to a torn one;
    // the append under mu tries again and saves whole when it fails too.
    (void)::ftruncate(cfile, csize);
    return false;
  }
  csize += int64_t(text.size());
  cdirty = true;
  // A duplicate, because the rewrite may close and replace cfile while this one syncs.
  fd = ::dup(cfile);
  noteChangesGrew();
  return true;
}

base::Result<void> Controller::appendChangesLocked(std::string_view text, int& fd) {
  fd = -1;
  const std::string path = changesPath();
  bool wasOpen = false;
  {
    std::unique_lock f(fileMu);
    if (cfile >= 0 && cpath == path && appendChangesQuick(text, fd)) {
      if (fd >= 0) return base::Ok();
      // Appended, but with nothing to sync it through.
      f.unlock();
      return saveLocked();
    }
    // Moved or removed from outside, not appended to, or opened at a state path since left
    // behind: what it holds may be gone or not this state's, so this save is whole.
    wasOpen = cfile >= 0;
    if (wasOpen) ::close(cfile);
    cfile = -1;
  }
  if (wasOpen || !startChangesLocked()) return saveLocked();
  {
    std::lock_guard f(fileMu);
    if (appendChangesQuick(text, fd) && fd >= 0) return base::Ok();
  }
  base::log::Error("state change not written; saving whole", {{"path", path}});
  closeChangesLocked();
  return saveLocked();
}

void Controller::noteChangesGrew() {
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
}

base::Result<void> Controller::RewriteState() {
  controllerState doc;
  uint64_t gen;
  int64_t from;
  std::string path;
  {
    std::lock_guard lock(mu);
    std::lock_guard f(fileMu);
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

  // The lines appended since `from` go into ".changes.next" behind a head naming the new
  // state: first those there are now, without a lock, then under fileMu the few appended
  // meanwhile, before the renames. Neither lock is held for a copy that grows with the
  // record, and mu not at all: the batches are charged on throughout. Until the new state
  // is renamed into place, a ".changes.next" that a crash leaves names a state not on
  // disk and is ignored.
  const std::string record = path + ".changes";
  const std::string nextRecord = record + ".next";
  auto dropped = [&](base::Result<void> r) {
    (void)base::fs::Remove(next);
    (void)base::fs::Remove(nextRecord);
    return r;
  };
  int from_fd = -1;
  int64_t upto = 0;
  {
    std::lock_guard f(fileMu);
    // A whole save came in between and holds more than this one.
    if (wholeSaves != gen || cpath != record || cfile < 0) return dropped(base::Ok());
    from_fd = ::dup(cfile);
    upto = csize;
  }
  if (from_fd < 0) return dropped(base::Errorf("dup {}: {}", record, base::ErrnoText(errno)));
  const int nfd = ::open(nextRecord.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (nfd < 0) {
    ::close(from_fd);
    return dropped(base::Errorf("open {}: {}", nextRecord, base::ErrnoText(errno)));
  }
  // Copies [at, to) of the record opened as `src` to the end of the new one.
  auto copyTail = [&](int src, int64_t at, int64_t to) -> base::Result<void> {
    std::string buf(size_t(std::min<int64_t>(to - at, 4 << 20)), '\0');
    while (at < to) {
      ssize_t n = ::pread(src, buf.data(), size_t(std::min<int64_t>(to - at, int64_t(buf.size()))), off_t(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return base::Errorf("read {}: {}", record, n < 0 ? base::ErrnoText(errno) : "short read");
      BASE_RETURN_IF_ERROR(writeAll(nfd, std::string_view(buf.data(), size_t(n)), nextRecord));
      at += n;
    }
    return base::Ok();
  };
  const std::string head = headLine(hash);
  auto bulk = writeAll(nfd, head, nextRecord);
  if (bulk) bulk = copyTail(from_fd, from, upto);
  ::close(from_fd);
  if (bulk && ::fdatasync(nfd) != 0) bulk = base::Errorf("sync {}: {}", nextRecord, base::ErrnoText(errno));
  if (!bulk) {
    ::close(nfd);
    return dropped(bulk);
  }

  std::unique_lock f(fileMu);
  if (wholeSaves != gen || cpath != record || cfile < 0) {
    f.unlock();
    ::close(nfd);
    return dropped(base::Ok());
  }
  auto rest = copyTail(cfile, upto, csize);
  if (rest && ::fdatasync(nfd) != 0) rest = base::Errorf("sync {}: {}", nextRecord, base::ErrnoText(errno));
  if (rest) rest = base::fs::Rename(next, path);
  if (!rest) {
    f.unlock();
    ::close(nfd);
    return dropped(rest);
  }
  // The state on disk continues in ".changes.next" now, which holds every line appended.
  const int64_t size = int64_t(head.size()) + csize - from;
  ::close(cfile);
  cfile = nfd;
  cpath = nextRecord;
  csize = size;
  cdirty = size > int64_t(head.size());
  ++wholeSaves;
  stateHash = hash;
  stateBytes = int64_t(bytes.size());
  // Renamed while fileMu is held, so no append meets the record under its old name; the
  // folder is synced afterwards. Should the name not reach the disk, the lines are found
  // under ".changes.next" all the same.
  if (::rename(nextRecord.c_str(), record.c_str()) != 0) {
    return base::Errorf("rename {}: {}", nextRecord, base::ErrnoText(errno));
  }
  cpath = record;
  f.unlock();
  return syncFolderOf(record);
}

std::shared_ptr<Controller::heldUsage> Controller::queueUsageLocked(heldUsage held) {
  held.seq = ++chargeSeq;
  if (!held.fresh.empty()) held.spool = charged;
  auto p = std::make_shared<heldUsage>(std::move(held));
  std::lock_guard c(commitMu);
  usageQueue.push_back(p);
  return p;
}

base::Result<void> Controller::awaitDurable(const std::shared_ptr<heldUsage>& held) {
  if (held->change) held->changeText = encodeChange(*held->change);
  held->change.reset();
  held->journalText = journalText(held->lines);
  held->dailyText = dailyText(held->daily);
  held->lines.clear();
  held->daily.clear();
  if (!held->fresh.empty()) held->atJSON = receipt::spool::Codec<base::Time>::Encode(held->at);

  std::unique_lock c(commitMu);
  held->encoded = true;
  for (;;) {
    if (held->done) return held->result;
    if (committing || usageQueue.empty() || !usageQueue.front()->encoded) {
      // A group is being written, or the batch charged before this one is still being
      // encoded: its thread, or the leader's next round, takes this one along.
      committed.wait(c);
      continue;
    }
    std::vector<std::shared_ptr<heldUsage>> group;
    while (!usageQueue.empty() && usageQueue.front()->encoded) {
      group.push_back(std::move(usageQueue.front()));
      usageQueue.pop_front();
    }
    committing = true;
    c.unlock();
    const base::Result<void> r = commitGroup(group);
    c.lock();
    for (auto& g : group) {
      g->done = true;
      g->result = r;
    }
    committing = false;
    committed.notify_all();
  }
}

void Controller::dropSpooledLocked() {
  std::vector<std::string> ids;
  {
    std::lock_guard c(commitMu);
    ids.swap(spooledIDs);
  }
  for (const std::string& id : ids) legacyCharged.erase(id);
}

base::Result<void> Controller::commitGroup(std::vector<std::shared_ptr<heldUsage>>& group) {
  auto failed = [&](base::Result<void> r) {
    unsavedUsage.insert(unsavedUsage.end(), group.begin(), group.end());
    return r;
  };
  // The change lines in charge order, appended holding fileMu only, so the batches being
  // charged under mu meanwhile do not hold this up; under mu when the record cannot take
  // them as it is. A whole save since a batch was charged holds that batch already.
  int fd = -1;
  bool appended = false;
  std::string path;
  {
    std::lock_guard f(fileMu);
    std::string text;
    for (const auto& g : group) {
      if (g->seq > wholeSeq) text += g->changeText;
    }
    appended = text.empty() || appendChangesQuick(text, fd);
    if (appended && !text.empty() && fd < 0) appended = false;  // appended, but not to be synced
    path = cpath;
  }
  if (!appended) {
    std::lock_guard lock(mu);
    std::string text;
    for (const auto& g : group) {
      if (g->seq > wholeSeq) text += g->changeText;
    }
    if (!text.empty()) {
      if (auto r = appendChangesLocked(text, fd); !r) return failed(r);
    }
    std::lock_guard f(fileMu);
    path = cpath;
  }
  if (fd >= 0) {
    const int rc = ::fdatasync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) {
      std::lock_guard lock(mu);
      if (wholeSeq < group.back()->seq) {
        // What the failed sync held may be gone from the cache: no later sync of this
        // record can vouch for it, so the record is closed and the state saved whole.
        base::log::Error("state change not synced; saving whole",
                         {{"err", fmt::format("sync {}: {}", path, base::ErrnoText(err))}});
        closeChangesLocked();
        if (auto r = saveLocked(); !r) return failed(r);
      }
    }
  }

  // On disk now, with the lines of any group whose save failed before, in their order: the
  // IDs into the spool, then one write to each of the journal and the daily file. The
  // synced change record holds the IDs until the spool's lines reach the disk, and they
  // stay under "charged" in the state until the spool holds them.
  if (!unsavedUsage.empty()) {
    group.insert(group.begin(), unsavedUsage.begin(), unsavedUsage.end());
    unsavedUsage.clear();
  }
  std::string journal, daily;
  std::vector<std::string> spooled;
  for (size_t i = 0; i < group.size();) {
    // The batches of one spool (a new state path opens another) go in one write.
    const auto spool = group[i]->spool;
    std::vector<receipt::spool::Spool<base::Time>::Encoded> ids;
    size_t j = i;
    for (; j < group.size() && group[j]->spool == spool; ++j) {
      for (const std::string& id : group[j]->fresh) ids.push_back({id, group[j]->at, group[j]->atJSON});
    }
    if (spool != nullptr && !ids.empty() && spool->SetAllEncoded(std::move(ids), false) && spool->durable()) {
      for (size_t k = i; k < j; ++k) spooled.insert(spooled.end(), group[k]->fresh.begin(), group[k]->fresh.end());
    }
    i = j;
  }
  for (const auto& g : group) {
    journal += g->journalText;
    daily += g->dailyText;
  }
  if (!spooled.empty()) {
    std::unique_lock lock(mu, std::try_to_lock);
    {
      std::lock_guard c(commitMu);
      spooledIDs.insert(spooledIDs.end(), spooled.begin(), spooled.end());
    }
    // Left to the next charge when mu is busy, rather than waited for here.
    if (lock.owns_lock()) dropSpooledLocked();
  }
  journalAppend(journal);
  dailyAppend(daily);
  return base::Ok();
}

}  // namespace garnock
