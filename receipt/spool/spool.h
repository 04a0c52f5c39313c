// A keyed journal that survives a crash of its process.
//
// A Spool<V> is a map from text keys to values of type V. Every Set and Delete appends one
// JSON line to the journal file before it returns (SetAll and DeleteAll write all their
// lines at once); Open replays the file (a torn last line, from a crash in the middle of a
// write, is dropped) and rewrites it compactly, and the file is rewritten again whenever
// superseded lines exceed both 1000 and twice the live entries.
// Appends are not flushed to disk one by one: a crash of the process loses nothing, a power
// failure may lose the latest lines. A spool opened on an empty path lives in memory only.
//
//   auto opened = receipt::spool::Spool<base::Time>::Open(statePath + ".charged");
//   if (!opened) ...;
//   auto& charged = *opened->spool;
//   if (!charged.Get(requestID)) {
//     if (auto r = charged.Set(requestID, now); !r) ...;  // not durable: say so
//   }
//
// The journal holds lines {"op":"set","key":K,"v":V} and {"op":"del","key":K}. Values are
// written and read through Codec<V>, specialised next to the value type; base::Time has one
// here (RFC 3339 with nanoseconds).
//
// Every operation holds the spool's own mutex for its whole run, file writes included; only
// the disk sync of SetAll and SetAllEncoded runs after it, so changes behind a sync need not
// wait for it. The function given to Range runs under it and must not call the same spool.
// A caller that holds a lock of its own takes it before the spool's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace receipt::spool {

// How a value type is written into a journal line and read back. Specialise it beside V:
//
//   template <> struct Codec<Receipt> {
//     static std::string Encode(const Receipt& v);                 // one compact JSON value
//     static bool Decode(const base::json::Reader& r, Receipt& out);  // false: not a Receipt
//   };
template <typename V>
struct Codec;

template <>
struct Codec<base::Time> {
  static std::string Encode(const base::Time& t);
  static bool Decode(const base::json::Reader& r, base::Time& out);
};

// Set and Delete of a spool that should write to a file but has no open journal (its last
// rewrite could not rename or reopen the file) keep the change in memory and return this,
// so no caller takes the change for durable.
inline const base::Error& ErrNotDurable = base::Sentinel("spool: no open journal; the change is kept in memory only");

// The journal file of one spool: replay, appends and the compacting rewrite. It takes no
// lock of its own; its Spool calls it with the spool's mutex held.
class Journal {
 public:
  explicit Journal(std::string path) : path_(std::move(path)) {}
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Each intact line of the file, in order: "op", "key" and the reader of "v" (absent on a
  // "del" line). Lines that are blank or do not decode as journal objects are skipped; a last
  // line without its line feed is dropped. A missing file has no lines. The folder of the
  // path is created first (owner-only).
  using Apply =
      std::function<void(std::string_view op, const std::string& key, const base::json::Reader& v)>;
  base::Result<void> Replay(const Apply& apply) const;

  // Writes the whole file anew from `emit`'s lines: into path + ".tmp" (owner-only) through a
  // 4096-byte buffer, flushed to disk, renamed over the path, then reopened for appending.
  // `renamed` tells whether the new file took the old one's place; the journal is open
  // afterwards only when the reopen worked too.
  using Lines = std::function<void(const std::function<void(std::string_view line)>& emit)>;
  base::Result<void> Rewrite(const Lines& lines, bool& renamed);

  // One line and its line feed, in a single write, when the journal is open.
  base::Result<void> Append(std::string_view line);
  // Many lines, each with its line feed, in a single write. A crash in the middle leaves
  // the lines before the tear whole.
  base::Result<void> AppendAll(const std::vector<std::string>& lines);
  // Brings every line written so far to disk. Unlike the other calls it needs no lock of
  // the owner's and may run beside appends: a sync takes milliseconds, and the changes
  // behind it should not wait for it. After a rewrite the lines are on disk already.
  base::Result<void> Sync();
  base::Result<void> Close();

  bool isOpen() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  base::Result<void> writeLines(const std::string_view* lines, size_t count);

  std::string path_;
  // Changed under the owner's lock and syncMu_ both; Sync reads it under syncMu_ alone.
  int fd_ = -1;
  std::mutex syncMu_;
  bool torn_ = false;  // the last append was cut short
};

// The text of a journal line, without its line feed.
std::string SetLine(std::string_view key, std::string_view encodedValue);
std::string DelLine(std::string_view key);

// When a rewrite is due: superseded lines above 1000 and above twice the live keys.
inline bool CompactionDue(int64_t dead, size_t live) {
  return dead > 1000 && dead > 2 * static_cast<int64_t>(live);
}

template <typename V>
class Spool {
 public:
  struct Opened {
    std::unique_ptr<Spool> spool;
    std::vector<V> values;  // every live value, in no particular order
  };

