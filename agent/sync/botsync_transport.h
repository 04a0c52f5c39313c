// Where one bot's sealed chunks and log entries meet between machines: a shared folder
// (FolderSyncRemote) or the bot-sync relay (PeerSyncClient). BotSyncStore::PushTo and
// PullFrom move whatever one side lacks to the other through this interface.
//
//   auto folder = agent::NewFolderSyncRemote(sharedDir, key.RoomID());
//   agent::PeerSyncClient relay{.BaseURL = "https://relay.example", .RoomID = key.RoomID(),
//                               .AuthToken = key.AuthToken()};
//   agent::SyncStats stats;
//   if (auto ok = store.PullFrom(ctx, relay, stats); !ok) ...
//   if (auto ok = relay.RequestHandoff(ctx, machine); !ok) ...
//
// A remote holds only sealed data: every chunk and entry is checked against its digest and
// opened with the bot's key before it is stored, so a remote can withhold but not forge.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/sync/botsync.h"
#include "base/context.h"
#include "base/error.h"

namespace base::http {
class Client;
}

namespace agent {

class SyncRemote {
 public:
  virtual ~SyncRemote() = default;
  virtual base::Result<std::string> GetChunk(const base::Context& ctx, std::string_view cipherHash) = 0;
  // The given hashes that the remote holds.
  virtual base::Result<std::set<std::string>> HasChunks(const base::Context& ctx,
                                                        const std::vector<std::string>& hashes) = 0;
  // The entries with a Seq above `after`.
  virtual base::Result<std::vector<SealedLogEntry>> ListLog(const base::Context& ctx, uint64_t after) = 0;
  virtual base::Result<void> PutChunk(const base::Context& ctx, std::string_view cipherHash,
                                      std::string_view sealed) = 0;
  // Stores the chunks of `hashes`, each read through `source` when its turn comes, all of
  // them in place before it returns; `stored` grows by those known to be in place, also on
  // an error. One PutChunk after another unless the remote makes them durable together.
  using ChunkSource = std::function<base::Result<std::string>(const std::string& cipherHash)>;
  virtual base::Result<void> PutChunks(const base::Context& ctx, const std::vector<std::string>& hashes,
                                       const ChunkSource& source, int64_t& stored);
  virtual base::Result<void> PutLog(const base::Context& ctx, const SealedLogEntry& e) = 0;
};

// A folder the machines share (a synchronised or network drive); one subfolder per room id,
// laid out as the local store. Machines may write it at once: every file is named by its
// content and renamed into place whole.
class FolderSyncRemote : public SyncRemote {
 public:
  std::string Dir;  // the shared folder joined with the room id
  std::string RoomID;

  base::Result<std::string> GetChunk(const base::Context& ctx, std::string_view cipherHash) override;
  base::Result<std::set<std::string>> HasChunks(const base::Context& ctx,
                                                const std::vector<std::string>& hashes) override;
  base::Result<std::vector<SealedLogEntry>> ListLog(const base::Context& ctx, uint64_t after) override;
  base::Result<void> PutChunk(const base::Context& ctx, std::string_view cipherHash, std::string_view sealed) override;
  // The whole set is written, then made durable together (none counted on a failure).
  base::Result<void> PutChunks(const base::Context& ctx, const std::vector<std::string>& hashes,
                               const ChunkSource& source, int64_t& stored) override;
  base::Result<void> PutLog(const base::Context& ctx, const SealedLogEntry& e) override;
};

base::Result<std::shared_ptr<FolderSyncRemote>> NewFolderSyncRemote(const std::string& folder, std::string_view roomID);

// A relay chunk answer is read up to this many bytes: a full chunk and its sealing, with room.
inline constexpr int64_t kRelayChunkLimit = 266'240;

// The bot-sync relay over HTTP. The bearer token is the same for every bot of one master
// key, so a plain "http" address is refused unless its host is an IP address on a
// loopback, private or link-local network (the LAN peers of the hive); every other relay
// is reached over https.
class PeerSyncClient : public SyncRemote {
 public:
  std::string BaseURL;  // trailing slashes are ignored
  std::string RoomID;
  std::string AuthToken;  // empty: no Authorization header
  // When absent, one shared client with a 60-second time-out serves the requests.
  std::shared_ptr<base::http::Client> HTTP;

  base::Result<std::string> GetChunk(const base::Context& ctx, std::string_view cipherHash) override;
  base::Result<std::set<std::string>> HasChunks(const base::Context& ctx,
                                                const std::vector<std::string>& hashes) override;
  base::Result<std::vector<SealedLogEntry>> ListLog(const base::Context& ctx, uint64_t after) override;
  base::Result<void> PutChunk(const base::Context& ctx, std::string_view cipherHash, std::string_view sealed) override;
  base::Result<void> PutLog(const base::Context& ctx, const SealedLogEntry& e) override;
  // Asks the relay to hand the bot to `target`. A relay without hand-off answers 404 or
  // 405: the error then holds "handoff HTTP 404" or "handoff HTTP 405".
  base::Result<void> RequestHandoff(const base::Context& ctx, std::string_view target);

 private:
  struct Answer {
    int status = 0;
    std::string body{};
  };
  // Sends one request to the room's `path`; the body is read up to `limit` bytes (-1: all).
  base::Result<Answer> call(const base::Context& ctx, std::string_view method, std::string_view path,
                            std::string_view contentType, std::string body, int64_t limit = -1) const;
};

}  // namespace agent
