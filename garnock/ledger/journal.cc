// The account journal (every account entry, appended beside the state file) and the
// charged-request set that makes each request charged once.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/errno_text.h"
#include "base/fs.h"
#include "base/log.h"
#include "garnock/controller/controller.h"
#include "garnock/ledger/append_lines.h"

namespace garnock {
namespace {

// 16 MiB. A longer line ends the reading of the journal with an error; it is not skipped like a
// line that does not decode.
constexpr size_t kMaxJournalLine = 16 << 20;
// How many of its latest entries an account gets back in memory when the journal is loaded.
constexpr size_t kLogEntries = 200;

}  // namespace

// Without a state path there is no journal: appends are dropped silently, and reading succeeds
// with no entries.
std::string Controller::journalPath() const {
  return StatePath.empty() ? std::string() : StatePath + ".accounts.jsonl";
}

// Gives an account the function its log entries go through. It holds a plain pointer to this
// controller, so it must not be called once the controller is gone. While jheld is set, entries
// pile up in that list, and whoever set it has to write them after the save.
std::function<void(const AccountEntry&)> Controller::journalSink(const std::string& tenant) {
  return [this, tenant](const AccountEntry& e) {
    // mu is held by every caller of log, so jheld needs no lock of its own.
    if (jheld != nullptr) {
      jheld->push_back(journalLine{.Tenant = tenant, .Entry = e});
      return;
    }
    journalWrite(tenant, e);
  };
}

void Controller::journalWrite(const std::string& tenant, const AccountEntry& entry) {
  journalWriteAll({journalLine{.Tenant = tenant, .Entry = entry}});
}

// The lines are joined into one text first, so a batch is handed to the file in one append and
// other writers cannot get between its lines.
void Controller::journalWriteAll(const std::vector<journalLine>& lines) { journalAppend(journalText(lines)); }

std::string Controller::journalText(const std::vector<journalLine>& lines) {
  std::string text;
  for (const journalLine& l : lines) {
    text += base::json::Canonical(l.ToJSON());
    text += '\n';
  }
  return text;
}

// Failures are logged and not returned, so a caller cannot tell that an entry is missing from the
// file. jmu guards the descriptor and the path it was opened for.
void Controller::journalAppend(const std::string& text) {
  const std::string path = journalPath();
  if (path.empty() || text.empty()) return;
  std::lock_guard lock(jmu);
  // The file stays open between calls and is opened anew when the state path has changed. After a
  // failed open the descriptor is negative, so the next append tries again.
  if (jfile < 0 || jpath != path) {
    if (jfile >= 0) ::close(jfile);
    jfile = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (jfile < 0) {
      base::log::Error("account journal not writable",
                       {{"path", path}, {"err", fmt::format("open {}: {}", path, base::ErrnoText(errno))}});
      jpath.clear();
      return;
    }
    jpath = path;
  }
  if (auto r = appendAll(jfile, text, path); !r) base::log::Error("account journal write failed", {{"err", r.error()}});
}

// Calls f for each decodable line that names a tenant, in file order, and passes over the others.
// An error can come after f has already seen earlier lines, so the caller must expect a partial
// result.
base::Result<void> Controller::readJournal(
    const std::function<void(const std::string& tenant, const AccountEntry&)>& f) {
  const std::string path = journalPath();
  if (path.empty()) return base::Ok();
  std::optional<base::Error> tooLong;
  auto read = base::fs::ForEachCompleteLine(path, [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxJournalLine) {
      tooLong = base::Errorf("account journal {}: a line is longer than {} bytes", path, kMaxJournalLine);
      // Returning false stops the walk. The callback has no other way to report why, so the reason
      // waits in tooLong until the walk is over.
      return false;
    }
    journalLine jl;
    if (base::json::Decode(line, jl) && !jl.Tenant.empty()) f(jl.Tenant, jl.Entry);
    return true;
  });
  if (!read) return read.error();
  if (tooLong) return *tooLong;
  return base::Ok();
}

// Replaces the in-memory log of each account found in the journal with its latest entries. Tenants
// without an account are passed over, so the lookup at the end does not create one. After a read
// error, what was read up to then is still used.
void Controller::loadJournalTailLocked() {
  std::map<std::string, std::vector<AccountEntry>> tails;
  auto r = readJournal([&](const std::string& tenant, const AccountEntry& e) {
    if (!accounts.count(tenant)) return;
    auto& list = tails[tenant];
    list.push_back(e);
    // Cutting only past twice the limit keeps a long journal cheap: a list grows to 401 entries,
    // drops to the last 200 and then takes 201 more before the next cut. The loop below does the
    // final trim.
    if (list.size() > 2 * kLogEntries) list.erase(list.begin(), list.end() - kLogEntries);
  });
  if (!r) base::log::Error("account journal not read", {{"err", r.error()}});
  for (auto& [tenant, list] : tails) {
    if (list.size() > kLogEntries) list.erase(list.begin(), list.end() - kLogEntries);
    accounts[tenant]->Log = std::move(list);
  }
}

// Opens the spool on first use and again when the state path changes, carrying over what the old
// one held. The returned reference is good only until a later call replaces the spool, so it
// should not be kept.
receipt::spool::Spool<base::Time>& Controller::chargedLocked() {
  using Spool = receipt::spool::Spool<base::Time>;
  const std::string path = StatePath.empty() ? std::string() : StatePath + ".charged";
  if (charged && chargedPath == path) return *charged;
  std::unique_ptr<Spool> fresh;
  std::string freshPath = path;
  auto opened = Spool::Open(path);
  if (opened) {
    fresh = std::move(opened->spool);
  } else {
    base::log::Error("charged-requests spool unusable; kept in memory only", {{"path", path}, {"err", opened.error()}});
    // Remembered under the empty path, so the next use tries the file again.
    fresh = std::move(Spool::Open("")->spool);
    freshPath.clear();
  }
  // Requests charged while only the memory spool was there are copied into the new one; without
  // this they could be charged a second time after the switch.
  if (charged) {
    charged->Range([&](const std::string& id, const base::Time& t) {
      auto set = fresh->Set(id, t);
      // An older state's charged request is safe once it is in a spool on disk.
      if (set && fresh->durable()) legacyCharged.erase(id);
      return true;
    });
    (void)charged->Close();
  }
  charged = std::move(fresh);
  chargedPath = freshPath;
  return *charged;
}

}  // namespace garnock
