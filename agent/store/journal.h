// The write-ahead journal of one agent task: a chain of sealed entries in the blob store,
// each naming its predecessor by blob ID, and a sealed head "<agent>.journal" that names
// the newest entry and the newest snapshot of the agent's state.
//
// The head moves only by compare-and-swap from the version this value last saw, so of two
// executors writing one journal only one moves it; the other gets ErrTakenOver and stops.
// A Journal value has no lock: one task uses it at a time.
//
//   auto j = agent::OpenJournal(ctx, store, keys, "hive-t1");
//   auto rec = j->Recover(ctx);                    // newest snapshot and the entries after it
//   auto e = j->append(ctx, "tool", body);         // body: any JSON value
//   if (!e && e.error().is(agent::ErrTakenOver)) ... another executor has it ...
//   (void)j->Compact(ctx, state, /*prune=*/true);  // snapshot, then delete what it covers
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/store/keyring.h"
#include "agent/store/store.h"
#include "base/context.h"
#include "base/json.h"
#include "base/time.h"

namespace agent {

inline const base::Error& ErrTakenOver = base::Sentinel("another executor has taken over this agent");

// One journal entry (label "entry").
struct Entry {
  uint64_t Seq = 0;
  std::string Prev;  // blob ID of the entry before; empty for entry 1
  base::Time At;     // when it was written, UTC
  std::string Kind;
  base::json::Raw Body;  // the kind's record; empty when none
  bool Skip = false;     // a reader that does not know the kind passes over it

  std::string JSON() const;
  void ReadJSON(const base::json::Reader& r);
};

// The agent's saved state at an entry (label "snapshot").
struct Snapshot {
  uint64_t Seq = 0;   // the entry it ends at
  std::string Last;   // that entry's blob ID
  base::Time At;
  base::json::Raw State;

  std::string JSON() const;
  void ReadJSON(const base::json::Reader& r);
};

// What Recover finds: the newest snapshot, if any, and every entry after it, oldest first.
struct Recovered {
  std::optional<Snapshot> snapshot;
  std::vector<Entry> entries;
};

class Journal {
 public:
  // Appends an entry of `kind` with `body` (null: none) and returns it. On failure the
  // value stays as it was; a moved head is ErrTakenOver.
  base::Result<Entry> append(const base::Context& ctx, std::string_view kind, const nlohmann::ordered_json& body,
                             bool skip = false);
  base::Result<Recovered> Recover(const base::Context& ctx) const;
  // Writes a snapshot of `state` at the newest entry (nothing when there is no entry or the
  // newest is already snapshotted). With `prune`, and a store that deletes, every entry the
  // snapshot covers and the previous snapshot are deleted afterwards; an error of that
  // comes back after the new head already stands.
  base::Result<void> Compact(const base::Context& ctx, const nlohmann::ordered_json& state, bool prune);

  uint64_t Seq() const { return head_.seq; }
  uint64_t SnapSeq() const { return head_.snapSeq; }
  // The head version this value last read or wrote.
  uint64_t version() const { return version_; }
  const std::string& name() const { return name_; }

  struct HeadRecord {
    uint64_t seq = 0;
    std::string last;
    std::string snap;
    uint64_t snapSeq = 0;
  };

 private:
  friend base::Result<Journal> OpenJournal(const base::Context&, std::shared_ptr<Store>, std::shared_ptr<const Keyring>,
                                           std::string_view, const base::Clock&);
  Journal(std::shared_ptr<Store> store, std::shared_ptr<const Keyring> keys, std::string name, const base::Clock* now)
      : store_(std::move(store)), keys_(std::move(keys)), name_(std::move(name)), now_(now) {}

  base::Result<void> moveHead(const base::Context& ctx, const HeadRecord& next);
  base::Result<std::vector<Entry>> walk(const base::Context& ctx, uint64_t s, const std::string& stop) const;
  base::Result<Entry> readEntry(const base::Context& ctx, const std::string& id) const;
  base::Result<Snapshot> readSnapshot(const base::Context& ctx, const std::string& id) const;
  base::Result<void> prune(const base::Context& ctx, std::string last, uint64_t seq, uint64_t prevSeq,
                           const std::string& prevSnap) const;

  std::shared_ptr<Store> store_;
  std::shared_ptr<const Keyring> keys_;
  std::string name_;
  const base::Clock* now_;
  uint64_t version_ = 0;
  HeadRecord head_;
};

// Reads the head "<agent>.journal"; a head never written is an empty journal.
base::Result<Journal> OpenJournal(const base::Context& ctx, std::shared_ptr<Store> store,
                                  std::shared_ptr<const Keyring> keys, std::string_view agent,
                                  const base::Clock& clock = base::SystemClock());

}  // namespace agent
