/*
 * Syncs one agent between machines through a shared folder or an HTTP peer. A sync resolves its
 * target, opens the agent's keyed local store and the remote, pulls, merges what came into the
 * workspace and pushes, holding that agent's lock from start to end. HiveSyncBot snapshots the
 * workspace between merge and push; HiveBringBotHere takes the lease there instead and writes an
 * agent record if this machine has none. The agent's name, task and wake settings travel as a file
 * inside the workspace. The clock, HTTP client and default relay are process-wide values that
 * callers can replace.
 */
#include "client/hive/hive_sync.h"

#include <dirent.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <tuple>

#include <nlohmann/json.hpp>

#include "agent/store/keyring.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "client/agents/hive_agent.h"
#include "client/agents/hive_error.h"
#include "client/agents/hive_run.h"
#include "client/agents/workspace_record.h"
#include "client/settings/write_file.h"

#ifndef TEMBRA_HIVE_DEFAULT_RELAY
#define TEMBRA_HIVE_DEFAULT_RELAY ""
#endif

namespace client {
namespace {

std::string syncTrim(std::string_view s) { return std::string(base::TrimSpace(s)); }

// One lock per agent: two syncs of one agent would pull and merge into one workspace at
// once, and the sync store takes no lock of its own.
std::shared_ptr<std::mutex> agentSyncLock(std::string_view id) {
  // Guards only the map. The caller locks the returned mutex after this one is released, so a long
  // sync of one agent does not hold up another's. Entries are never erased, so an id maps to the
  // same mutex for the life of the process; other processes are not excluded.
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> locks;
  std::lock_guard lock(mu);
  auto it = locks.find(id);
  if (it == locks.end()) it = locks.emplace(std::string(id), std::make_shared<std::mutex>()).first;
  return it->second;
}

// What tells a file changed on disk: a merge writes through a new file renamed into place.
using fileMark = std::tuple<ino_t, off_t, int64_t, mode_t>;

// Adds a mark for each entry below dir, keyed by its path from the workspace root, such as
// "src/a.txt". A directory that cannot be opened adds nothing, and an entry gone before its lstat
// is skipped. Because of lstat a symbolic link is marked itself and not followed, so the walk
// cannot loop or leave the tree.
void markTree(const std::string& dir, const std::string& rel, std::map<std::string, fileMark>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = base::fs::Join(dir, name);
    const std::string r = rel.empty() ? name : rel + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    // The time is folded into nanoseconds: 5 s and 20 ns give 5000000020. The inode tells a
    // replaced file apart even when its size and time are equal.
    out[r] = {st.st_ino, st.st_size, int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, st.st_mode};
    if (S_ISDIR(st.st_mode)) markTree(path, r, out);
  }
  ::closedir(d);
}

// A workspace that does not exist gives an empty map, so a merge that creates files in it still
// compares as a change.
std::map<std::string, fileMark> marks(const std::string& workspace) {
  std::map<std::string, fileMark> out;
  markTree(workspace, "", out);
  return out;
}

std::string workspaceOf(const std::string& dataDir, std::string_view id) {
  return base::fs::Join(hiveAgentDir(dataDir, id), "workspace");
}

// A run of an agent that has started restores the journal's snapshot over its workspace,
// so what a merge brought would be gone after the next run: a stopped agent records the
// merged workspace as its newest snapshot.
base::Result<void> keepMergedWorkspace(const base::Context& ctx, Store& store, std::string_view id) {
  // An agent without a record counts as success with nothing kept. HiveBringBotHere therefore
  // calls importBotSyncMeta first.
  if (!base::fs::Exists(base::fs::Join(hiveAgentDir(store.Dir(), id), "agent.json"))) return base::Ok();
  auto kept = HiveRecordWorkspace(ctx, store, id);
  if (!kept) return kept.error().wrap("keep the merged workspace");
  return base::Ok();
}

// What one pull brought: its counts, the merge's conflicts and whether the workspace moved.
struct pulledIn {
  agent::SyncStats pulled;
  std::vector<agent::SyncConflict> conflicts;
  bool changed = false;
};

// Pulls from the remote, then merges what the pull brought into the workspace; with
// `onlyNewLog`, only when the pull brought log entries.
base::Result<pulledIn> pullAndMerge(const base::Context& ctx, hiveBotSync& sync, agent::SyncRemote& remote,
                                    const std::string& workspace, const std::string& machine, bool onlyNewLog) {
  // Loaded before the pull because the merge takes the file lists from both sides of it; loaded
  // later, the two would be the same.
  auto before = sync.local.LoadState();
  if (!before) return before.error();
  pulledIn in;
  if (auto ok = sync.local.PullFrom(ctx, remote, in.pulled); !ok) return ok.error();
  auto after = sync.local.LoadState();
  if (!after) return after.error();
  // The pull's counts are still returned, with no conflicts and changed left false.
  if (onlyNewLog && in.pulled.LogPulled <= 0) return in;
  // Taken after the pull, right before the merge, so files altered during the transfer are not
  // counted as the merge's work.
  const auto was = marks(workspace);
  auto merged = sync.local.ApplyMergedSnapshot(workspace, machine, before->Files, after->Files, in.conflicts);
  if (!merged) return merged.error();
  in.changed = marks(workspace) != was;
  return in;
}

// Fills what the stored state tells. Pushed, Pulled and Conflicts stay at their defaults for the
// caller to set.
BotSyncReport reportOf(Store& store, std::string_view id, const agent::BotSyncState& st) {
  BotSyncReport r;
  r.BotID = std::string(id);
  r.Machine = hiveHolder(store);
  r.Lease = st.Lease;
  r.CanWake = st.Lease.CanWake(r.Machine, hiveSyncClock()->Now());
  r.Seq = st.Seq;
  r.Packages = st.Packages;
  return r;
}

}  // namespace

