#include "agent/sync/botsync_transport.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/sync/botsync_fixture.h"
#include "agent/sync/botsync_internal.h"

namespace agent {
namespace {

using namespace botsync_testing;
using standin::botsync_relay::Fault;

// The two kinds of remote two machines can share.
struct Remotes {
  explicit Remotes(const std::string& kind) {
    if (kind == "folder") {
      auto f = NewFolderSyncRemote(shared.path(), key().RoomID());
      EXPECT_TRUE(f) << f.error().message();
      remote = *f;
    } else {
      relay = std::make_unique<RelayFixture>();
      remote = relay->peer();
    }
  }
  base::fs::TempDir shared;
  std::unique_ptr<RelayFixture> relay;
  std::shared_ptr<SyncRemote> remote;
};

class TwoMachines : public ::testing::TestWithParam<std::string> {};

TEST_P(TwoMachines, KeepOneWorkspaceInStep) {
  Remotes r(GetParam());
  SyncRemote& remote = *r.remote;
  Machine a("A"), b("B");
  writeFile(a.file("notes/todo.md"), "- buy milk\n");
  writeFile(a.file("a.txt"), "alpha\n");
  writeFile(a.file("data/big.bin"), std::string(kSyncBlockSize * 2 + 7, 'b'));
  writeFile(a.file("packages.txt"), "ripgrep\n");

  // A snapshots and pushes; B pulls and merges to the same bytes.
  EXPECT_TRUE(a.cycle(remote).empty());
  EXPECT_TRUE(b.cycle(remote).empty());
  EXPECT_EQ(tree(b.ws), tree(a.ws));
  EXPECT_EQ(b.store.LoadState()->Packages, std::vector<std::string>{"ripgrep"});

  // Pushing again sends nothing.
  SyncStats again;
  ASSERT_TRUE(a.store.PushTo(kCtx, remote, again));
  EXPECT_EQ(again.ChunksUploaded, 0);
  EXPECT_EQ(again.LogPushed, 0);
  EXPECT_EQ(again.ChunksSkipped, 6);  // three files of one block, and big.bin's three

  // Both edit one file: A's version wins the path, B's lies beside it.
  EXPECT_TRUE(a.cycle(remote).empty());  // takes in B's snapshot first
  writeFile(a.file("notes/todo.md"), "- buy oat milk\n");
  writeFile(b.file("notes/todo.md"), "- buy soy milk\n");
  EXPECT_TRUE(a.cycle(remote).empty());
  auto conflicts = b.cycle(remote);
  const std::string copy = "notes/todo.conflict-B-" + syncHash("- buy soy milk\n").substr(0, 6) + ".md";
  EXPECT_EQ(conflicts, (std::vector<SyncConflict>{{"notes/todo.md", copy, "B"}}));
  EXPECT_EQ(readFile(b.file("notes/todo.md")), "- buy oat milk\n");
  EXPECT_EQ(readFile(b.file(copy)), "- buy soy milk\n");

  // A deletion on A reaches B, which had not changed the file; the copy reaches A.
  ASSERT_TRUE(base::fs::Remove(a.file("a.txt")));
  EXPECT_TRUE(a.cycle(remote).empty());
  EXPECT_EQ(readFile(a.file(copy)), "- buy soy milk\n");
  EXPECT_TRUE(b.cycle(remote).empty());
  EXPECT_FALSE(base::fs::Exists(b.file("a.txt")));
  EXPECT_EQ(tree(b.ws), tree(a.ws));
}

TEST_P(TwoMachines, EditsFromTheSameSeqBothSurvive) {
  Remotes r(GetParam());
  SyncRemote& remote = *r.remote;
  Machine a("A"), b("B");
  writeFile(a.file("x.txt"), "x1\n");
  writeFile(a.file("y.txt"), "y1\n");
  a.cycle(remote);
  b.cycle(remote);
  SyncStats stats;
  ASSERT_TRUE(a.store.PullFrom(kCtx, remote, stats));
  ASSERT_EQ(a.store.LoadState()->Seq, b.store.LoadState()->Seq);

  // Each snapshots its own edit from the same seq before seeing the other's.
  writeFile(a.file("x.txt"), "x2 from A\n");
  writeFile(b.file("y.txt"), "y2 from B\n");
  auto sa = a.store.SnapshotWorkspace(a.ws, "A");
  auto sb = b.store.SnapshotWorkspace(b.ws, "B");
  ASSERT_TRUE(sa && sb);
  ASSERT_EQ(sa->Entry.Seq, sb->Entry.Seq);
  ASSERT_TRUE(a.store.PushTo(kCtx, remote, stats));
  ASSERT_TRUE(b.store.PushTo(kCtx, remote, stats));

  EXPECT_TRUE(a.cycle(remote).empty());
  EXPECT_TRUE(b.cycle(remote).empty());
  EXPECT_TRUE(a.cycle(remote).empty());
  for (Machine* m : {&a, &b}) {
    SCOPED_TRACE(m->name);
    EXPECT_EQ(readFile(m->file("x.txt")), "x2 from A\n");
    EXPECT_EQ(readFile(m->file("y.txt")), "y2 from B\n");
  }
  EXPECT_EQ(tree(a.ws), tree(b.ws));
}

TEST_P(TwoMachines, AForkOnceMergedIsNotMergedAgain) {
  Remotes r(GetParam());
  SyncRemote& remote = *r.remote;
  Machine a("A"), b("B");
  writeFile(a.file("x.txt"), "x1\n");
  writeFile(a.file("y.txt"), "y1\n");
  a.cycle(remote);
  b.cycle(remote);
  SyncStats stats;
  ASSERT_TRUE(a.store.PullFrom(kCtx, remote, stats));
  writeFile(a.file("x.txt"), "x2 from A\n");
  writeFile(b.file("y.txt"), "y2 from B\n");
  auto sa = a.store.SnapshotWorkspace(a.ws, "A");
  auto sb = b.store.SnapshotWorkspace(b.ws, "B");
  ASSERT_TRUE(sa && sb);
  ASSERT_TRUE(a.store.PushTo(kCtx, remote, stats));
  ASSERT_TRUE(b.store.PushTo(kCtx, remote, stats));

  // The machine whose fork sorts later merges the other's and snapshots on top of its own
  // fork, so the other's fork never enters its chain of parents.
  const bool aLater = sa->Sealed.CipherHash > sb->Sealed.CipherHash;
  Machine& later = aLater ? a : b;
  Machine& other = aLater ? b : a;
  const std::string theirFile = aLater ? "y.txt" : "x.txt";
  const std::string theirEdit = aLater ? "y2 from B\n" : "x2 from A\n";
  EXPECT_TRUE(later.cycle(remote).empty());
  EXPECT_EQ(readFile(later.file(theirFile)), theirEdit);

  // It edits the other's file again; then only a lease entry comes from the other machine.
  writeFile(later.file(theirFile), "edited again\n");
  ASSERT_TRUE(other.store.AcquireLease(other.name, base::kMinute, base::SystemClock().Now()));
  ASSERT_TRUE(other.store.PushTo(kCtx, remote, stats));
  EXPECT_TRUE(later.cycle(remote).empty());
  EXPECT_EQ(readFile(later.file(theirFile)), "edited again\n");
  EXPECT_EQ(tree(later.ws).size(), 2u) << "a conflict copy was made";
}

INSTANTIATE_TEST_SUITE_P(Remote, TwoMachines, ::testing::Values("folder", "relay"));

TEST(SyncPush, CountsWhatItMoves) {
  RelayFixture f;
  auto peer = f.peer();
  Machine a("A"), b("B");
  SyncStats stats;
  ASSERT_TRUE(a.store.PushTo(kCtx, *peer, stats));
  EXPECT_EQ(stats, SyncStats{});
  auto reqs = f.relay.Requests();
  ASSERT_EQ(reqs.size(), 1u) << "an empty log asks nothing but the remote's log";
  EXPECT_EQ(reqs[0].method + " " + reqs[0].path + "?" + reqs[0].query,
            "GET /sync/v1/" + key().RoomID() + "/log?after=0");

  // A chunk named by two entries is sent once, and fetched once; the same bytes in a new
  // file are sealed anew.
  writeFile(a.file("one"), "shared bytes");
  ASSERT_TRUE(a.store.SnapshotWorkspace(a.ws, "A"));
  writeFile(a.file("two"), "shared bytes");
  ASSERT_TRUE(a.store.SnapshotWorkspace(a.ws, "A"));
  stats = {};
  ASSERT_TRUE(a.store.PushTo(kCtx, *peer, stats));
  EXPECT_EQ(stats, (SyncStats{.ChunksUploaded = 2, .LogPushed = 2}));
  stats = {};
  ASSERT_TRUE(b.store.PullFrom(kCtx, *peer, stats));
  EXPECT_EQ(stats, (SyncStats{.ChunksSkipped = 1, .ChunksDownloaded = 2, .LogPulled = 2}));
  EXPECT_EQ(nlohmann::ordered_json(stats).dump(),
            R"({"chunks_uploaded":0,"chunks_skipped":1,"chunks_downloaded":2,"log_pushed":0,"log_pulled":2})");

  // The relay sees the token, the content types and nothing in the clear.
  for (const auto& req : f.relay.Requests()) {
    SCOPED_TRACE(req.method + " " + req.path);
    EXPECT_EQ(req.header.at("Authorization"), "Bearer " + key().AuthToken());
    EXPECT_EQ(req.body.find("shared bytes"), std::string::npos);
    if (req.method == "PUT") {
      EXPECT_EQ(req.header.at("Content-Type"), "application/octet-stream");
    } else if (req.method == "POST") {
      EXPECT_EQ(req.header.at("Content-Type"), "application/json");
    }
  }
}

TEST(SyncRelay, FaultsEndTheRunWithTheirStatus) {
  RelayFixture f;
  auto peer = f.peer();
  Machine a("A");
  writeFile(a.file("full"), std::string(kSyncBlockSize, 'f'));
  ASSERT_TRUE(a.store.SnapshotWorkspace(a.ws, "A"));
  const SyncChunkRef chunk = a.store.LoadState()->Files.at("full").Chunks[0];

  struct Case {
    const char* name;
    Fault fault;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"201 to a chunk", {.method = "PUT", .path = "/chunks/", .status = 201}, "sync put chunk: HTTP 201"},
      {"204 to the log", {.method = "POST", .path = "/log", .status = 204}, "sync put log: HTTP 204"},
      {"500 to has", {.method = "POST", .path = "/has", .status = 500}, "sync has: HTTP 500"},
      {"503 to the listing", {.method = "GET", .path = "/log", .status = 503}, "sync list log: HTTP 503"},
      {"a listing that is not JSON", {.method = "GET", .path = "/log", .body = "{"}, "json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.relay.AddFault(c.fault);
    SyncStats stats;
    const std::string err = errorOf(a.store.PushTo(kCtx, *peer, stats));
    EXPECT_TRUE(err.starts_with(c.want)) << err;
  }
  EXPECT_EQ(f.relay.Entries(key().RoomID()), 0u);
  SyncStats pushed;
  ASSERT_TRUE(a.store.PushTo(kCtx, *peer, pushed));
  EXPECT_EQ(pushed, (SyncStats{.ChunksSkipped = 1, .LogPushed = 1})) << "the chunk stayed from before";

  // A chunk answered longer than the limit is cut and fails its check; a missing one is a
  // 404; neither entry is stored.
  Machine b("B");
  f.relay.AddFault({.method = "GET", .path = "/chunks/", .append = std::string(266'241 - kSyncBlockSize - kSyncSealOverhead, 'x')});
  SyncStats stats;
  std::string err = errorOf(b.store.PullFrom(kCtx, *peer, stats));
  EXPECT_TRUE(err.starts_with("chunk " + chunk.CipherHash.substr(0, 12) + ": chunk integrity mismatch: ")) << err;
  f.relay.AddFault({.method = "GET", .path = "/chunks/", .status = 404});
  EXPECT_EQ(errorOf(b.store.PullFrom(kCtx, *peer, stats)), "sync get chunk: HTTP 404");
  EXPECT_TRUE(b.store.ListSealedLog(0)->empty());
  EXPECT_FALSE(b.store.HasChunk(chunk.CipherHash));

  // An entry sealed under another master key, put in the room by someone holding its
  // token, stops the pull; the entries before it are kept.
  Machine stranger("S", key(std::string(32, 's')));
  auto foreign = stranger.store.Key->SealEntry({.Seq = 2, .BotID = kBot, .Kind = "snapshot"});
  ASSERT_TRUE(peer->PutLog(kCtx, *foreign));
  err = errorOf(b.store.PullFrom(kCtx, *peer, stats));
  EXPECT_TRUE(err.starts_with("remote log seq 2: decrypt failed (wrong key or tampered data): ")) << err;
  EXPECT_EQ(b.store.ListSealedLog(0)->size(), 1u);
  EXPECT_TRUE(b.store.HasChunk(chunk.CipherHash));
}

TEST(SyncRelay, AddressesTokensAndHandoff) {
  RelayFixture f;
  auto peer = f.peer();
  const std::string room = key().RoomID();

  // Trailing slashes make no difference to the paths.
  for (std::string suffix : {"", "/", "//"}) {
    peer->BaseURL = f.httpsURL() + suffix;
    ASSERT_TRUE(peer->ListLog(kCtx, 7)) << suffix;
  }
  auto reqs = f.relay.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& req : reqs) EXPECT_EQ(req.path + "?" + req.query, "/sync/v1/" + room + "/log?after=7");

  // Hand-off: the target goes to the relay; a refusal shows its trimmed body.
  peer->BaseURL = f.httpsURL();
  ASSERT_TRUE(peer->RequestHandoff(kCtx, "Lab's PC"));
  EXPECT_EQ(f.relay.Handoffs(room), std::vector<std::string>{"Lab's PC"});
  EXPECT_EQ(f.relay.Requests().back().body, R"({"target":"Lab's PC"})");
  f.relay.AddFault({.path = "/handoff", .status = 409, .body = "  busy \n"});
  EXPECT_EQ(errorOf(peer->RequestHandoff(kCtx, "B")), "handoff HTTP 409: busy");
  f.relay.AddFault({.path = "/handoff", .status = 404, .body = std::string(600, 'n')});
  EXPECT_EQ(errorOf(peer->RequestHandoff(kCtx, "B")), "handoff HTTP 404: " + std::string(512, 'n'));

  // Without a token no Authorization header goes out (and this relay wants one).
  f.relay.ResetRequests();
  peer->AuthToken = "";
  EXPECT_EQ(errorOf(peer->ListLog(kCtx, 0)), "sync list log: HTTP 401");
  ASSERT_EQ(f.relay.Requests().size(), 1u);
  EXPECT_FALSE(f.relay.Requests()[0].header.contains("Authorization"));

  // The token travels over plain http only to a LAN address.
  peer->AuthToken = key().AuthToken();
  for (std::string base : {"http://relay.example", "http://8.8.8.8", "http://192.168.1.1.example",
                           "http://[2001:db8::1]"}) {
    SCOPED_TRACE(base);
    peer->BaseURL = base;
    const std::string err = errorOf(peer->ListLog(kCtx, 0));
    EXPECT_NE(err.find("plain http is allowed only to an IP address on a loopback, private or link-local network"),
              std::string::npos)
        << err;
    EXPECT_TRUE(errorOf(peer->RequestHandoff(kCtx, "B")).starts_with("sync relay "));
  }
  EXPECT_EQ(f.relay.Requests().size(), 1u) << "a refused address was asked";
  peer->BaseURL = f.httpURL();
  EXPECT_TRUE(peer->ListLog(kCtx, 0));
  peer->HTTP = nullptr;  // the shared client of every relay without one of its own
  EXPECT_TRUE(peer->ListLog(kCtx, 0));
  EXPECT_TRUE(peer->ListLog(kCtx, 0));
}

TEST(SyncFolder, ChecksWhatItStores) {
  base::fs::TempDir shared;
  auto folder = NewFolderSyncRemote(shared.path(), key().RoomID());
  ASSERT_TRUE(folder);
  EXPECT_EQ((*folder)->Dir, shared.Path(key().RoomID()));
  const std::string h(64, 'a');
  EXPECT_EQ(errorOf((*folder)->PutChunk(kCtx, "abc", "x")), "invalid cipher hash");
  EXPECT_EQ(errorOf((*folder)->PutChunk(kCtx, std::string(64, 'g'), "x")), "invalid cipher hash");
  EXPECT_EQ(errorOf((*folder)->PutChunk(kCtx, h, "x")), "chunk hash mismatch");
  EXPECT_EQ(errorOf((*folder)->PutLog(kCtx, {.Seq = 1, .CipherHash = h, .Blob = "x"})), "log entry hash mismatch");
  EXPECT_TRUE((*folder)->HasChunks(kCtx, {h, "short"})->empty());
  EXPECT_TRUE(errorOf((*folder)->GetChunk(kCtx, h)).starts_with("open "));

  // A log file that cannot be read is passed over here, as one that does not decode; the
  // local store's listing fails on it.
  Machine a("A");
  ASSERT_TRUE(a.store.SnapshotWorkspace(a.ws, "A"));
  SyncStats stats;
  ASSERT_TRUE(a.store.PushTo(kCtx, **folder, stats));
  ASSERT_TRUE(base::fs::WriteAtomic((*folder)->Dir + "/log/00000009-broken.enc", "{"));
  ASSERT_EQ(::symlink("nowhere", ((*folder)->Dir + "/log/00000009-dangling.enc").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (a.store.Dir + "/log/00000009-dangling.enc").c_str()), 0);
  EXPECT_TRUE(errorOf(a.store.ListSealedLog(0)).starts_with("open ")) << errorOf(a.store.ListSealedLog(0));
  auto list = (*folder)->ListLog(kCtx, 0);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->size(), 1u);
  EXPECT_TRUE((*folder)->ListLog(kCtx, 1)->empty());
}

// Chunks and the entry naming them are written in two stages; a chunk that cannot take its
// name (a folder stands there) fails the first, and the entry must then not appear, on
// either side of the folder remote, with no temporary file left behind.
TEST(SyncFolder, NoEntryAppearsBeforeItsChunks) {
  base::fs::TempDir shared;
  auto folder = NewFolderSyncRemote(shared.path(), key().RoomID());
  ASSERT_TRUE(folder);
  Machine a("A"), b("B");
  writeFile(a.file("one"), "first file");
  writeFile(a.file("two"), std::string(kSyncBlockSize + 1, 't'));
  ASSERT_TRUE(a.store.SnapshotWorkspace(a.ws, "A"));
  const std::string last = a.store.LoadState()->Files.at("two").Chunks[1].CipherHash;
  auto temporaries = [](const std::string& dir) {
    int n = 0;
    for (const auto& [path, _] : tree(dir)) n += path.find("/.tmp-") != std::string::npos;
    return n;
  };
  auto block = [&](const std::string& dir) {
    const std::string path = botsync_internal::chunkPath(dir, last);
    EXPECT_TRUE(base::fs::MkdirAll(path + "/in-the-way"));
    return path;
  };

  // The push: the remote gets no entry and counts nothing uploaded.
  std::string blocker = block((*folder)->Dir);
  SyncStats pushed;
  std::string err = errorOf(a.store.PushTo(kCtx, **folder, pushed));
  EXPECT_TRUE(err.starts_with("rename ")) << err;
  EXPECT_TRUE((*folder)->ListLog(kCtx, 0)->empty());
  EXPECT_EQ(pushed.ChunksUploaded, 0);
  EXPECT_EQ(temporaries((*folder)->Dir), 0);
  ASSERT_TRUE(base::fs::RemoveAll(blocker));
  pushed = {};
  ASSERT_TRUE(a.store.PushTo(kCtx, **folder, pushed));
  EXPECT_EQ(pushed.ChunksUploaded + pushed.ChunksSkipped, 3) << "those renamed before the failure stayed";
  EXPECT_EQ(pushed.LogPushed, 1);

  // The pull: the local log stays empty until every chunk is in place.
  blocker = block(b.store.Dir);
  SyncStats pulled;
  err = errorOf(b.store.PullFrom(kCtx, **folder, pulled));
  EXPECT_TRUE(err.starts_with("rename ")) << err;
  EXPECT_TRUE(b.store.ListSealedLog(0)->empty());
  EXPECT_EQ(pulled.LogPulled, 0);
  EXPECT_EQ(temporaries(b.store.Dir), 0);
  ASSERT_TRUE(base::fs::RemoveAll(blocker));
  EXPECT_TRUE(b.cycle(**folder).empty());
  EXPECT_EQ(tree(b.ws), tree(a.ws));
}

}  // namespace
}  // namespace agent
