// Moving an agent between two computers: two real data folders with one "hive.key",
// through a shared folder or the bot-sync relay stand-in over HTTPS on 127.0.0.1.
#include "client/hive/hive_sync.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/cell/disk.h"
#include "agent/store/keyring.h"
#include "agent/task/journal_records.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "client/agents/hive_error.h"
#include "client/agents/hive_rig_test.h"
#include "client/agents/hive_run.h"
#include "client/hive/hive_status.h"
#include "testing/botsync_relay/relay.h"
#include "testing/standin/authority.h"

namespace client {
namespace hivesync {

using hiverig::ctx;
using hiverig::Hive;
using hiverig::json;

// Success comes back as an empty string, so comparing with an expected message also fails when the
// call unexpectedly succeeds.
std::string errorText(const base::Result<BotSyncReport>& r) { return r ? "" : r.error().message(); }

// One computer: a signed-in data folder with a holder name of its own.
struct Computer {
  // With `sameKeyAs` the other computer's key file is copied in before ensureMasterKey runs, so
  // that call meets a key already in place and both computers derive the same sync keys. The
  // holder name is what reports later show as `Machine` and as the lease's holder.
  explicit Computer(const std::string& holder, const Computer* sameKeyAs = nullptr) {
    if (sameKeyAs) {
      EXPECT_TRUE(base::fs::WriteAtomic(h.dir.Path("hive.key"), h.read(sameKeyAs->h.dir.Path("hive.key")), 0600));
    }
    // Sets the whole Hive section, so a test may later go through `cfg.Hive->` without checking
    // that it is there.
    EXPECT_TRUE(h.store->Update([&](Config& c) { c.Hive = HiveConfig{.Holder = holder}; }));
    EXPECT_TRUE(ensureMasterKey(h.dir.path()));
  }
  Store& store() { return *h.store; }
  // Only builds the path; nothing is created. An empty `rel` gives the workspace folder itself,
  // without a trailing slash.
  std::string ws(const std::string& id, const std::string& rel = "") const {
    const std::string w = h.agentFile(id, "workspace");
    return rel.empty() ? w : w + "/" + rel;
  }
  // Makes the parent folder first, cut at the last slash: "notes/a.txt" needs "workspace/notes",
  // while "x.txt" needs only the workspace. An agent that has no record on this computer therefore
  // gets its workspace here.
  void write(const std::string& id, const std::string& rel, const std::string& data) const {
    const std::string path = ws(id, rel);
    ASSERT_TRUE(base::fs::MkdirAll(path.substr(0, path.rfind('/')), 0700));
    ASSERT_TRUE(base::fs::WriteAtomic(path, data));
  }
  json record(const std::string& id) const { return json::parse(h.read(h.agentFile(id, "agent.json"))); }