// Shows only the folder's last part, not its whole path: "/home/u/bots/" loses its trailing slash
// and gives "folder:bots". A folder takes precedence over a peer here, as in openSyncRemote.
std::string HiveSyncTarget::Text() const {
  if (Folder.empty()) return "peer:" + PeerURL;
  std::string f = Folder;
  while (!f.empty() && (f.back() == '/' || f.back() == '\\')) f.pop_back();
  // Either separator counts: in "D:\share\bots" the last one is at index 8, so the text from index
  // 9, "bots", is kept.
  const size_t cut = f.find_last_of("/\\");
  return "folder:" + (cut == std::string::npos ? f : f.substr(cut + 1));
}

nlohmann::ordered_json HiveSyncTarget::ToJSON() const {
  // Starts as an object so that a target with both fields empty is written as {} and not null.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!Folder.empty()) j["folder"] = Folder;
  if (!PeerURL.empty()) j["peer_url"] = PeerURL;
  return j;
}

void HiveSyncTarget::ReadJSON(const base::json::Reader& r) {
  r.get("folder", Folder);
  r.get("peer_url", PeerURL);
}

nlohmann::ordered_json syncedBotMeta::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!Name.empty()) j["name"] = Name;
  if (!Task.empty()) j["task"] = Task;
  if (!ModelMode.empty()) j["model_mode"] = ModelMode;
  if (WakeMinutes != 0) j["wake_minutes"] = WakeMinutes;
  if (!FromMarket.empty()) j["from_market"] = FromMarket;
  return j;
}

void syncedBotMeta::ReadJSON(const base::json::Reader& r) {
  r.get("name", Name);
  r.get("task", Task);
  r.get("model_mode", ModelMode);
  r.get("wake_minutes", WakeMinutes);
  r.get("from_market", FromMarket);
}

