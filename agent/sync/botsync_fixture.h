// Test support for bot sync: machines as real data folders, and the relay stand-in on
// 127.0.0.1 (port 0) over HTTPS under a fresh authority, or over plain HTTP.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>

#include "agent/sync/botsync.h"
#include "agent/sync/botsync_transport.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "testing/botsync_relay/relay.h"
#include "testing/standin/authority.h"

namespace agent::botsync_testing {

inline const base::Context kCtx = base::Background();
// Its 32 bytes match kBotSyncMasterKeySize.
inline const std::string kMaster(32, 'm');
inline constexpr const char* kBot = "bot-1";

inline BotSyncKey key(const std::string& master = kMaster, const std::string& bot = kBot) {
  auto k = DeriveBotSyncKey(master, bot);
  EXPECT_TRUE(k) << k.error().message();
  return *k;
}

// An empty string stands for success, so a test can compare the outcome with the exact expected
// text in one assertion.
inline std::string errorOf(const base::Result<void>& r) { return r ? "" : r.error().message(); }
template <typename T>
std::string errorOf(const base::Result<T>& r) {
  return r ? "" : r.error().message();
}

// The path must hold a slash: without one, substr(0, npos) is the whole path and a folder would be
// made under the file's own name. A failed ASSERT leaves only this helper; the calling test runs
// on.
inline void writeFile(const std::string& path, std::string_view data) {
  ASSERT_TRUE(base::fs::MkdirAll(path.substr(0, path.rfind('/'))));
  ASSERT_TRUE(base::fs::WriteAtomic(path, data, 0644));
}

inline std::string readFile(const std::string& path) { return base::fs::ReadFile(path).value_or("<missing>"); }

// Every regular file under `dir` by slash path, with its content; links and others are
// shown by kind so that a comparison sees them.
inline std::map<std::string, std::string> tree(const std::string& dir, const std::string& rel = "") {
  std::map<std::string, std::string> out;
  const std::string here = rel.empty() ? dir : dir + "/" + rel;
  DIR* d = ::opendir(here.c_str());
  // A folder that cannot be opened gives an empty map, so a missing folder compares equal to an
  // empty one.
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    ::lstat((dir + "/" + path).c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      // The trailing slash makes even an empty folder visible and keeps its key apart from a
      // file's.
      out[path + "/"] = "<folder>";
      // The recursion keeps `dir` fixed and extends `rel`, so keys stay relative to the top: "b"
      // inside "a" becomes "a/b".
      out.merge(tree(dir, path));
    } else if (S_ISREG(st.st_mode)) {
      out[path] = readFile(dir + "/" + path);
    } else {
      out[path] = "<other>";
    }
  }
  ::closedir(d);
  return out;
}

// One of the person's machines: its own data folder with the bot's store and workspace.
struct Machine {
  // Machines built with the default key share master key and bot id, so each can open what the
  // other sealed; `name` tells their log entries apart.
  explicit Machine(std::string name, const BotSyncKey& k = key()) : name(std::move(name)) {
    auto s = OpenBotSyncStore(data.Path("botsync/" + std::string(kBot)), k);
    EXPECT_TRUE(s) << s.error().message();
    store = *s;
    ws = data.Path("workspace");
  }
  std::string file(std::string_view rel) const { return ws + "/" + std::string(rel); }

  // The hive's sync cycle: replay, pull, replay, merge when entries arrived, snapshot, push.
  std::vector<SyncConflict> cycle(SyncRemote& remote) {
    std::vector<SyncConflict> conflicts;
    // This must be read before the pull. Taken afterwards, it would already hold the pulled files,
    // base and theirs would be equal, and the merge would see no change from the other side.
    auto before = store.LoadState();
    EXPECT_TRUE(before) << before.error().message();
    SyncStats pulled;
    auto ok = store.PullFrom(kCtx, remote, pulled);
    EXPECT_TRUE(ok) << ok.error().message();
    auto after = store.LoadState();
    EXPECT_TRUE(after) << after.error().message();
    if (pulled.LogPulled > 0) {
      auto merged = store.ApplyMergedSnapshot(ws, name, before->Files, after->Files, conflicts);
      EXPECT_TRUE(merged) << merged.error().message();
    }
    // The snapshot follows the merge because it records the workspace as it stands: taken earlier,
    // it would list files just pulled but not yet written out as absent, which replay reads as
    // deletions.
    auto snap = store.SnapshotWorkspace(ws, name);
    EXPECT_TRUE(snap) << snap.error().message();
    SyncStats pushed;
    auto sent = store.PushTo(kCtx, remote, pushed);
    EXPECT_TRUE(sent) << sent.error().message();
    return conflicts;
  }

  std::string name;
  base::fs::TempDir data;
  BotSyncStore store;
  std::string ws;
};

// The relay stand-in, served over HTTPS (and plain HTTP) on 127.0.0.1.
struct RelayFixture {
  // The default token depends on the master key but not on the bot, so it fits peers of any bot
  // under kMaster.
  explicit RelayFixture(std::string token = BotSyncKey(key()).AuthToken()) : relay(token) {
    auto auth = standin::NewAuthority("bot-sync relay");
    EXPECT_TRUE(auth) << auth.error().message();
    tls = std::make_unique<base::http::Server>(relay.handler(), base::http::ServerOptions{.tls = auth->tls});
    EXPECT_TRUE(tls->Listen("127.0.0.1:0"));
    // Both servers wrap the same relay, so what is stored over HTTPS is also there over plain
    // HTTP.
    plain = std::make_unique<base::http::Server>(relay.handler(), base::http::ServerOptions{});
    EXPECT_TRUE(plain->Listen("127.0.0.1:0"));
    // The authority is made afresh for this fixture, so the client has to be given its certificate
    // as a root for the TLS handshake to succeed.
    client = std::make_shared<base::http::Client>(base::http::ClientOptions{
        .timeout = base::kSecond * 60, .tls = base::http::TLSClientConfig{.rootsPEM = auth->caPEM}});
  }
  ~RelayFixture() {
    (void)tls->Shutdown(base::kSecond);
    (void)plain->Shutdown(base::kSecond);
  }
  std::string httpsURL() const { return "https://127.0.0.1:" + std::to_string(tls->port()); }
  std::string httpURL() const { return "http://127.0.0.1:" + std::to_string(plain->port()); }
  std::shared_ptr<PeerSyncClient> peer(const BotSyncKey& k = key()) const {
    auto p = std::make_shared<PeerSyncClient>();
    p->BaseURL = httpsURL();
    p->RoomID = k.RoomID();
    p->AuthToken = k.AuthToken();
    p->HTTP = client;
    return p;
  }

  // Declared before the servers, so it is destroyed after them and their handlers never outlive
  // it.
  standin::botsync_relay::Relay relay;
  std::unique_ptr<base::http::Server> tls, plain;
  std::shared_ptr<base::http::Client> client;
};

}  // namespace agent::botsync_testing
