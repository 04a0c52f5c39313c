// Bot sync: one agent's workspace kept in step between the machines of one person.
//
// Everything that leaves a machine is sealed with keys derived from the person's agent
// master key: file chunks and an append-only log of entries, named by the digests of their
// sealed bytes. A shared folder or the bot-sync relay (botsync_transport.h) only ever sees
// those blobs and a room id from which the bot id cannot be read back.
//
// A sync cycle on one machine, as the hive drives it:
//
//   auto key = agent::DeriveBotSyncKey(masterKey, botID);
//   auto store = agent::OpenBotSyncStore(dataDir + "/botsync/" + botID, *key);
//   auto before = store->LoadState();
//   agent::SyncStats pulled;
//   (void)store->PullFrom(ctx, remote, pulled);
//   auto after = store->LoadState();
//   std::vector<agent::SyncConflict> conflicts;
//   if (pulled.LogPulled > 0)
//     (void)store->ApplyMergedSnapshot(workspace, machine, before->Files, after->Files, conflicts);
//   (void)store->SnapshotWorkspace(workspace, machine);
//   agent::SyncStats pushed;
//   (void)store->PushTo(ctx, remote, pushed);
//
// The store keeps nothing in memory and takes no lock: the caller serialises the cycles of
// one bot. Every file it writes is whole and named by its content, so two cycles at once
// never tear anything; replay orders entries by (sequence number, cipher hash).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/fs_root.h"
#include "base/time.h"

namespace base::json {
class Reader;
}
namespace base::fs {
class FileBatch;
}

namespace agent {

// ---- Keys and sealed records ----

inline constexpr size_t kBotSyncMasterKeySize = 32;
// A sealed blob is the nonce, the ciphertext and the tag.
inline constexpr size_t kSyncSealOverhead = 12 + 16;

// One chunk of a file.
struct SyncChunkRef {
  std::string PlainHash{};   // "p"
  std::string CipherHash{};  // "c"
  int64_t Size = 0;          // "n"

  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const SyncChunkRef&, const SyncChunkRef&) = default;
};
void to_json(nlohmann::ordered_json& j, const SyncChunkRef& c);

// One file of a workspace snapshot.
struct SyncFileRef {
  uint32_t Mode = 0;  // permission bits when it was read
  int64_t Size = 0;
  std::string Hash{};  // SHA-256 of the whole file, lower-case hex
  std::vector<SyncChunkRef> Chunks{};

  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const SyncFileRef&, const SyncFileRef&) = default;
};
void to_json(nlohmann::ordered_json& j, const SyncFileRef& f);

using SyncFileMap = std::map<std::string, SyncFileRef>;

// Who may run the bot. It is advice only: holding it stops no operation of the store.
struct SyncLease {
  std::string Holder{};  // empty: no lease
  uint64_t Epoch = 0;    // raised by one at every acquisition
  base::Time Until{};
  std::string Target{};  // never set here; kept when read

  // The holder is set and `now` is strictly before Until.
  bool Active(base::Time now) const;
  // Whether `machine` may wake the bot: the lease is not active or the machine holds it.
  bool CanWake(std::string_view machine, base::Time now) const;

  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const SyncLease&, const SyncLease&) = default;
};
void to_json(nlohmann::ordered_json& j, const SyncLease& l);

inline constexpr const char* kSyncKindSnapshot = "snapshot";
inline constexpr const char* kSyncKindLeaseAcquire = "lease_acquire";

// The plaintext of one sealed log entry.
struct SyncLogEntry {
  uint64_t Seq = 0;
  std::string ParentHash{};  // cipher hash of the writer's last entry in replay order
  std::string BotID{};
  std::string Machine{};
  base::Time At{};
  std::string Kind{};
  SyncFileMap Files{};
  std::vector<std::string> Packages{};
  std::optional<SyncLease> Lease{};

  void ReadJSON(const base::json::Reader& r);
};
void to_json(nlohmann::ordered_json& j, const SyncLogEntry& e);

// What is stored and exchanged for one log entry.
struct SealedLogEntry {
  uint64_t Seq = 0;
  std::string CipherHash{};
  std::string Blob{};

  void ReadJSON(const base::json::Reader& r);
  // Its stored and sent form.
  std::string JSON() const;
  friend bool operator==(const SealedLogEntry&, const SealedLogEntry&) = default;
};
void to_json(nlohmann::ordered_json& j, const SealedLogEntry& e);

// The keys of one bot's sync. Immutable; share it freely between tasks.
class BotSyncKey {
 public:
  const std::string& botID() const { return botID_; }
  const std::string& RoomID() const { return roomID_; }
  // The relay's bearer token: the same for every bot of one master key.
  std::string AuthToken() const;

  base::Result<std::pair<SyncChunkRef, std::string>> SealChunk(std::string_view plain) const;
  base::Result<std::string> OpenChunk(const SyncChunkRef& ref, std::string_view blob) const;
  base::Result<SealedLogEntry> SealEntry(const SyncLogEntry& entry) const;
  base::Result<SyncLogEntry> OpenEntry(const SealedLogEntry& sealed) const;

  // The sealing itself; `ad` is bound into the tag. For the record functions above and
  // for tests that build blobs by hand.
  struct Sealed {
    std::string blob;
    std::string cipherHash;
  };
  base::Result<Sealed> seal(std::string_view ad, std::string_view plain) const;
  // An empty `wantHash` skips the digest test.
  base::Result<std::string> open(std::string_view ad, std::string_view blob, std::string_view wantHash) const;