nlohmann::ordered_json BotSyncReport::ToJSON() const {
  nlohmann::ordered_json j;
  j["bot_id"] = BotID;
  j["machine"] = Machine;
  j["lease"] = Lease;
  j["can_wake"] = CanWake;
  j["seq"] = Seq;
  if (!Packages.empty()) j["packages"] = Packages;
  j["pushed"] = Pushed;
  j["pulled"] = Pulled;
  if (!Conflicts.empty()) j["conflicts"] = Conflicts;
  return j;
}

std::string& hiveDefaultRelay() {
  static std::string relay = TEMBRA_HIVE_DEFAULT_RELAY;
  return relay;
}

// A reference to the pointer, so a caller can swap in another clock, which must then outlive its
// use here. Lease checks and lease acquisition read this clock; an imported record's Created time
// does not.
const base::Clock*& hiveSyncClock() {
  static const base::Clock* clock = &base::SystemClock();
  return clock;
}

// Null until a caller sets it; openSyncRemote hands it to the peer client as it is.
std::shared_ptr<base::http::Client>& hiveSyncHTTP() {
  static std::shared_ptr<base::http::Client> client;
  return client;
}

std::string hiveSyncDir(const std::string& dataDir, std::string_view id) {
  return base::fs::Join(base::fs::Join(base::fs::Join(dataDir, "hive"), "sync"), id);
}

// Gives {folder, peer} after trimming, so a value of blanks counts as unset. Arguments come first
// and hide the settings entirely; then the settings' folder, their peer, and last the default
// relay. Only the arguments can yield both values, and openSyncRemote then uses the folder.
std::pair<std::string, std::string> resolveSyncTarget(Store& store, std::string_view folder, std::string_view peerURL) {
  std::string f = syncTrim(folder), p = syncTrim(peerURL);
  if (!f.empty() || !p.empty()) return {f, p};
  const Config cfg = store.Get();
  if (cfg.Hive) {
    if (auto s = syncTrim(cfg.Hive->SyncFolder); !s.empty()) return {s, ""};
    if (auto s = syncTrim(cfg.Hive->SyncPeerURL); !s.empty()) return {"", s};
  }
  return {"", hiveDefaultRelay()};
}

base::Result<hiveBotSync> openBotSync(Store& store, std::string_view id) {
  // Checked before the id goes into the key derivation and the store's path.
  if (auto ok = validID(id); !ok) return ok.error();
  if (auto ok = ensureMasterKey(store.Dir()); !ok) return ok.error();
  auto master = agent::ReadMasterKey(base::fs::Join(store.Dir(), "hive.key"));
  if (!master) return hiveError("no_master_key", "找不到智能体的主密钥（hive.key）。");
  auto key = agent::DeriveBotSyncKey(*master, id);
  if (!key) return key.error();
  // Placed on the heap before the store is opened, so the key keeps its address when the result is
  // moved out.
  auto shared = std::make_shared<const agent::BotSyncKey>(std::move(*key));
  auto local = agent::OpenBotSyncStore(hiveSyncDir(store.Dir(), id), *shared);
  if (!local) return local.error();
  return hiveBotSync{std::move(*local), shared};
}

// The second member is null for a folder, which is how HiveBringBotHere knows there is no peer to
// ask for a handoff. For a peer both members point to the same client.
base::Result<hiveSyncRemote> openSyncRemote(const std::string& folder, const std::string& peerURL,
                                            const agent::BotSyncKey& key) {
  if (!folder.empty()) {
    auto remote = agent::NewFolderSyncRemote(folder, key.RoomID());
    if (!remote) return remote.error();
    return hiveSyncRemote{*remote, nullptr};
  }
  if (!peerURL.empty()) {
    auto peer = std::make_shared<agent::PeerSyncClient>();
    peer->BaseURL = peerURL;
    peer->RoomID = key.RoomID();
    peer->AuthToken = key.AuthToken();
    peer->HTTP = hiveSyncHTTP();
    return hiveSyncRemote{peer, peer};
  }
  return base::Error("sync target requires folder or peer_url");
}