  Hive h;
};

// The lease times of the reports on a clock the test moves.
struct SyncClock {
  // The hook keeps a bare pointer to the member below, so this object has to live as long as any
  // sync call that reads the time. The destructor's body runs before the member is destroyed, so
  // the pointer is moved to the system clock in time.
  SyncClock() { hiveSyncClock() = &clock; }
  ~SyncClock() { hiveSyncClock() = &base::SystemClock(); }
  base::FakeClock clock{base::Time::Unix(1'800'000'000)};
};

// Fills the sources from the weakest to the strongest, one at a time, so each expectation shows a
// new source hiding the one before it.
TEST(HiveSync, TargetsFromTheRequestThenTheSettingsThenTheDefaultRelay) {
  Computer c("pc-a");
  // The default relay is shared by the whole process; its value is kept here and put back once the
  // lookups are done.
  const std::string relay = hiveDefaultRelay();
  hiveDefaultRelay() = "https://relay.example";
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(resolveSyncTarget(c.store(), "", ""), (P{"", "https://relay.example"}));
  // Both parts are trimmed and both are handed on. Choosing between them is left to
  // openSyncRemote, where the folder wins.
  EXPECT_EQ(resolveSyncTarget(c.store(), " /f ", " http://10.0.0.2:18752 "), (P{"/f", "http://10.0.0.2:18752"}));
  EXPECT_EQ(resolveSyncTarget(c.store(), "", "http://p"), (P{"", "http://p"}));
  ASSERT_TRUE(c.store().Update([](Config& cfg) { cfg.Hive->SyncPeerURL = " http://peer "; }));
  // A folder of nothing but a space counts as not given, so the lookup goes on to the settings,
  // whose value is trimmed as well.
  EXPECT_EQ(resolveSyncTarget(c.store(), " ", ""), (P{"", "http://peer"}));
  ASSERT_TRUE(c.store().Update([](Config& cfg) { cfg.Hive->SyncFolder = "/share"; }));
  // Now both settings are filled. The folder hides the peer URL, which comes back empty and not as
  // a second choice.
  EXPECT_EQ(resolveSyncTarget(c.store(), "", ""), (P{"/share", ""}));
  // One part in the request is enough to shut out the settings: "/share" is not mixed in beside
  // the given peer.
  EXPECT_EQ(resolveSyncTarget(c.store(), "", "http://p"), (P{"", "http://p"}));
  hiveDefaultRelay() = relay;

  // The trailing slash is dropped before the last element is taken, which gives "Bots" and not an
  // empty name. The peer URL goes unmentioned because the folder wins.
  EXPECT_EQ((HiveSyncTarget{.Folder = "C:/Sync/Bots/", .PeerURL = "http://p"}.Text()), "folder:Bots");
  // The literal ends in two backslashes, and both are dropped. Backslashes separate parts here
  // whatever system the test runs on.
  EXPECT_EQ((HiveSyncTarget{.Folder = "C:\\Sync\\Bots\\\\", .PeerURL = ""}.Text()), "folder:Bots");
  EXPECT_EQ((HiveSyncTarget{.Folder = "", .PeerURL = "http://10.0.0.2:18752"}.Text()), "peer:http://10.0.0.2:18752");
  // Empty parts are left out of the JSON instead of being written as empty strings.
  EXPECT_EQ(base::json::Canonical(HiveSyncTarget{}.ToJSON()), "{}");
}

TEST(HiveSync, RefusalsBeforeAnyTransfer) {
  Computer c("pc-a");
  const std::string relay = hiveDefaultRelay();
  // With this emptied and no sync settings made, every source of a target is empty, which is the
  // only way to reach the refusal.
  hiveDefaultRelay() = "";
  const std::string id = "agent-0123456789ab";
  EXPECT_EQ(errorText(HiveSyncBot(ctx(), c.store(), id, "", "")), "sync target requires folder or peer_url");
  EXPECT_EQ(errorText(HiveBringBotHere(ctx(), c.store(), id, " ", "")), "sync target requires folder or peer_url");
  hiveDefaultRelay() = relay;

  auto bad = HiveSyncStatus(c.store(), "../x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(AsHiveError(bad.error())->Code, "bad_id");
  // A master key that is there but malformed is never replaced.
  ASSERT_TRUE(base::fs::WriteAtomic(c.h.dir.Path("hive.key"), "not a key\n"));
  auto noKey = HiveSyncStatus(c.store(), id);
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().message(), c.h.dir.Path("hive.key") + " is not a 32-byte hex key");
  EXPECT_EQ(c.h.read(c.h.dir.Path("hive.key")), "not a key\n");
}

// Sync now on A through a shared folder, then bring-here on B, which never had the agent.
TEST(HiveSync, ThroughAFolderTheAgentArrivesOnTheOtherComputer) {
  SyncClock t;
  Computer a("pc-a");
  Computer b("pc-b", &a);
  base::fs::TempDir share;
  // Name, model mode and wake minutes are given values that a record made without metadata would
  // not have, so finding them on B shows that they travelled.
  auto made = HiveNew(a.store(), {.Name = "整理", .Task = "写个文件", .ModelMode = "network", .WakeMinutes = 30,
                                  .Unsafe = true});
  ASSERT_TRUE(made) << made.error().message();
  const std::string id = made->ID;
  a.write(id, "notes/a.txt", "from a");

  auto sent = HiveSyncBot(ctx(), a.store(), id, share.path(), "");
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->BotID, id);
  EXPECT_EQ(sent->Machine, "pc-a");
  EXPECT_TRUE(sent->CanWake);
  EXPECT_EQ(sent->Seq, 1u);
  EXPECT_EQ(sent->Pushed.LogPushed, 1);
  // The share was empty before this sync, so the pull side keeps its default, all-zero counts.
  EXPECT_EQ(sent->Pulled, agent::SyncStats{});
  // The exact text also pins what is absent: there is no key for the empty `FromMarket`.
  EXPECT_EQ(a.h.read(a.ws(id, kBotMetaFile)),
            "{\n  \"name\": \"整理\",\n  \"task\": \"写个文件\",\n"
            "  \"model_mode\": \"network\",\n  \"wake_minutes\": 30\n}");
  EXPECT_EQ(hiverig::modeOf(a.ws(id, kBotMetaFile)), 0600);
  const nlohmann::ordered_json shown = sent->ToJSON();
  std::vector<std::string> keys;
  // An ordered_json iterates in the order of insertion, so this checks the order of the keys too.
  // "packages" and "conflicts" are missing because the report has none.
  for (const auto& [k, v] : shown.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"bot_id", "machine", "lease", "can_wake", "seq", "pushed", "pulled"}))
      << shown.dump();

