/*
 * Keeps a bot's sealed chunks and sealed log in a folder and works out the current state by
 * replaying that log. Chunks are named by the hash of their sealed bytes, log entries by sequence
 * number and hash, and content is checked against its hash before it is stored. SnapshotWorkspace
 * and AcquireLease take the same path: replay with LoadState, build an entry with the next number
 * and the current head as its parent, seal it with the store's key and append it. A snapshot
 * commits its chunks before it appends the entry that refers to them.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/sync/botsync.h"
#include "agent/sync/botsync_internal.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/fs_batch.h"
#include "base/json.h"

namespace agent {
namespace botsync_internal {

// The hash becomes part of a file path, so its length and digits are checked before a path is
// built from it; a slash or a dot cannot get in.
base::Result<void> checkCipherHash(std::string_view hash) {
  if (hash.size() != 64) return base::Error("invalid cipher hash length");
  if (!base::HexDecode(hash)) return base::Error("invalid cipher hash hex");
  return base::Ok();
}

// A hash that begins 3f2a lies at chunks/3f/3f2a….enc, which spreads the chunks over subfolders.
std::string chunkPath(std::string_view dir, std::string_view hash) {
  return fmt::format("{}/chunks/{}/{}.enc", dir, hash.substr(0, 2), hash);
}

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

base::Result<void> makeLayout(const std::string& dir) {
  BASE_RETURN_IF_ERROR(base::fs::MkdirAll(base::fs::Join(dir, "chunks"), 0700));
  return base::fs::MkdirAll(base::fs::Join(dir, "log"), 0700);
}

base::Result<void> writeChunkFile(const std::string& path, std::string_view bytes) {
  base::fs::FileBatch one(kChunkTempPrefix);
  BASE_RETURN_IF_ERROR(one.Add(path, bytes));
  return one.Commit();
}

// Reads the entries with a Seq above after. The order comes from the decoded entries, not from the
// file names.
base::Result<std::vector<SealedLogEntry>> listLogFolder(const std::string& dir, uint64_t after, bool skipUnreadable) {
  const std::string logDir = base::fs::Join(dir, "log");
  auto root = base::fs::Root::Open(logDir);
  if (!root) return root.error();
  auto names = root->List("");
  if (!names) return names.error();
  std::vector<SealedLogEntry> out;
  for (const std::string& name : *names) {
    if (!name.ends_with(".enc")) continue;
    const std::string path = base::fs::Join(logDir, name);
    struct stat st;
    // A folder whose name ends in .enc would otherwise go to ReadFile and could fail the whole
    // listing.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    auto text = base::fs::ReadFile(path);
    if (!text) {
      if (skipUnreadable) continue;
      return text.error();
    }
    SealedLogEntry e;
    // A file that can be read but does not decode is passed over without an error, whatever
    // skipUnreadable says.
    if (!base::json::Decode(*text, e)) continue;
    if (e.Seq > after) out.push_back(std::move(e));
  }
  // Entries of different machines can share a Seq. Ordering those by cipher hash makes the replay
  // end at the same head wherever the same entries are held, regardless of the order they arrived
  // in.
  std::sort(out.begin(), out.end(), [](const SealedLogEntry& a, const SealedLogEntry& b) {
    return a.Seq != b.Seq ? a.Seq < b.Seq : a.CipherHash < b.CipherHash;
  });
  return out;
}

base::Result<void> writeLogFile(const std::string& dir, const SealedLogEntry& e, bool keepExisting) {
  if (syncHash(e.Blob) != e.CipherHash) return base::Error("log entry hash mismatch");
  const std::string path = fmt::format("{}/log/{}", dir, logFileName(e));
  // The name alone decides: an existing file is left as it is and its content is not compared.
  if (keepExisting && base::fs::Exists(path)) return base::Ok();
  return base::fs::WriteAtomic(path, e.JSON(), 0600, ".tmp-");
}

}  // namespace botsync_internal

using namespace botsync_internal;

// Seq 12 gives 00000012-, followed by 16 digits of the hash. A number above eight digits makes the
// name longer and is not cut.
std::string logFileName(const SealedLogEntry& e) {
  return fmt::format("{:08d}-{}.enc", e.Seq, shortHash(e.CipherHash, 16));
}

base::Result<BotSyncStore> OpenBotSyncStore(const std::string& dir, const BotSyncKey& key) {
  BASE_RETURN_IF_ERROR(makeLayout(dir));
  return BotSyncStore{.Dir = dir, .Key = std::make_shared<const BotSyncKey>(key)};
}

std::string BotSyncStore::chunkFile(std::string_view cipherHash) const { return chunkPath(Dir, cipherHash); }

// Tells only that a regular file of that name exists; its content is checked in GetChunk. A
// malformed hash gives false, not an error.
bool BotSyncStore::HasChunk(std::string_view cipherHash) const {
  return checkCipherHash(cipherHash) && isRegularFile(chunkFile(cipherHash));
}

base::Result<void> BotSyncStore::PutChunk(std::string_view cipherHash, std::string_view sealed) const {
  BASE_RETURN_IF_ERROR(checkCipherHash(cipherHash));
  // The hash covers the sealed bytes, so this check needs no key.
  if (syncHash(sealed) != cipherHash) return base::Errorf("chunk hash mismatch for {}", shortHash(cipherHash));
  base::fs::FileBatch one(kChunkTempPrefix);
  BASE_RETURN_IF_ERROR(putCheckedChunk(cipherHash, sealed, one));
  return one.Commit();
}

bool BotSyncStore::holdsChunk(std::string_view cipherHash, const base::fs::FileBatch& batch) const {
  // A chunk added to the batch may not be on disk before Commit, so the batch is asked as well.
  return HasChunk(cipherHash) || batch.Holds(chunkFile(cipherHash));
}

// The caller must know that sealed hashes to cipherHash, since only the form of the hash is
// checked here. A chunk already held is not added again, so storing it twice succeeds.
base::Result<void> BotSyncStore::putCheckedChunk(std::string_view cipherHash, std::string_view sealed,
                                                 base::fs::FileBatch& batch) const {
  BASE_RETURN_IF_ERROR(checkCipherHash(cipherHash));
  if (holdsChunk(cipherHash, batch)) return base::Ok();
  return batch.Add(chunkFile(cipherHash), sealed);
}

base::Result<std::string> BotSyncStore::GetChunk(std::string_view cipherHash) const {
  BASE_RETURN_IF_ERROR(checkCipherHash(cipherHash));
  auto bytes = base::fs::ReadFile(chunkFile(cipherHash));
  if (!bytes) return bytes.error();
  // Hashing again on each read catches a file that changed on disk after it was stored. What is
  // returned is still sealed.
  if (syncHash(*bytes) != cipherHash) return base::Errorf("stored chunk {} is corrupted", shortHash(cipherHash));
  return bytes;
}

base::Result<void> BotSyncStore::AppendSealedLog(const SealedLogEntry& e) const { return writeLogFile(Dir, e, true); }

base::Result<std::vector<SealedLogEntry>> BotSyncStore::ListSealedLog(uint64_t after) const {
  // An unreadable file fails the listing, because a replay that skipped it could yield an outdated
  // state.
  return listLogFolder(Dir, after, false);
}

// Replays from an empty state in log order. A snapshot replaces files and packages whole, and a
// lease stays until an entry brings another. With a snapshot at 1, a lease at 2 and a snapshot at
// 3, the files come from 3 and the lease from 2. An entry that does not open ends the replay with
// an error.
base::Result<BotSyncState> BotSyncStore::LoadState() const {
  auto entries = ListSealedLog(0);
  if (!entries) return entries.error();
  BotSyncState st;
  for (const SealedLogEntry& sealed : *entries) {
    auto e = Key->OpenEntry(sealed);
    if (!e) return base::Wrapf(e.error(), "log seq {}: {}", sealed.Seq, e.error().message());
    st.Seq = sealed.Seq;
    st.Head = sealed.CipherHash;
    if (e->Kind == kSyncKindSnapshot) {
      st.Files = std::move(e->Files);
      st.Packages = std::move(e->Packages);
    }
    if (e->Lease) st.Lease = *e->Lease;
  }
  return st;
}


base::Result<SyncSnapshot> BotSyncStore::SnapshotWorkspace(const std::string& workspace,
                                                           std::string_view machine) const {
  auto state = LoadState();
  if (!state) return state.error();

  SyncFileMap files;
  std::vector<std::string> packages;
  // A known file keeps its old reference only if the store holds every chunk of it; otherwise it
  // is sealed again. A file without chunks passes.
  auto allChunksPresent = [&](const SyncFileRef& ref) {
    return std::all_of(ref.Chunks.begin(), ref.Chunks.end(), [&](const SyncChunkRef& c) { return HasChunk(c.CipherHash); });
  };
  // The snapshot's new chunks are made durable together, before the entry that names them.
  base::fs::FileBatch batch(kChunkTempPrefix);
  std::string buf;
  auto visit = [&](const std::string& rel, base::fs::File& f, const struct stat& st) -> base::Result<void> {
    std::string whole;  // only for the package list
    // rel is the path from the workspace root, so sub/packages.txt is an ordinary file.
    const bool isPackages = rel == "packages.txt";
    auto prev = state->Files.find(rel);
    // A different size already proves a change and saves the extra hashing pass.
    const bool maybeSame = prev != state->Files.end() && prev->second.Size == int64_t(st.st_size);
    // A file that may be unchanged is hashed first, so its blocks are sealed only if it
    // changed; any other is sealed in the same pass that hashes it.
    if (maybeSame) {
      auto hash = readBlocks(f, buf, [&](std::string_view piece) -> base::Result<void> {
        if (isPackages) whole.append(piece);
        return base::Ok();
      });
      if (!hash) return hash.error();
      if (*hash == prev->second.Hash && allChunksPresent(prev->second)) {
        // Sealing equal bytes again would give new cipher hashes and so new chunks. The old
        // reference is taken over whole, with its Mode.
        files[rel] = prev->second;
        if (isPackages) packages = ParsePackagesList(whole);
        return base::Ok();
      }
      // The hashing pass has already filled whole; without this the package text would be in it
      // twice.
      whole.clear();
    }
    SyncFileRef ref{.Mode = uint32_t(st.st_mode & 0777)};
    auto hash = readBlocks(f, buf, [&](std::string_view piece) -> base::Result<void> {
      if (isPackages) whole.append(piece);
      auto sealed = Key->SealChunk(piece);
      if (!sealed) return sealed.error();
      BASE_RETURN_IF_ERROR(putCheckedChunk(sealed->first.CipherHash, sealed->second, batch));
      // Counted from the bytes read, not from st_size, so Size agrees with Chunks if the file
      // changes meanwhile.
      ref.Size += int64_t(piece.size());
      ref.Chunks.push_back(std::move(sealed->first));
      return base::Ok();
    });
    if (!hash) return hash.error();
    ref.Hash = std::move(*hash);
    if (isPackages) packages = ParsePackagesList(whole);
    files[rel] = std::move(ref);
    return base::Ok();
  };

  auto root = base::fs::Root::Open(workspace);
  if (root) {
    BASE_RETURN_IF_ERROR(walkWorkspace(*root, true, visit));
  } else if (!root.error().is(base::fs::ErrNotExist)) {
    return root.error();
  }
  // A failure here returns before the append, so the log gets no entry whose chunks were not
  // written.
  BASE_RETURN_IF_ERROR(batch.Commit());

  SyncLogEntry e{.Seq = state->Seq + 1,
                 .ParentHash = state->Head,
                 .BotID = Key->botID(),
                 .Machine = std::string(machine),
                 .At = base::SystemClock().Now(),
                 .Kind = kSyncKindSnapshot,
                 .Files = std::move(files),
                 .Packages = std::move(packages)};
  auto sealed = Key->SealEntry(e);
  if (!sealed) return sealed.error();
  BASE_RETURN_IF_ERROR(AppendSealedLog(*sealed));
  return SyncSnapshot{.Sealed = std::move(*sealed), .Entry = std::move(e)};
}

// Grants the lease if none is active or if holder already has it; inForce is filled only on a
// refusal. A renewal also raises Epoch, and Until counts from now: a lease until 08:10 renewed at
// 08:01 for ten minutes ends at 08:11.
base::Result<SyncLease> BotSyncStore::AcquireLease(std::string_view holder, base::Duration d, base::Time now,
                                                   SyncLease* inForce) const {
  auto state = LoadState();
  if (!state) return state.error();
  const SyncLease& old = state->Lease;
  if (old.Active(now) && old.Holder != holder) {
    if (inForce) *inForce = old;
    // Only the message drops the fraction of a second; the stored lease keeps it.
    return base::Errorf("bot lease held by {} until {}", old.Holder, old.Until.Truncate(base::kSecond).RFC3339());
  }
  SyncLease lease{.Holder = std::string(holder), .Epoch = old.Epoch + 1, .Until = now + d};
  SyncLogEntry e{.Seq = state->Seq + 1,
                 .ParentHash = state->Head,
                 .BotID = Key->botID(),
                 .Machine = std::string(holder),
                 .At = now,
                 .Kind = kSyncKindLeaseAcquire,
                 .Lease = lease};
  auto sealed = Key->SealEntry(e);
  if (!sealed) return sealed.error();
  BASE_RETURN_IF_ERROR(AppendSealedLog(*sealed));
  return lease;
}

}  // namespace agent