  // Replays and rewrites the journal at `path`; an empty path gives a memory-only spool.
  // Fails when the folder cannot be made, the file cannot be read or the rewrite fails.
  static base::Result<Opened> Open(const std::string& path) {
    std::unique_ptr<Spool> s(new Spool(path));
    if (!path.empty()) {
      auto replayed = s->journal_.Replay(
          [&](std::string_view op, const std::string& key, const base::json::Reader& v) {
            if (op == "del") {
              s->live_.erase(key);
            } else if (op == "set" && v.present()) {
              V value{};
              if (Codec<V>::Decode(v, value) && v.status()) s->live_[key] = std::move(value);
            }
          });
      if (!replayed) return replayed.error();
      if (auto r = s->rewriteLocked(); !r) return r.error();
    }
    Opened out;
    out.values.reserve(s->live_.size());
    for (const auto& [key, value] : s->live_) out.values.push_back(value);
    out.spool = std::move(s);
    return out;
  }

  base::Result<void> Set(const std::string& key, V value) {
    const std::string json = Codec<V>::Encode(value);
    return SetEncoded(key, std::move(value), json);
  }

  // Set, with the value's Codec<V>::Encode text made by a caller that has it already.
  base::Result<void> SetEncoded(const std::string& key, V value, const std::string& json) {
    std::lock_guard lock(mu_);
    putLocked(key, std::move(value));
    if (journal_.isOpen()) BASE_RETURN_IF_ERROR(journal_.Append(SetLine(key, json)));
    return finishChangeLocked();
  }

  // Sets every pair, in order, with one append to the file that is synced to disk before
  // it returns: what it returned for outlives a crash of the process and of the machine.
  base::Result<void> SetAll(std::vector<std::pair<std::string, V>> pairs) {
    std::vector<Encoded> items;
    items.reserve(pairs.size());
    for (auto& [key, value] : pairs) {
      std::string json = Codec<V>::Encode(value);
      items.push_back(Encoded{std::move(key), std::move(value), std::move(json)});
    }
    return SetAllEncoded(std::move(items));
  }

  // A value with its Codec<V>::Encode text, for a caller that needs the same bytes too.
  struct Encoded {
    std::string key;
    V value;
    std::string json;
  };
  // SetAll, with the encodings made by the caller, outside the spool's lock. Without
  // `sync` the lines are written but not synced, as Set's are: for a caller whose own
  // synced record holds the same keys until these reach the disk.
  base::Result<void> SetAllEncoded(std::vector<Encoded> items, bool sync = true) {
    // The lines are made before the lock is taken, so a Get or Holds meanwhile waits only
    // for the write.
    std::vector<std::string> lines;
    if (!journal_.path().empty()) {
      lines.reserve(items.size());
      for (const auto& item : items) lines.push_back(SetLine(item.key, item.json));
    }
    {
      std::lock_guard lock(mu_);
      for (auto& item : items) putLocked(item.key, std::move(item.value));
      const bool wrote = journal_.isOpen() && !lines.empty();
      if (wrote) BASE_RETURN_IF_ERROR(journal_.AppendAll(lines));
      BASE_RETURN_IF_ERROR(finishChangeLocked());
      if (!wrote || !sync) return base::Ok();
    }
    return journal_.Sync();
  }