// Best effort: a missing or undecodable record leaves any earlier meta file alone, and a failed
// write is ignored. HiveSyncBot calls it before the merge and the snapshot, so the file is part of
// what is snapshotted and is not taken for a merge change.
void exportBotSyncMeta(const std::string& agentDir, const std::string& workspace) {
  auto text = base::fs::ReadFile(base::fs::Join(agentDir, "agent.json"));
  if (!text) return;
  HiveAgent a;
  if (!base::json::Decode(*text, a)) return;
  if (!base::fs::MkdirAll(workspace, 0700)) return;
  const syncedBotMeta meta{.Name = a.Name, .Task = a.Task, .ModelMode = a.ModelMode, .WakeMinutes = a.WakeMinutes,
                           .FromMarket = a.FromMarket};
  (void)base::fs::WriteAtomic(base::fs::Join(workspace, kBotMetaFile), base::json::Indented(meta.ToJSON(), "  "),
                              0600);
}

void importBotSyncMeta(const std::string& agentDir, const std::string& workspace, std::string_view id) {
  syncedBotMeta meta;
  if (auto text = base::fs::ReadFile(base::fs::Join(workspace, kBotMetaFile))) {
    // A failed decode may have filled some fields, so all are dropped in favour of the defaults
    // below.
    if (!base::json::Decode(*text, meta)) meta = {};
  }
  const std::string record = base::fs::Join(agentDir, "agent.json");
  struct stat st {};
  // An existing record is never overwritten. With lstat even a dangling link counts as existing.
  if (::lstat(record.c_str(), &st) == 0) return;
  HiveAgent a;
  a.ID = std::string(id);
  a.Name = meta.Name.empty() ? a.ID : meta.Name;
  a.Task = meta.Task.empty() ? kSyncedBotTask : meta.Task;
  a.Model = "auto";
  // Any other value, including a missing one, becomes "auto", so the record never holds a mode
  // this code does not name.
  a.ModelMode = meta.ModelMode == "local" || meta.ModelMode == "network" ? meta.ModelMode : "auto";
  a.WakeMinutes = meta.WakeMinutes;
  a.FromMarket = meta.FromMarket;
  // The meta file carries no cell, so the choice is made here and not by the sending machine.
  a.Cell = kSyncedBotCell;
  a.Created = base::SystemClock().Now();
  if (!base::fs::MkdirAll(agentDir, 0700)) return;
  (void)writeFileAtomic(record, base::json::Indented(a.ToJSON(), "  "), 0600);
}

// Recognises a relay without a handoff endpoint by the error's wording, "handoff HTTP 404" or
// "handoff HTTP 405". If the peer client's message changes, bringing an agent through such a relay
// fails instead of going on to the pull.
bool isBlindRelayHandoffUnsupported(const base::Error& err) {
  const std::string text = err.message();
  return text.find("handoff HTTP 404") != std::string::npos || text.find("handoff HTTP 405") != std::string::npos;
}

base::Result<BotSyncReport> HiveSyncStatus(Store& store, std::string_view id) {
  auto lock = agentSyncLock(id);
  std::lock_guard hold(*lock);
  auto sync = openBotSync(store, id);
  if (!sync) return sync.error();
  auto st = sync->local.LoadState();
  if (!st) return st.error();
  return reportOf(store, id, *st);
}