  auto here = HiveBringBotHere(ctx(), b.store(), id, share.path(), "");
  ASSERT_TRUE(here) << here.error().message();
  EXPECT_TRUE(here->CanWake);
  EXPECT_EQ(here->Machine, "pc-b");
  EXPECT_EQ(here->Lease.Holder, "pc-b");
  // The first grant has epoch 1. Bringing the agent here again raises it to 2, even though the
  // holder stays the same.
  EXPECT_EQ(here->Lease.Epoch, 1u);
  // Exact equality works because the fake clock stands still until the test moves it.
  EXPECT_EQ(here->Lease.Until, t.clock.Now() + base::kMinute * 10);
  EXPECT_EQ(here->Pulled.LogPulled, 1);
  EXPECT_EQ(here->Pushed.LogPushed, 1) << "the lease goes back to the folder";
  EXPECT_EQ(b.h.read(b.ws(id, "notes/a.txt")), "from a");
  const json rec = b.record(id);
  EXPECT_EQ(rec["id"], id);
  EXPECT_EQ(rec["name"], "整理");
  EXPECT_EQ(rec["task"], "写个文件");
  // The model is not among the fields that travel, so the new record starts with "auto". The cell
  // is not carried over either and becomes "vm".
  EXPECT_EQ(rec["model"], "auto");
  EXPECT_EQ(rec["model_mode"], "network");
  EXPECT_EQ(rec["wake_minutes"], 30);
  EXPECT_EQ(rec["cell"], "vm");
  EXPECT_EQ(hiverig::modeOf(b.h.agentFile(id, "agent.json")), 0600);

  // A knows now that B holds the agent.
  ASSERT_TRUE(HiveSyncBot(ctx(), a.store(), id, share.path(), ""));
  // A status call takes no folder or URL, so it can only tell what A's local store holds. The sync
  // just before is what brought B's lease into it.
  auto status = HiveSyncStatus(a.store(), id);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_FALSE(status->CanWake);
  EXPECT_EQ(status->Lease.Holder, "pc-b");
  // One second past the ten minutes, so the result does not depend on how the exact end is
  // counted.
  t.clock.Advance(base::kMinute * 10 + base::kSecond);
  EXPECT_TRUE(HiveSyncStatus(a.store(), id)->CanWake) << "the lease has ended";
  // Time goes back to where it was, since the refusal at the end needs B's lease to be running
  // still.
  t.clock.Advance(-(base::kMinute * 10 + base::kSecond));

  // Bring-here again keeps the record as it is.
  const std::string before = b.h.read(b.h.agentFile(id, "agent.json"));
  auto again = HiveBringBotHere(ctx(), b.store(), id, share.path(), "");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Lease.Epoch, 2u);
  EXPECT_EQ(b.h.read(b.h.agentFile(id, "agent.json")), before);
  // And A cannot take it while B's lease lasts.
  auto refused = HiveBringBotHere(ctx(), a.store(), id, share.path(), "");
  ASSERT_FALSE(refused);
  // Searching backwards from position 0 matches only at the start, so 0 means "begins with". The
  // end time that follows in the message is left unchecked.
  EXPECT_EQ(refused.error().message().rfind("bot lease held by pc-b until ", 0), 0u) << refused.error().message();
}

