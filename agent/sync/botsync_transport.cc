/*
 * Copies sealed chunks and log entries between a bot's local store and a remote, which is either a
 * folder on disk or a relay reached over HTTP. A push opens the local log to learn which chunks it
 * names, sends those the remote lacks and then sends the missing entries; a pull does the reverse.
 * In both directions chunks go ahead of the entries naming them, so a reader of either log does
 * not meet an entry whose chunks are still on their way. Each run compares full listings and keeps
 * no record of the last one, so an interrupted run is resumed by repeating it.
 */
#include "agent/sync/botsync_transport.h"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/sync/botsync_internal.h"
#include "base/fs.h"
#include "base/fs_batch.h"
#include "base/http/client.h"
#include "base/http/url.h"
#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace agent {

using namespace botsync_internal;

// ---- Push and pull ----

base::Result<void> SyncRemote::PutChunks(const base::Context& ctx, const std::vector<std::string>& hashes,
                                         const ChunkSource& source, int64_t& stored) {
  // Each chunk is read, sent and released before the next is read, so one sealed chunk at a time
  // is held here. If the third of five fails, `stored` has grown by 2.
  for (const std::string& h : hashes) {
    auto sealed = source(h);
    if (!sealed) return sealed.error();
    BASE_RETURN_IF_ERROR(PutChunk(ctx, h, *sealed));
    ++stored;
  }
  return base::Ok();
}

base::Result<void> BotSyncStore::PushTo(const base::Context& ctx, SyncRemote& remote, SyncStats& stats) const {
  auto local = ListSealedLog(0);
  if (!local) return local.error();
  // The set names a chunk once even when several entries share it, so it is asked about, sent and
  // counted once.
  std::set<std::string> named;
  for (const SealedLogEntry& s : *local) {
    auto e = Key->OpenEntry(s);
    if (!e) return e.error();
    for (const auto& [_, f] : e->Files) {
      for (const SyncChunkRef& c : f.Chunks) named.insert(c.CipherHash);
    }
  }
  // With no chunks named, as with an empty log, the only request made is the listing below.
  if (!named.empty()) {
    const std::vector<std::string> hashes(named.begin(), named.end());
    auto have = remote.HasChunks(ctx, hashes);
    if (!have) return have.error();
    std::vector<std::string> missing;
    for (const std::string& h : hashes) {
      if (have->contains(h)) {
        ++stats.ChunksSkipped;
      } else {
        missing.push_back(h);
      }
    }
    if (!missing.empty()) {
      // ChunksUploaded is handed over as the running count, so chunks stored before a failure
      // still show in the caller's stats.
      BASE_RETURN_IF_ERROR(remote.PutChunks(
          ctx, missing, [&](const std::string& h) { return GetChunk(h); }, stats.ChunksUploaded));
    }
  }
  auto theirs = remote.ListLog(ctx, 0);
  if (!theirs) return theirs.error();
  std::set<std::string> held;
  for (const SealedLogEntry& s : *theirs) held.insert(s.CipherHash);
  for (const SealedLogEntry& s : *local) {
    // Entries are matched by digest and not by Seq, because two machines can each write a
    // different entry with the same Seq and both must get through.
    if (held.contains(s.CipherHash)) continue;
    BASE_RETURN_IF_ERROR(remote.PutLog(ctx, s));
    ++stats.LogPushed;
  }
  return base::Ok();
}