 private:
  friend base::Result<BotSyncKey> DeriveBotSyncKey(std::string_view masterKey, std::string_view botID);
  BotSyncKey() = default;
  std::string botID_;
  std::string dataKey_;
  std::string authKey_;
  std::string roomID_;
};

base::Result<BotSyncKey> DeriveBotSyncKey(std::string_view masterKey, std::string_view botID);

// The sorted, distinct package names of a "packages.txt" text.
std::vector<std::string> ParsePackagesList(std::string_view text);

// Lower-case hex SHA-256.
std::string syncHash(std::string_view data);
// The first `n` characters, or all of a shorter text, for messages.
std::string_view shortHash(std::string_view hash, size_t n = 12);

// ---- The store ----

inline constexpr size_t kSyncBlockSize = 262'144;

struct BotSyncState {
  uint64_t Seq = 0;
  std::string Head{};
  SyncFileMap Files{};
  std::vector<std::string> Packages{};
  SyncLease Lease{};
};

struct SyncSnapshot {
  SealedLogEntry Sealed{};
  SyncLogEntry Entry{};
};

// One conflict copy written by a merge.
struct SyncConflict {
  std::string Path{};          // now holds the other machine's version
  std::string ConflictPath{};  // the copy of this machine's version
  std::string Machine{};

  friend bool operator==(const SyncConflict&, const SyncConflict&) = default;
};
void to_json(nlohmann::ordered_json& j, const SyncConflict& c);

// The counts of one push or pull.
struct SyncStats {
  int64_t ChunksUploaded = 0;
  int64_t ChunksSkipped = 0;
  int64_t ChunksDownloaded = 0;
  int64_t LogPushed = 0;
  int64_t LogPulled = 0;
  friend bool operator==(const SyncStats&, const SyncStats&) = default;
};
void to_json(nlohmann::ordered_json& j, const SyncStats& s);

class SyncRemote;

// "%08d-%s.enc": the sequence number and the first 16 characters of the cipher hash.
std::string logFileName(const SealedLogEntry& e);

class BotSyncStore {
 public:
  std::string Dir{};
  std::shared_ptr<const BotSyncKey> Key{};

  bool HasChunk(std::string_view cipherHash) const;
  base::Result<void> PutChunk(std::string_view cipherHash, std::string_view sealed) const;
  base::Result<std::string> GetChunk(std::string_view cipherHash) const;
  base::Result<void> AppendSealedLog(const SealedLogEntry& e) const;
  base::Result<std::vector<SealedLogEntry>> ListSealedLog(uint64_t after) const;
  base::Result<BotSyncState> LoadState() const;

  // Seals the whole workspace into chunks and appends one snapshot entry. Links, folders,
  // FIFOs, sockets and devices are not recorded; a file that vanishes while the walk runs
  // is recorded as deleted; any other read failure writes no entry.
  base::Result<SyncSnapshot> SnapshotWorkspace(const std::string& workspace, std::string_view machine) const;
  // On refusal ("bot lease held by ..."), `inForce` (when given) receives the lease that
  // refused it.
  base::Result<SyncLease> AcquireLease(std::string_view holder, base::Duration d, base::Time now,
                                       SyncLease* inForce = nullptr) const;

  // Moves what the remote lacks to it, chunks before the entries naming them. `stats`
  // holds the counts reached, also on an error.
  base::Result<void> PushTo(const base::Context& ctx, SyncRemote& remote, SyncStats& stats) const;
  base::Result<void> PullFrom(const base::Context& ctx, SyncRemote& remote, SyncStats& stats) const;

  // Three-way merge of the workspace: `base` is the file map this machine knew before the
  // pull, `theirs` the map after it, ours the workspace itself. When this machine's newest
  // snapshot and another machine's are siblings (written from one parent before either
  // saw the other), the maps come from the log instead: their common ancestor's and the
  // other machine's newest, so neither side's edits are reverted. `conflicts` gets one
  // record per conflict copy, in path order, also on an error.
  base::Result<void> ApplyMergedSnapshot(const std::string& workspace, std::string_view machine,
                                         const SyncFileMap& base, const SyncFileMap& theirs,
                                         std::vector<SyncConflict>& conflicts) const;
  // Rebuilds `rel` from its sealed chunks into a temporary file beside it, which replaces
  // the path only once every chunk opened and the whole hash matched.
  base::Result<void> MaterializeFile(const base::fs::Root& root, std::string_view rel, const SyncFileRef& ref) const;

 private:
  std::string chunkFile(std::string_view cipherHash) const;
  // Whether the chunk is in place or waiting in `batch`.
  bool holdsChunk(std::string_view cipherHash, const base::fs::FileBatch& batch) const;
  // PutChunk into `batch` for bytes whose digest the caller has just taken itself (sealed
  // them, or opened them against it), so it is not taken a second time.
  base::Result<void> putCheckedChunk(std::string_view cipherHash, std::string_view sealed,
                                     base::fs::FileBatch& batch) const;
};

base::Result<BotSyncStore> OpenBotSyncStore(const std::string& dir, const BotSyncKey& key);

// "<stem>.conflict-<machine>-<6 hex><ext>".
std::string conflictCopyName(std::string_view path, std::string_view machine, std::string_view hash);

}  // namespace agent