TEST(HiveSync, WithoutTheMetadataTheRecordNamesTheAgentID) {
  Computer a("pc-a");
  Computer b("pc-b", &a);
  base::fs::TempDir share;
  const std::string id = "agent-00000000beef";  // a workspace without a record on A
  a.write(id, "x.txt", "x");
  ASSERT_TRUE(HiveSyncBot(ctx(), a.store(), id, share.path(), ""));
  // The export had no record to copy from and wrote no file, so the import on B must fall back on
  // the id as the name, the fixed task and the "auto" mode.
  EXPECT_FALSE(base::fs::Exists(a.ws(id, kBotMetaFile)));
  ASSERT_TRUE(HiveBringBotHere(ctx(), b.store(), id, share.path(), ""));
  const json rec = b.record(id);
  EXPECT_EQ(rec["name"], id);
  EXPECT_EQ(rec["task"], "synced bot");
  EXPECT_EQ(rec["model_mode"], "auto");
  EXPECT_EQ(rec["cell"], "vm");
  // Zero wake minutes are left out of the record instead of being stored as 0.
  EXPECT_FALSE(rec.contains("wake_minutes"));
  EXPECT_EQ(b.h.read(b.ws(id, "x.txt")), "x");
}

TEST(HiveSync, BothSidesChangedAFileAndThenNothingIsNew) {
  Computer a("pc-a");
  Computer b("pc-b", &a);
  base::fs::TempDir share;
  auto made = HiveNew(a.store(), {.Task = "t", .Unsafe = true});
  ASSERT_TRUE(made) << made.error().message();
  const std::string id = made->ID;
  a.write(id, "x.txt", "one");
  ASSERT_TRUE(HiveSyncBot(ctx(), a.store(), id, share.path(), ""));
  ASSERT_TRUE(HiveBringBotHere(ctx(), b.store(), id, share.path(), ""));
  a.write(id, "x.txt", "a's");
  ASSERT_TRUE(HiveSyncBot(ctx(), a.store(), id, share.path(), ""));
  // B writes after A's push but before its own pull. Both texts thus replace the same "one", and
  // neither side has seen the other's, which is what makes a conflict and not a plain update.
  b.write(id, "x.txt", "b's");

  auto both = HiveSyncBot(ctx(), b.store(), id, share.path(), "");
  ASSERT_TRUE(both) << both.error().message();
  ASSERT_EQ(both->Conflicts.size(), 1u);
  const agent::SyncConflict& c = both->Conflicts[0];
  EXPECT_EQ(c.Path, "x.txt");
  // The machine named is the one whose version was set aside: B's "b's" moves to the conflict
  // path, while A's "a's" takes the file's own name.
  EXPECT_EQ(c.Machine, "pc-b");
  EXPECT_EQ(b.h.read(b.ws(id, "x.txt")), "a's");
  EXPECT_EQ(b.h.read(b.ws(id, c.ConflictPath)), "b's");
  EXPECT_EQ(both->ToJSON()["conflicts"][0]["conflict_path"], c.ConflictPath);

  auto quiet = HiveSyncBot(ctx(), b.store(), id, share.path(), "");
  ASSERT_TRUE(quiet) << quiet.error().message();
  EXPECT_EQ(quiet->Pulled.LogPulled, 0);
  EXPECT_EQ(quiet->Pushed.LogPushed, 1) << "a snapshot is taken and pushed all the same";
  // The number goes up by one for that snapshot, although no file changed.
  EXPECT_EQ(quiet->Seq, both->Seq + 1);
  EXPECT_TRUE(quiet->Conflicts.empty());
  EXPECT_FALSE(quiet->ToJSON().contains("conflicts"));
}