  base::Result<void> Delete(const std::string& key) { return DeleteAll({key}); }

  // Deletes every key with one append to the file.
  base::Result<void> DeleteAll(const std::vector<std::string>& keys) {
    std::lock_guard lock(mu_);
    std::vector<std::string> lines;
    for (const auto& key : keys) {
      if (live_.erase(key) == 0) continue;
      dead_ += 2;  // its "set" line and the "del" line
      lines.push_back(DelLine(key));
    }
    if (lines.empty()) return base::Ok();
    if (journal_.isOpen()) BASE_RETURN_IF_ERROR(journal_.AppendAll(lines));
    return finishChangeLocked();
  }

  std::optional<V> Get(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = live_.find(key);
    if (it == live_.end()) return std::nullopt;
    return it->second;
  }

  // For each key, whether the spool holds it, all found in one hold of the lock: for a
  // caller with many keys to ask at once, which would otherwise take the lock for each.
  std::vector<bool> Holds(const std::vector<const std::string*>& keys) const {
    std::vector<bool> out(keys.size());
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < keys.size(); ++i) out[i] = live_.count(*keys[i]) != 0;
    return out;
  }

  // Calls f for each live entry, in no particular order, until it answers false.
  void Range(const std::function<bool(const std::string& key, const V& value)>& f) const {
    std::lock_guard lock(mu_);
    for (const auto& [key, value] : live_) {
      if (!f(key, value)) return;
    }
  }

  size_t Len() const {
    std::lock_guard lock(mu_);
    return live_.size();
  }

  // Closes the journal; the content stays readable and later changes live in memory only.
  base::Result<void> Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    return journal_.Close();
  }

  // The path the spool was opened on; empty for a memory-only spool.
  const std::string& path() const { return journal_.path(); }
  // Whether changes reach the file now: a path, an open journal, not closed.
  bool durable() const {
    std::lock_guard lock(mu_);
    return !journal_.path().empty() && journal_.isOpen();
  }

 private:
  explicit Spool(std::string path) : journal_(std::move(path)) {}

  // Stores the value in memory; a replaced one leaves a superseded line in the file.
  void putLocked(const std::string& key, V value) {
    auto it = live_.find(key);
    if (it != live_.end()) {
      ++dead_;
      it->second = std::move(value);
    } else {
      live_.emplace(key, std::move(value));
    }
  }

  // After a change: compact when due, then tell a caller whose change missed the file.
  base::Result<void> finishChangeLocked() {
    // After Close nothing touches the file again, a compaction included.
    if (!journal_.path().empty() && !closed_ && CompactionDue(dead_, live_.size())) {
      BASE_RETURN_IF_ERROR(rewriteLocked());
    }
    if (!journal_.path().empty() && !journal_.isOpen() && !closed_) {
      return base::Wrapf(ErrNotDurable, "{} ({})", ErrNotDurable.message(), journal_.path());
    }
    return base::Ok();
  }

  base::Result<void> rewriteLocked() {
    bool renamed = false;
    auto r = journal_.Rewrite(
        [&](const std::function<void(std::string_view)>& emit) {
          for (const auto& [key, value] : live_) emit(SetLine(key, Codec<V>::Encode(value)));
        },
        renamed);
    if (renamed) dead_ = 0;
    return r;
  }

  mutable std::mutex mu_;
  Journal journal_;
  std::unordered_map<std::string, V> live_;
  int64_t dead_ = 0;  // lines of the file that no longer describe the content
  bool closed_ = false;
};

}  // namespace receipt::spool