base::Result<void> BotSyncStore::PullFrom(const base::Context& ctx, SyncRemote& remote, SyncStats& stats) const {
  auto theirs = remote.ListLog(ctx, 0);
  if (!theirs) return theirs.error();
  auto local = ListSealedLog(0);
  if (!local) return local.error();
  std::set<std::string> held;
  for (const SealedLogEntry& s : *local) held.insert(s.CipherHash);
  // The chunks of every new entry are made durable together, and only then are the entries
  // appended, in order: an entry is never on disk before a chunk it names. On an error the
  // entries whose chunks all arrived are still kept.
  base::fs::FileBatch batch(kChunkTempPrefix);
  // These point into `*theirs`, which must stay alive and unchanged until settle has run.
  std::vector<const SealedLogEntry*> complete;
  // The only place where a pull writes to the log. If the commit fails, no entry is appended and
  // no counter moves.
  auto settle = [&]() -> base::Result<void> {
    const int64_t arrived = int64_t(batch.size());
    BASE_RETURN_IF_ERROR(batch.Commit());
    stats.ChunksDownloaded += arrived;
    for (const SealedLogEntry* s : complete) {
      BASE_RETURN_IF_ERROR(AppendSealedLog(*s));
      ++stats.LogPulled;
    }
    return base::Ok();
  };
  // Queues the chunks of one entry without appending it. When it fails midway, the chunks already
  // queued stay in the batch, so settle still writes and counts them although their entry is not
  // kept.
  auto fetch = [&](const SealedLogEntry& s) -> base::Result<void> {
    auto e = Key->OpenEntry(s);
    if (!e) return base::Wrapf(e.error(), "remote log seq {}: {}", s.Seq, e.error().message());
    for (const auto& [_, f] : e->Files) {
      for (const SyncChunkRef& c : f.Chunks) {
        // The batch is consulted too, since chunks fetched earlier in this run are not committed
        // yet. If entry 1 names chunk X and entry 2 names X and Y, two are downloaded and one is
        // skipped.
        if (holdsChunk(c.CipherHash, batch)) {
          ++stats.ChunksSkipped;
          continue;
        }
        auto blob = remote.GetChunk(ctx, c.CipherHash);
        if (!blob) return blob.error();
        // Opening serves only as a check here: the opened content is dropped and the sealed bytes
        // are what gets stored.
        if (auto ok = Key->OpenChunk(c, *blob); !ok) {
          return base::Wrapf(ok.error(), "chunk {}: {}", shortHash(c.CipherHash), ok.error().message());
        }
        // OpenChunk has checked the bytes against the hash they are stored under.
        BASE_RETURN_IF_ERROR(putCheckedChunk(c.CipherHash, *blob, batch));
      }
    }
    return base::Ok();
  };
  for (const SealedLogEntry& s : *theirs) {
    if (held.contains(s.CipherHash)) continue;
    // The first bad entry ends the pull, and its error is returned even if settling also fails.
    // With a good seq 1 and an unreadable seq 2, seq 1 is kept and the next pull starts again at
    // seq 2.
    if (auto ok = fetch(s); !ok) {
      (void)settle();
      return ok.error();
    }
    complete.push_back(&s);
    // An entry that the remote lists twice is appended once.
    held.insert(s.CipherHash);
  }
  return settle();
}

// ---- Shared folder ----

base::Result<std::shared_ptr<FolderSyncRemote>> NewFolderSyncRemote(const std::string& folder, std::string_view roomID) {
  auto r = std::make_shared<FolderSyncRemote>();
  r->Dir = base::fs::Join(folder, roomID);
  r->RoomID = std::string(roomID);
  BASE_RETURN_IF_ERROR(makeLayout(r->Dir));
  return r;
}

namespace {

// The hash becomes part of a file path, so it is checked before chunkPath sees it; "abc" and 64
// times the letter g are both refused.
base::Result<void> checkFolderHash(std::string_view hash) {
  if (!checkCipherHash(hash)) return base::Error("invalid cipher hash");
  return base::Ok();
}

}  // namespace

base::Result<std::string> FolderSyncRemote::GetChunk(const base::Context&, std::string_view cipherHash) {
  BASE_RETURN_IF_ERROR(checkFolderHash(cipherHash));
  return base::fs::ReadFile(chunkPath(Dir, cipherHash));
}

base::Result<std::set<std::string>> FolderSyncRemote::HasChunks(const base::Context&,
                                                                const std::vector<std::string>& hashes) {
  std::set<std::string> out;
  for (const std::string& h : hashes) {
    // A malformed hash counts as not held instead of failing the whole query, and so does a path
    // where something other than a regular file stands.
    if (checkCipherHash(h) && isRegularFile(chunkPath(Dir, h))) out.insert(h);
  }
  return out;
}

base::Result<std::vector<SealedLogEntry>> FolderSyncRemote::ListLog(const base::Context&, uint64_t after) {
  // A log file that cannot be read or decoded is passed over, so one damaged file in the shared
  // folder does not hide the other entries.
  return listLogFolder(Dir, after, true);
}

base::Result<void> FolderSyncRemote::PutChunk(const base::Context&, std::string_view cipherHash,
                                              std::string_view sealed) {
  BASE_RETURN_IF_ERROR(checkFolderHash(cipherHash));
  if (syncHash(sealed) != cipherHash) return base::Error("chunk hash mismatch");
  return writeChunkFile(chunkPath(Dir, cipherHash), sealed);
}