// The relay stand-in over HTTPS under a fresh authority, which the sync client trusts.
struct Relay {
  explicit Relay(const Computer& c) : relay(token(c)) {
    auto auth = standin::NewAuthority("bot-sync relay");
    EXPECT_TRUE(auth) << auth.error().message();
    srv = std::make_unique<base::http::Server>(relay.handler(), base::http::ServerOptions{.tls = auth->tls});
    EXPECT_TRUE(srv->Listen("127.0.0.1:0"));
    // Port 0 lets the system choose a free port, so the URL can be put together only after Listen.
    url = "https://127.0.0.1:" + std::to_string(srv->port());
    // The authority is made anew for each relay, so its certificate has to be given to the client
    // as a root or the TLS handshake would fail. The hook is process-wide and reaches both
    // computers of a test.
    hiveSyncHTTP() = std::make_shared<base::http::Client>(base::http::ClientOptions{
        .timeout = base::kSecond * 60, .tls = base::http::TLSClientConfig{.rootsPEM = auth->caPEM}});
  }
  ~Relay() {
    // Sends later sync clients back to their own HTTP client, before the server that this one was
    // made for goes away.
    hiveSyncHTTP() = nullptr;
    (void)srv->Shutdown(base::kSecond);
  }
  // The id passed in is arbitrary: the token does not depend on the agent, only the room does. The
  // requests of a real agent are compared with this same token further down. It is static because
  // the constructor calls it before any member exists.
  static std::string token(const Computer& c) {
    auto master = agent::ReadMasterKey(c.h.dir.Path("hive.key"));
    EXPECT_TRUE(master);
    return agent::DeriveBotSyncKey(*master, "any")->AuthToken();
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    // Keeps the method and the last element of the path, so a POST to a path ending in "/handoff"
    // reads "POST /handoff" and the room need not be known.
    for (const auto& r : relay.Requests()) out.push_back(r.method + " " + r.path.substr(r.path.rfind('/')));
    return out;
  }

  // Declared before `srv`, so it is destroyed after it: the server goes first, while the relay
  // behind its handler still exists.
  standin::botsync_relay::Relay relay;
  std::unique_ptr<base::http::Server> srv;
  std::string url;
};

TEST(HiveSync, ThroughTheRelayAHandoffItDoesNotBrokerIsNoObstacle) {
  Computer a("pc-a");
  Computer b("pc-b", &a);
  Relay r(a);
  auto made = HiveNew(a.store(), {.Task = "t", .Unsafe = true});
  ASSERT_TRUE(made) << made.error().message();
  const std::string id = made->ID;
  a.write(id, "a.txt", "a");
  ASSERT_TRUE(HiveSyncBot(ctx(), a.store(), id, "", r.url));

  // A peer that refuses the hand-off: nothing is pulled.
  r.relay.AddFault({.method = "POST", .path = "/handoff", .status = 409, .body = "busy on pc-a\n"});
  // Forgets the requests of A's sync, so that the list below holds only what B sent.
  r.relay.ResetRequests();
  auto refused = HiveBringBotHere(ctx(), b.store(), id, "", r.url);
  ASSERT_FALSE(refused);
  // The relay's answer is carried in the message with its trailing newline removed.
  EXPECT_EQ(refused.error().message(), "request handoff from active machine: handoff HTTP 409: busy on pc-a");
  // The hand-off is asked for before anything else, and its refusal ends the operation, so no
  // other request follows.
  EXPECT_EQ(r.paths(), (std::vector<std::string>{"POST /handoff"}));
  EXPECT_FALSE(base::fs::Exists(b.ws(id, "a.txt")));
  // B's own store took no snapshot either; its sequence is still at the start.
  EXPECT_EQ(HiveSyncStatus(b.store(), id)->Seq, 0u);

  // On the second pass B already holds the lease from the first, so this also shows that the
  // holder may take the agent again through the relay.
  for (int status : {404, 405}) {
    r.relay.AddFault({.method = "POST", .path = "/handoff", .status = status, .body = "no such route"});
    auto here = HiveBringBotHere(ctx(), b.store(), id, "", r.url);
    ASSERT_TRUE(here) << status << ": " << here.error().message();
    EXPECT_TRUE(here->CanWake);
    EXPECT_EQ(here->Lease.Holder, "pc-b");
    EXPECT_EQ(b.h.read(b.ws(id, "a.txt")), "a");
  }
  // Covers everything since the last reset: the refused attempt and the two that went through.
  for (const auto& req : r.relay.Requests()) {
    EXPECT_EQ(req.header.at("Authorization"), "Bearer " + Relay::token(a)) << req.path;
  }

  // With both a folder and a peer URL the folder is used.
  base::fs::TempDir share;
  r.relay.ResetRequests();
  ASSERT_TRUE(HiveSyncBot(ctx(), b.store(), id, share.path(), r.url));
  EXPECT_TRUE(r.relay.Requests().empty());
  // The room's id names the entry in the shared folder. It is derived from the master key and the
  // agent's id, so A's key finds what B wrote.
  EXPECT_TRUE(base::fs::Exists(share.Path(agent::DeriveBotSyncKey(*agent::ReadMasterKey(a.h.dir.Path("hive.key")), id)
                                              ->RoomID())));
}