base::Result<BotSyncReport> HiveSyncBot(const base::Context& ctx, Store& store, std::string_view id,
                                        std::string_view folder, std::string_view peerURL) {
  // Declared before the guard, so the pointer is released after the mutex is unlocked.
  auto lock = agentSyncLock(id);
  std::lock_guard hold(*lock);
  const auto [f, p] = resolveSyncTarget(store, folder, peerURL);
  auto sync = openBotSync(store, id);
  if (!sync) return sync.error();
  auto remote = openSyncRemote(f, p, *sync->key);
  if (!remote) return remote.error();
  const std::string agentDir = hiveAgentDir(store.Dir(), id);
  const std::string workspace = workspaceOf(store.Dir(), id);
  const std::string machine = hiveHolder(store);
  exportBotSyncMeta(agentDir, workspace);

  auto in = pullAndMerge(ctx, *sync, *remote->remote, workspace, machine, /*onlyNewLog=*/true);
  if (!in) return in.error();
  if (in->changed) {
    if (auto ok = keepMergedWorkspace(ctx, store, id); !ok) return ok.error();
  }
  // Follows the merge so that the snapshot holds local edits together with what was pulled, ready
  // for the push.
  if (auto snap = sync->local.SnapshotWorkspace(workspace, machine); !snap) return snap.error();
  agent::SyncStats pushed;
  if (auto ok = sync->local.PushTo(ctx, *remote->remote, pushed); !ok) return ok.error();
  // Loaded again so the report shows the state after the snapshot and push.
  auto now = sync->local.LoadState();
  if (!now) return now.error();
  BotSyncReport r = reportOf(store, id, *now);
  r.Pushed = pushed;
  r.Pulled = in->pulled;
  r.Conflicts = std::move(in->conflicts);
  return r;
}

base::Result<BotSyncReport> HiveBringBotHere(const base::Context& ctx, Store& store, std::string_view id,
                                             std::string_view folder, std::string_view peerURL) {
  auto lock = agentSyncLock(id);
  std::lock_guard hold(*lock);
  const auto [f, p] = resolveSyncTarget(store, folder, peerURL);
  auto sync = openBotSync(store, id);
  if (!sync) return sync.error();
  auto remote = openSyncRemote(f, p, *sync->key);
  if (!remote) return remote.error();
  const std::string agentDir = hiveAgentDir(store.Dir(), id);
  const std::string workspace = workspaceOf(store.Dir(), id);
  const std::string machine = hiveHolder(store);
  if (auto ok = base::fs::MkdirAll(workspace, 0700); !ok) return ok.error();

  if (remote->peer) {
    // Asked before the pull, so that what the active machine sends in answer can still be pulled.
    // Errors other than a missing endpoint end the call before anything is merged or the lease is
    // taken.
    if (auto ok = remote->peer->RequestHandoff(ctx, machine); !ok && !isBlindRelayHandoffUnsupported(ok.error())) {
      return ok.error().wrap("request handoff from active machine");
    }
  }
  // Merges even when no log entries are new, since an earlier pull may have stored them without
  // their reaching this workspace.
  auto in = pullAndMerge(ctx, *sync, *remote->remote, workspace, machine, /*onlyNewLog=*/false);
  if (!in) return in.error();

  // Taken only after the merge has succeeded, so a failure up to here acquires nothing; the push
  // comes after it.
  auto lease = sync->local.AcquireLease(machine, kBringHereLease, hiveSyncClock()->Now());
  if (!lease) return lease.error();
  agent::SyncStats pushed;
  if (auto ok = sync->local.PushTo(ctx, *remote->remote, pushed); !ok) return ok.error();
  // Must follow the merge, which can bring the meta file, and precede keepMergedWorkspace, which
  // does nothing without a record.
  importBotSyncMeta(agentDir, workspace, id);
  if (in->changed) {
    if (auto ok = keepMergedWorkspace(ctx, store, id); !ok) return ok.error();
  }

  BotSyncReport r;
  // A failed load does not fail the call, because the lease is already taken and pushed; the
  // report then carries just the id, the machine and the values set below.
  if (auto now = sync->local.LoadState()) {
    r = reportOf(store, id, *now);
  } else {
    r.BotID = std::string(id);
    r.Machine = machine;
  }
  r.CanWake = true;
  r.Lease = *lease;
  r.Pushed = pushed;
  r.Pulled = in->pulled;
  r.Conflicts = std::move(in->conflicts);
  return r;
}

}  // namespace client