base::Result<void> FolderSyncRemote::PutChunks(const base::Context&, const std::vector<std::string>& hashes,
                                               const ChunkSource& source, int64_t& stored) {
  base::fs::FileBatch batch(kChunkTempPrefix);
  for (const std::string& h : hashes) {
    BASE_RETURN_IF_ERROR(checkFolderHash(h));
    auto sealed = source(h);
    if (!sealed) return sealed.error();
    // A mismatch returns before Commit, so one bad chunk keeps the whole set from being committed.
    if (syncHash(*sealed) != h) return base::Error("chunk hash mismatch");
    BASE_RETURN_IF_ERROR(batch.Add(chunkPath(Dir, h), *sealed));
  }
  const int64_t n = int64_t(batch.size());
  // A failed commit leaves `stored` alone, though files renamed before the failure may remain; the
  // next HasChunks finds them and they are not sent again.
  BASE_RETURN_IF_ERROR(batch.Commit());
  stored += n;
  return base::Ok();
}

base::Result<void> FolderSyncRemote::PutLog(const base::Context&, const SealedLogEntry& e) {
  return writeLogFile(Dir, e, false);
}

// ---- Relay ----

namespace {

// Loopback, private and link-local addresses: the networks a LAN peer answers on.
bool localNetworkIP(const std::string& host) {
  unsigned char a[16];
  // inet_pton accepts only numeric addresses and looks up no names, so "192.168.1.1.example" fails
  // both parses and is not local. An IPv4 address fills just the first four bytes.
  if (::inet_pton(AF_INET, host.c_str(), a) == 1) {
    // The mask keeps the high four bits of the second byte, so 172.16 to 172.31 pass (31 & 0xf0 is
    // 16) and 172.32 does not.
    return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168) ||
           (a[0] == 169 && a[1] == 254);
  }
  if (::inet_pton(AF_INET6, host.c_str(), a) != 1) return false;
  static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a, loopback, 16) == 0) return true;
  if (std::memcmp(a, mapped, 12) == 0) {
    return localNetworkIP(fmt::format("{}.{}.{}.{}", a[12], a[13], a[14], a[15]));
  }
  // The first test accepts fc and fd as the leading byte (fc00::/7), the second fe80 up to febf
  // (fe80::/10).
  return (a[0] & 0xfe) == 0xfc || (a[0] == 0xfe && (a[1] & 0xc0) == 0x80);
}

// The base address without trailing slashes, once it is one the token may travel to.
base::Result<std::string> relayBase(std::string_view baseURL) {
  while (baseURL.ends_with('/')) baseURL.remove_suffix(1);
  auto u = base::http::ParseURL(baseURL);
  if (!u) return u.error().wrap(fmt::format("sync relay {}", base::Quote(baseURL)));
  if (u->scheme == "https") return std::string(baseURL);
  if (u->scheme == "http" && localNetworkIP(u->hostname())) return std::string(baseURL);
  return base::Errorf(
      "sync relay {}: plain http is allowed only to an IP address on a loopback, private or link-local network",
      base::Quote(baseURL));
}

std::shared_ptr<base::http::Client> sharedRelayClient() {
  // Built on the first call, which the language makes thread-safe, and returned by every later
  // one.
  static const auto client = std::make_shared<base::http::Client>(base::http::ClientOptions{.timeout = base::kSecond * 60});
  return client;
}

constexpr size_t kRefusalShown = 512;

struct HaveAnswer {
  std::map<std::string, bool> have;
  void ReadJSON(const base::json::Reader& r) { r.get("have", have); }
};

struct LogAnswer {
  std::vector<SealedLogEntry> entries;
  void ReadJSON(const base::json::Reader& r) { r.get("entries", entries); }
};

}  // namespace

