// Moving an agent between the person's computers. Its workspace travels sealed through a
// sync remote (agent/sync): a shared folder, the platform's bot-sync relay, or a peer sync
// server on the local network (lan_discovery.h finds those). Each computer keeps the
// agent's local sync store in "hive/sync/<ID>", keyed from "hive.key", so the computers
// of one person need the same master key.
//
//   auto report = client::HiveSyncBot(ctx, store, id, "/mnt/share/bots", "");   // sync now
//   auto here = client::HiveBringBotHere(ctx, store, id, "", peerURL);          // take it over
//   if (here && here->CanWake) ... this computer may run the agent ...
//
// The agent's name and task travel in ".tembra-bot-meta.json" inside its workspace, so
// that bringing an agent to a computer that never had it creates its record there (with a
// VM cell). One sync operation at a time runs per agent in this process.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/sync/botsync.h"
#include "agent/sync/botsync_transport.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "client/settings/store.h"

namespace base::json {
class Reader;
}

namespace client {

inline constexpr const char* kBotMetaFile = ".tembra-bot-meta.json";
inline constexpr base::Duration kBringHereLease = base::kMinute * 10;
inline constexpr const char* kSyncedBotTask = "synced bot";
inline constexpr const char* kSyncedBotCell = "vm";

// The body of the sync and bring-here routes.
struct HiveSyncTarget {
  std::string Folder;
  std::string PeerURL;

  // "folder:" and the folder's last element, else "peer:" and the URL.
  std::string Text() const;
  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

// What travels with the workspace from the agent record.
struct syncedBotMeta {
  std::string Name;
  std::string Task;
  std::string ModelMode;
  int64_t WakeMinutes = 0;
  std::string FromMarket;

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

// The answer of the three operations.
struct BotSyncReport {
  std::string BotID;
  std::string Machine;
  agent::SyncLease Lease;
  bool CanWake = false;
  uint64_t Seq = 0;
  std::vector<std::string> Packages;
  agent::SyncStats Pushed;
  agent::SyncStats Pulled;
  std::vector<agent::SyncConflict> Conflicts;

  nlohmann::ordered_json ToJSON() const;
};

// The relay that a sync without any target goes to: the build setting
// TEMBRA_HIVE_DEFAULT_RELAY, empty unless the build names one. The VM status shows the
// same value.
std::string& hiveDefaultRelay();
// The clock of the leases and of "can_wake".
const base::Clock*& hiveSyncClock();
// The HTTP client of peer sync clients; unset: the sync client's own.
std::shared_ptr<base::http::Client>& hiveSyncHTTP();

std::string hiveSyncDir(const std::string& dataDir, std::string_view id);

// The target as given when either part is set, else the "sync_folder" setting, else
// "sync_peer_url", else the default relay as the peer URL.
std::pair<std::string, std::string> resolveSyncTarget(Store& store, std::string_view folder, std::string_view peerURL);

struct hiveBotSync {
  agent::BotSyncStore local;
  std::shared_ptr<const agent::BotSyncKey> key;
};
// bad_id, no_master_key, or the sync store's errors.
base::Result<hiveBotSync> openBotSync(Store& store, std::string_view id);

struct hiveSyncRemote {
  std::shared_ptr<agent::SyncRemote> remote;
  std::shared_ptr<agent::PeerSyncClient> peer;  // set for a peer URL, which can hand off
};
// The folder wins over the peer URL; "sync target requires folder or peer_url" without
// either.
base::Result<hiveSyncRemote> openSyncRemote(const std::string& folder, const std::string& peerURL,
                                            const agent::BotSyncKey& key);

// Best effort: copies the agent record's name and task into the workspace's metadata file.
void exportBotSyncMeta(const std::string& agentDir, const std::string& workspace);
// Best effort: creates the agent record from the metadata file when there is none yet.
void importBotSyncMeta(const std::string& agentDir, const std::string& workspace, std::string_view id);

// Whether a hand-off failed only because the relay brokers none (HTTP 404 or 405).
bool isBlindRelayHandoffUnsupported(const base::Error& err);

base::Result<BotSyncReport> HiveSyncStatus(Store& store, std::string_view id);
base::Result<BotSyncReport> HiveSyncBot(const base::Context& ctx, Store& store, std::string_view id,
                                        std::string_view folder, std::string_view peerURL);
base::Result<BotSyncReport> HiveBringBotHere(const base::Context& ctx, Store& store, std::string_view id,
                                             std::string_view folder, std::string_view peerURL);

}  // namespace client