// A merge into a stopped agent that has already run would be undone by its next run,
// which restores the journal's snapshot: the merged workspace becomes that snapshot.
TEST(HiveSync, WhatSyncBringsIntoAStoppedAgentSurvivesItsNextRun) {
  Computer a("pc-a");
  Computer b("pc-b", &a);
  base::fs::TempDir share;
  auto made = HiveNew(a.store(), {.Task = "t", .Unsafe = true});
  ASSERT_TRUE(made) << made.error().message();
  const std::string id = made->ID;
  a.write(id, "old.txt", "o");
  ASSERT_TRUE(HiveSyncBot(ctx(), a.store(), id, share.path(), ""));
  ASSERT_TRUE(HiveBringBotHere(ctx(), b.store(), id, share.path(), ""));
  // B runs its agents as processes; the journal shows a run that started and stopped.
  json rec = b.record(id);
  rec["cell"] = "process";
  ASSERT_TRUE(base::fs::WriteAtomic(b.h.agentFile(id, "agent.json"), rec.dump(2), 0600));
  {
    auto sess = hiveOpen(ctx(), b.store(), id);
    ASSERT_TRUE(sess) << sess.error().message();
    auto disk = agent::NewDisk(sess->store, sess->keys, b.ws(id));
    ASSERT_TRUE(disk);
    // Taken before "new.txt" exists. A run that restored this snapshot would lose the file, which
    // is the loss this test looks for.
    auto snap = (*disk)->Snapshot(ctx());
    ASSERT_TRUE(snap);
    agent::Manifest m;
    m.name = id;
    m.task = "t";
    // Claim first, then start with the manifest and the snapshot, the same order a real run leaves
    // in the journal.
    ASSERT_TRUE(sess->journal->append(ctx(), "claim", agent::claimBody{"pc-b"}.toJSON()));
    ASSERT_TRUE(sess->journal->append(ctx(), "start", agent::startBody{m, *snap}.toJSON()));
  }
  // A start without an end, and no executor at work, reads as "paused".
  ASSERT_EQ(HiveGet(ctx(), b.store(), id)->State, "paused");

  a.write(id, "new.txt", "n");
  ASSERT_TRUE(HiveSyncBot(ctx(), a.store(), id, share.path(), ""));
  auto pulled = HiveSyncBot(ctx(), b.store(), id, share.path(), "");
  ASSERT_TRUE(pulled) << pulled.error().message();
  ASSERT_EQ(b.h.read(b.ws(id, "new.txt")), "n");
  // Opens a session of its own on each call, so it sees what the sync operations have written
  // since the last one.
  auto kinds = [&] {
    std::vector<std::string> out;
    auto sess = hiveOpen(ctx(), b.store(), id);
    EXPECT_TRUE(sess);
    auto rec = sess->journal->Recover(ctx());
    EXPECT_TRUE(rec);
    for (const auto& e : rec->entries) out.push_back(e.Kind);
    return out;
  };
  // The merge added exactly one entry, after those of the earlier run.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"claim", "start", "workspace"}));
  // A sync that brings nothing changes no journal.
  ASSERT_TRUE(HiveSyncBot(ctx(), b.store(), id, share.path(), ""));
  EXPECT_EQ(kinds().size(), 3u);

  b.h.script({hiverig::say("好了")});
  ASSERT_TRUE(startExecutor()(b.h.dir.path(), id));
  EXPECT_EQ(b.h.waitExit(id).code, 0) << b.h.read(b.h.agentFile(id, "executor.log"));
  EXPECT_EQ(HiveGet(ctx(), b.store(), id)->State, "done");
  // The merged file is still there after the run, and so is the older one below: the recorded
  // snapshot holds the whole workspace and not just the change.
  EXPECT_EQ(b.h.read(b.ws(id, "new.txt")), "n");
  EXPECT_EQ(b.h.read(b.ws(id, "old.txt")), "o");
}

}  // namespace hivesync
}  // namespace client