// The address is checked on every call, since BaseURL is a public field that may change between
// calls, and before the token is put in a header; a refused address gets no request.
base::Result<PeerSyncClient::Answer> PeerSyncClient::call(const base::Context& ctx, std::string_view method,
                                                          std::string_view path, std::string_view contentType,
                                                          std::string body, int64_t limit) const {
  auto baseURL = relayBase(BaseURL);
  if (!baseURL) return baseURL.error();
  base::http::ClientRequest req;
  req.method = std::string(method);
  // The room id is escaped here but `path` is appended as given, because it may carry a query;
  // callers escape their own parts.
  req.url = fmt::format("{}/sync/v1/{}{}", *baseURL, base::http::PathEscape(RoomID), path);
  if (!AuthToken.empty()) req.header.Set("Authorization", "Bearer " + AuthToken);
  if (!contentType.empty()) req.header.Set("Content-Type", contentType);
  req.body = std::move(body);
  const std::shared_ptr<base::http::Client> client = HTTP ? HTTP : sharedRelayClient();
  auto resp = client->Do(ctx, std::move(req));
  if (!resp) return resp.error();
  Answer a{.status = resp->status()};
  // Any status but 200 is a refusal, 201 and 204 included. It is returned as an Answer and not as
  // an error, so each caller can word its own message.
  if (a.status != 200) {
    // Only the start of a refusal is shown; it is read for that and nothing else.
    (void)resp->ReadUpTo(a.body, kRefusalShown);
    return a;
  }
  if (limit < 0) {
    auto all = resp->ReadAll();
    if (!all) return all.error();
    a.body = std::move(*all);
  } else {
    // A longer body is cut at the limit without an error, so the caller has to notice: a chunk of
    // 266,241 bytes loses its last byte and then fails its digest check in PullFrom.
    BASE_RETURN_IF_ERROR(resp->ReadUpTo(a.body, size_t(limit)));
  }
  return a;
}

base::Result<std::set<std::string>> PeerSyncClient::HasChunks(const base::Context& ctx,
                                                              const std::vector<std::string>& hashes) {
  nlohmann::ordered_json req{{"hashes", hashes}};
  auto a = call(ctx, "POST", "/has", "application/json", base::json::Canonical(req));
  if (!a) return a.error();
  if (a->status != 200) return base::Errorf("sync has: HTTP {}", a->status);
  HaveAnswer have;
  if (auto ok = base::json::Decode(a->body, have); !ok) return ok.error();
  std::set<std::string> out;
  for (const auto& [h, present] : have.have) {
    // A hash marked false is treated like one left out of the answer, and PushTo then uploads it.
    if (present) out.insert(h);
  }
  return out;
}

base::Result<void> PeerSyncClient::PutChunk(const base::Context& ctx, std::string_view cipherHash,
                                            std::string_view sealed) {
  auto a = call(ctx, "PUT", "/chunks/" + base::http::PathEscape(cipherHash), "application/octet-stream",
                std::string(sealed));
  if (!a) return a.error();
  if (a->status != 200) return base::Errorf("sync put chunk: HTTP {}", a->status);
  return base::Ok();
}

base::Result<std::string> PeerSyncClient::GetChunk(const base::Context& ctx, std::string_view cipherHash) {
  // The bytes are returned unchecked; PullFrom opens them with the key before storing them.
  auto a = call(ctx, "GET", "/chunks/" + base::http::PathEscape(cipherHash), "", "", kRelayChunkLimit);
  if (!a) return a.error();
  if (a->status != 200) return base::Errorf("sync get chunk: HTTP {}", a->status);
  return std::move(a->body);
}

base::Result<std::vector<SealedLogEntry>> PeerSyncClient::ListLog(const base::Context& ctx, uint64_t after) {
  auto a = call(ctx, "GET", fmt::format("/log?after={}", after), "", "");
  if (!a) return a.error();
  if (a->status != 200) return base::Errorf("sync list log: HTTP {}", a->status);
  LogAnswer log;
  if (auto ok = base::json::Decode(a->body, log); !ok) return ok.error();
  return std::move(log.entries);
}

base::Result<void> PeerSyncClient::PutLog(const base::Context& ctx, const SealedLogEntry& e) {
  auto a = call(ctx, "POST", "/log", "application/json", e.JSON());
  if (!a) return a.error();
  if (a->status != 200) return base::Errorf("sync put log: HTTP {}", a->status);
  return base::Ok();
}

base::Result<void> PeerSyncClient::RequestHandoff(const base::Context& ctx, std::string_view target) {
  auto a = call(ctx, "POST", "/handoff", "application/json",
                base::json::Canonical(nlohmann::ordered_json{{"target", target}}));
  if (!a) return a.error();
  // The body holds at most the first kRefusalShown bytes, so a 600-byte refusal shows 512; "  busy
  // \n" with status 409 gives "handoff HTTP 409: busy".
  if (a->status != 200) return base::Errorf("handoff HTTP {}: {}", a->status, base::TrimSpace(a->body));
  return base::Ok();
}

}  // namespace agent
