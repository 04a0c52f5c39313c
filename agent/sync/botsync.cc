/*
 * Defines the JSON form of the bot sync records and the encryption that protects them.
 * DeriveBotSyncKey turns a master key and a bot ID into a BotSyncKey, whose SealChunk and
 * SealEntry encrypt file chunks and log entries and whose OpenChunk and OpenEntry reverse that.
 * Both pairs go through the private seal and open, and differ in the associated data that ties a
 * blob to its place. Each to_json must use the same keys as the ReadJSON beside it, or stored
 * records stop reading back.
 */
#include "agent/sync/botsync.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto/aes_gcm.h"
#include "base/crypto/hash.h"
#include "base/crypto/hkdf.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"

namespace agent {

// ---- Records ----

void to_json(nlohmann::ordered_json& j, const SyncChunkRef& c) {
  j = nlohmann::ordered_json::object();
  j["p"] = c.PlainHash;
  j["c"] = c.CipherHash;
  j["n"] = c.Size;
}

void SyncChunkRef::ReadJSON(const base::json::Reader& r) {
  r.get("p", PlainHash);
  r.get("c", CipherHash);
  r.get("n", Size);
}

void to_json(nlohmann::ordered_json& j, const SyncFileRef& f) {
  j = nlohmann::ordered_json::object();
  j["mode"] = f.Mode;
  j["size"] = f.Size;
  j["hash"] = f.Hash;
  // An empty list is left out rather than written as []. Log entries are hashed and sealed as
  // text, so such choices change the bytes.
  if (!f.Chunks.empty()) j["chunks"] = f.Chunks;
}

void SyncFileRef::ReadJSON(const base::json::Reader& r) {
  uint64_t mode = 0;
  // Read through a 64-bit variable because the field is narrower; Mode keeps its value when the
  // reader reports no number.
  if (r.get("mode", mode)) Mode = uint32_t(mode);
  r.get("size", Size);
  r.get("hash", Hash);
  r.get("chunks", Chunks);
}

// Until is exclusive: a lease until 100 is active at 99 and over at 100. An empty holder is never
// active, whatever Until says.
bool SyncLease::Active(base::Time now) const { return !Holder.empty() && now < Until; }

// With holder "m1" and Until 100, at 99 only "m1" may wake the bot; from 100 on, all machines may.
bool SyncLease::CanWake(std::string_view machine, base::Time now) const { return !Active(now) || Holder == machine; }

void to_json(nlohmann::ordered_json& j, const SyncLease& l) {
  j = nlohmann::ordered_json::object();
  j["holder"] = l.Holder;
  j["epoch"] = l.Epoch;
  j["until"] = l.Until;
  if (!l.Target.empty()) j["target"] = l.Target;
}

void SyncLease::ReadJSON(const base::json::Reader& r) {
  r.get("holder", Holder);
  r.get("epoch", Epoch);
  r.get("until", Until);
  r.get("target", Target);
}

void to_json(nlohmann::ordered_json& j, const SyncLogEntry& e) {
  j = nlohmann::ordered_json::object();
  j["seq"] = e.Seq;
  if (!e.ParentHash.empty()) j["parent_hash"] = e.ParentHash;
  j["bot_id"] = e.BotID;
  j["machine"] = e.Machine;
  j["at"] = e.At;
  j["kind"] = e.Kind;
  if (!e.Files.empty()) {
    nlohmann::ordered_json files = nlohmann::ordered_json::object();
    for (const auto& [path, ref] : e.Files) files[path] = ref;
    j["files"] = std::move(files);
  }
  if (!e.Packages.empty()) j["packages"] = e.Packages;
  if (e.Lease) j["lease"] = *e.Lease;
}

void SyncLogEntry::ReadJSON(const base::json::Reader& r) {
  r.get("seq", Seq);
  r.get("parent_hash", ParentHash);
  r.get("bot_id", BotID);
  r.get("machine", Machine);
  r.get("at", At);
  r.get("kind", Kind);
  r.get("files", Files);
  r.get("packages", Packages);
  r.get("lease", Lease);
}

void to_json(nlohmann::ordered_json& j, const SealedLogEntry& e) {
  j = nlohmann::ordered_json::object();
  j["seq"] = e.Seq;
  j["cipher_hash"] = e.CipherHash;
  // The blob is raw binary, which a JSON string cannot hold as it is, so it is written through
  // Bytes and read with getBytes.
  j["blob"] = base::json::Bytes(e.Blob);
}

void SealedLogEntry::ReadJSON(const base::json::Reader& r) {
  r.get("seq", Seq);
  r.get("cipher_hash", CipherHash);
  r.getBytes("blob", Blob);
}

std::string SealedLogEntry::JSON() const { return base::json::Canonical(nlohmann::ordered_json(*this)); }

void to_json(nlohmann::ordered_json& j, const SyncConflict& c) {
  j = nlohmann::ordered_json::object();
  j["path"] = c.Path;
  j["conflict_path"] = c.ConflictPath;
  j["machine"] = c.Machine;
}

void to_json(nlohmann::ordered_json& j, const SyncStats& s) {
  j = nlohmann::ordered_json::object();
  j["chunks_uploaded"] = s.ChunksUploaded;
  j["chunks_skipped"] = s.ChunksSkipped;
  j["chunks_downloaded"] = s.ChunksDownloaded;
  j["log_pushed"] = s.LogPushed;
  j["log_pulled"] = s.LogPulled;
}

std::string syncHash(std::string_view data) { return base::HexEncode(base::crypto::SHA256(data)); }

std::string_view shortHash(std::string_view hash, size_t n) { return hash.substr(0, std::min(n, hash.size())); }

// ---- Keys ----

base::Result<BotSyncKey> DeriveBotSyncKey(std::string_view masterKey, std::string_view botID) {
  if (masterKey.size() != kBotSyncMasterKeySize) {
    return base::Errorf("master key must be {} bytes", kBotSyncMasterKeySize);
  }
  if (botID.empty()) return base::Error("botID is required");
  const std::string prk = base::crypto::HKDFExtract("", masterKey);
  // The bot ID is part of this label, so each bot gets its own data key. Changing either label
  // yields other keys, and blobs sealed earlier no longer open.
  auto data = base::crypto::HKDFExpand(prk, fmt::format("tembra-bot-sync-data-v1 {}", botID), 32);
  if (!data) return data.error();
  // This label has no bot ID, so bots under one master key share the authentication key; the room
  // ID below is what tells them apart.
  auto auth = base::crypto::HKDFExpand(prk, "tembra-bot-sync-auth-v1", 32);
  if (!auth) return auth.error();
  BotSyncKey k;
  k.botID_ = std::string(botID);
  k.dataKey_ = std::move(*data);
  k.authKey_ = std::move(*auth);
  k.roomID_ = base::HexEncode(base::crypto::HMACSHA256(k.authKey_, "room:" + k.botID_));
  return k;
}

// This is the authentication key itself, its 32 bytes as 64 hexadecimal digits, so handle it as a
// secret and keep it out of logs.
std::string BotSyncKey::AuthToken() const { return base::HexEncode(authKey_); }

base::Result<BotSyncKey::Sealed> BotSyncKey::seal(std::string_view ad, std::string_view plain) const {
  // A fresh cipher per call: the key is shared between tasks, a cipher is not.
  auto aead = base::crypto::AESGCM::New(dataKey_);
  if (!aead) return aead.error();
  // GCM breaks down if a nonce repeats under one key, so each call draws a new one. Sealing the
  // same text twice therefore gives different blobs and cipher hashes.
  const std::string nonce = base::crypto::RandomBytes(base::crypto::kAESGCMNonceSize);
  Sealed s;
  s.blob.reserve(plain.size() + kSyncSealOverhead);
  // The nonce goes first and Seal appends its output after it; open splits the blob at the same
  // point.
  s.blob = nonce;
  if (auto ok = aead->Seal(nonce, ad, plain, s.blob); !ok) return ok.error();
  s.cipherHash = syncHash(s.blob);
  return s;
}

base::Result<std::string> BotSyncKey::open(std::string_view ad, std::string_view blob, std::string_view wantHash) const {
  // Comparing hashes first tells a damaged blob from a wrong key. An empty wantHash skips this
  // step and leaves the verdict to the decryption.
  if (!wantHash.empty()) {
    const std::string got = syncHash(blob);
    if (got != wantHash) {
      return base::Errorf("chunk integrity mismatch: got {}, want {}", shortHash(got), shortHash(wantHash));
    }
  }
  // Must come before the split below, because substr throws when it starts past the end of the
  // blob.
  if (blob.size() < kSyncSealOverhead) return base::Error("encrypted blob truncated");
  auto aead = base::crypto::AESGCM::New(dataKey_);
  if (!aead) return aead.error();
  auto plain = aead->Open(blob.substr(0, base::crypto::kAESGCMNonceSize), ad,
                          blob.substr(base::crypto::kAESGCMNonceSize));
  if (!plain) {
    return base::Wrapf(plain.error(), "decrypt failed (wrong key or tampered data): {}", plain.error().message());
  }
  return plain;
}

namespace {

std::string chunkAD(std::string_view botID, std::string_view plainHash) {
  // Ties the ciphertext to one bot and one plaintext hash, so a chunk blob put under another
  // reference fails to decrypt.
  return fmt::format("chunk:{}:{}", botID, plainHash);
}

// Entry 7 of bot "b1" is sealed under "log:b1:7", so it cannot be passed off as entry 8 or as
// another bot's.
std::string logAD(std::string_view botID, uint64_t seq) { return fmt::format("log:{}:{}", botID, seq); }

}  // namespace

base::Result<std::pair<SyncChunkRef, std::string>> BotSyncKey::SealChunk(std::string_view plain) const {
  // The plaintext hash is needed before sealing, as it goes into the associated data; the cipher
  // hash is known only afterwards.
  SyncChunkRef ref{.PlainHash = syncHash(plain), .Size = int64_t(plain.size())};
  auto s = seal(chunkAD(botID_, ref.PlainHash), plain);
  if (!s) return s.error();
  ref.CipherHash = std::move(s->cipherHash);
  return std::pair{std::move(ref), std::move(s->blob)};
}

base::Result<std::string> BotSyncKey::OpenChunk(const SyncChunkRef& ref, std::string_view blob) const {
  auto plain = open(chunkAD(botID_, ref.PlainHash), blob, ref.CipherHash);
  if (!plain) return plain.error();
  if (syncHash(*plain) != ref.PlainHash) return base::Error("decrypted chunk plaintext hash mismatch");
  return plain;
}

base::Result<SealedLogEntry> BotSyncKey::SealEntry(const SyncLogEntry& entry) const {
  auto s = seal(logAD(botID_, entry.Seq), base::json::Canonical(nlohmann::ordered_json(entry)));
  if (!s) return s.error();
  return SealedLogEntry{.Seq = entry.Seq, .CipherHash = std::move(s->cipherHash), .Blob = std::move(s->blob)};
}

base::Result<SyncLogEntry> BotSyncKey::OpenEntry(const SealedLogEntry& sealed) const {
  auto plain = open(logAD(botID_, sealed.Seq), sealed.Blob, sealed.CipherHash);
  if (!plain) return plain.error();
  SyncLogEntry e;
  if (auto ok = base::json::Decode(*plain, e); !ok) return ok.error();
  // Seq also travels outside the encryption, where it picks the associated data, so the decrypted
  // record must agree with it and name this bot.
  if (e.Seq != sealed.Seq || e.BotID != botID_) return base::Error("log entry header mismatch");
  return e;
}

std::vector<std::string> ParsePackagesList(std::string_view text) {
  std::set<std::string> names;
  for (std::string_view line : base::Split(text, "\n")) {
    // Without a '#', find gives npos and the whole line stays. Cutting before trimming turns "  #
    // note" into an empty line, which is skipped.
    line = line.substr(0, line.find('#'));
    line = base::TrimSpace(line);
    if (!line.empty()) names.emplace(line);
  }
  // The set has sorted the names and dropped repeats: "git # x", "curl", "git" gives curl, git.
  return {names.begin(), names.end()};
}

}  // namespace agent
