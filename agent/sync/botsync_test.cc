/*
 * Checks key derivation, sealing, snapshots, the chunk and log folders and leases, by exact values
 * and error texts. The key tests work out the expected secrets directly with HKDF and HMAC, so a
 * changed label shows as a failure instead of the code agreeing with itself. The store tests give
 * a Machine some files, take snapshots or leases, and read the result back through LoadState or
 * from the folders. For damaged or foreign data they write into the store's folders directly or
 * carry entries from one machine's store to another's.
 */
#include "agent/sync/botsync.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/sync/botsync_fixture.h"
#include "base/crypto/aes_gcm.h"
#include "base/crypto/hash.h"
#include "base/crypto/hkdf.h"
#include "base/encoding.h"
#include "base/json.h"

namespace agent {
namespace {

using namespace botsync_testing;

// Written out instead of computed with syncHash, so the check on an empty file also fails if the
// hash function changes.
const std::string kEmptySHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// A chunk sealed by hand under a data key derived with `info`, as another implementation
// would seal it.
std::string sealByHand(const std::string& info, const std::string& plain) {
  auto dataKey = base::crypto::HKDFExpand(base::crypto::HKDFExtract("", kMaster), info, 32);
  auto aead = base::crypto::AESGCM::New(*dataKey);
  // The blob starts with the 12-byte nonce, and Seal appends the ciphertext and its tag to it. The
  // fixed nonce makes the result the same on each run.
  std::string blob(12, 'n');
  // The associated data names the bot and the hash of the plaintext, so the blob opens only with a
  // reference that carries this plain hash.
  EXPECT_TRUE(aead->Seal(std::string(12, 'n'), "chunk:" + std::string(kBot) + ":" + syncHash(plain), plain, blob));
  return blob;
}

TEST(BotSyncKey, DerivationFollowsTheLabels) {
  for (size_t n : {31, 33}) {
    // An empty bot id gives the same message here, which shows that the key's length is checked
    // before the id.
    for (std::string bot : {"", "b1"}) {
      EXPECT_EQ(errorOf(DeriveBotSyncKey(std::string(n, 'm'), bot)), "master key must be 32 bytes") << n << bot;
    }
  }
  EXPECT_EQ(errorOf(DeriveBotSyncKey(kMaster, "")), "botID is required");

  const BotSyncKey b1 = key(kMaster, "b1"), b2 = key(kMaster, "b2");
  // The room id depends on the bot, while the auth token comes from the master key alone and is
  // the same for both bots.
  EXPECT_NE(b1.RoomID(), b2.RoomID());
  EXPECT_EQ(b1.AuthToken(), b2.AuthToken());
  // The token is this key in hex. The room id is an HMAC under the same key over "room:" and the
  // bot id, 32 bytes and thus 64 hex digits.
  const std::string authKey = *base::crypto::HKDFExpand(base::crypto::HKDFExtract("", kMaster), "tembra-bot-sync-auth-v1", 32);
  EXPECT_EQ(b1.AuthToken(), base::HexEncode(authKey));
  EXPECT_EQ(b1.RoomID(), base::HexEncode(base::crypto::HMACSHA256(authKey, "room:b1")));
  EXPECT_EQ(b1.RoomID().size(), 64u);
  // Different data keys: b2 cannot open what b1 sealed even under b1's associated data.
  auto sealed = b1.seal("ad", "x");
  // An empty third argument means that no hash is expected, so only the decryption itself is
  // tested.
  EXPECT_TRUE(b1.open("ad", sealed->blob, ""));
  EXPECT_TRUE(errorOf(b2.open("ad", sealed->blob, "")).starts_with("decrypt failed (wrong key or tampered data): "));

  // The blank between the label and the bot id belongs to the info.
  const BotSyncKey k = key();
  const std::string plain = "chunk text";
  const SyncChunkRef ref{.PlainHash = syncHash(plain)};
  // The two blobs differ only in the blank within the info string, and so in the data key that
  // sealed them.
  std::string withBlank = sealByHand("tembra-bot-sync-data-v1 " + std::string(kBot), plain);
  std::string runTogether = sealByHand("tembra-bot-sync-data-v1" + std::string(kBot), plain);
  // 10 is the length of "chunk text".
  EXPECT_EQ(*k.OpenChunk({ref.PlainHash, syncHash(withBlank), 10}, withBlank), plain);
  // The cipher hash fits this blob, so the integrity check passes and only the wrong data key can
  // make it fail.
  EXPECT_TRUE(errorOf(k.OpenChunk({ref.PlainHash, syncHash(runTogether), 10}, runTogether))
                  .starts_with("decrypt failed (wrong key or tampered data): "));
}

TEST(BotSyncKey, SealedRecordsOpenOnlyInTheirPlace) {
  const BotSyncKey k = key();
  auto one = k.SealChunk("the same chunk");
  auto two = k.SealChunk("the same chunk");
  auto other = k.SealChunk("another chunk");
  ASSERT_TRUE(one && two && other);
  EXPECT_EQ(one->second.size(), std::string("the same chunk").size() + kSyncSealOverhead);
  // Each sealing takes a fresh nonce, so equal text gives different blobs. Equal content can still
  // be recognised by its plain hash.
  EXPECT_NE(one->first.CipherHash, two->first.CipherHash);
  EXPECT_EQ(one->first.PlainHash, two->first.PlainHash);
  EXPECT_EQ(*k.OpenChunk(one->first, one->second), "the same chunk");
  EXPECT_EQ(*k.OpenChunk(two->first, two->second), "the same chunk");

  SyncLogEntry e{.Seq = 5, .BotID = kBot, .Machine = "A", .At = base::Time::Unix(1'800'000'000), .Kind = "snapshot"};
  auto sealed5 = k.SealEntry(e);
  ASSERT_TRUE(sealed5);
  // The blob and its hash stay as they are and only the stated number changes. The number is part
  // of the associated data, so decryption fails although the hash fits.
  SealedLogEntry as6 = *sealed5;
  as6.Seq = 6;
  // One byte less than the smallest blob possible, a 12-byte nonce with a 16-byte tag.
  const std::string blob27(27, 'x');

  // A log entry whose plaintext disagrees with its header.
  auto headerFor = [&](uint64_t seq, std::string bot) {
    SyncLogEntry inner = e;
    inner.Seq = seq;
    inner.BotID = std::move(bot);
    auto s = k.seal("log:" + std::string(kBot) + ":5", base::json::Canonical(nlohmann::ordered_json(inner)));
    return SealedLogEntry{5, s->cipherHash, s->blob};
  };

  struct Case {
    const char* name;
    std::string got;
    std::string want;  // a prefix of the message
  };
  const std::string decrypt = "decrypt failed (wrong key or tampered data): ";
  // The messages also fix the order of the checks: hash, length, decryption. The 27 bytes with a
  // foreign hash report the mismatch, not the truncation. In the second case the cipher hash fits
  // the blob, so the wrong plain hash is noticed only through the associated data; 14 is the
  // length of "the same chunk".
  const std::vector<Case> cases = {
      {"another chunk's whole reference", errorOf(k.OpenChunk(other->first, one->second)),
       "chunk integrity mismatch: got " + one->first.CipherHash.substr(0, 12) + ", want " +
           other->first.CipherHash.substr(0, 12)},
      {"its cipher hash, another plain hash",
       errorOf(k.OpenChunk({other->first.PlainHash, one->first.CipherHash, 14}, one->second)), decrypt},
      {"entry of seq 5 as seq 6", errorOf(k.OpenEntry(as6)), decrypt},
      {"entry under another bot", errorOf(key(kMaster, "bot-2").OpenEntry(*sealed5)), decrypt},
      {"27 bytes, no hash", errorOf(k.open("ad", blob27, "")), "encrypted blob truncated"},
      {"27 bytes, own hash", errorOf(k.open("ad", blob27, syncHash(blob27))), "encrypted blob truncated"},
      {"27 bytes, other hash", errorOf(k.open("ad", blob27, "abc")),
       "chunk integrity mismatch: got " + syncHash(blob27).substr(0, 12) + ", want abc"},
      {"decoded seq differs", errorOf(k.OpenEntry(headerFor(6, kBot))), "log entry header mismatch"},
      {"decoded bot differs", errorOf(k.OpenEntry(headerFor(5, "bot-2"))), "log entry header mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.got.starts_with(c.want)) << c.got;
  }
  // The untouched entry must open, or the refusals above would prove little.
  auto back = k.OpenEntry(*sealed5);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Machine, "A");
  EXPECT_EQ(back->At, e.At);
}

TEST(BotSyncRecords, PackagesAndEmptyFiles) {
  // Text from '#' on is cut, blanks around a name are trimmed, empty lines are dropped and the
  // result is sorted.
  EXPECT_EQ(ParsePackagesList("b\na # the second\n\n  a  \n# only a comment\nc"),
            (std::vector<std::string>{"a", "b", "c"}));

  Machine m("A");
  writeFile(m.file("empty"), "");
  auto snap = m.store.SnapshotWorkspace(m.ws, m.name);
  ASSERT_TRUE(snap) << snap.error().message();
  const SyncFileRef& ref = snap->Entry.Files.at("empty");
  EXPECT_EQ(ref.Size, 0);
  EXPECT_EQ(ref.Hash, kEmptySHA256);
  // 420 is 0644 in decimal. An empty file has no chunks, and the key is then left out of the JSON
  // instead of holding an empty list.
  EXPECT_EQ(base::json::Canonical(nlohmann::ordered_json(ref)), R"({"mode":420,"size":0,"hash":")" + kEmptySHA256 + "\"}");
}

// The plaintext JSON of a stored entry.
nlohmann::json plainOf(const BotSyncKey& k, const SealedLogEntry& s) {
  // Reads the JSON text itself, because a decoded entry could not show whether a key was absent or
  // empty. The associated data must be built just as the sealing side builds it, from bot id and
  // seq.
  auto text = k.open("log:" + k.botID() + ":" + std::to_string(s.Seq), s.Blob, s.CipherHash);
  EXPECT_TRUE(text) << text.error().message();
  return nlohmann::json::parse(*text);
}

TEST(BotSyncStore, SnapshotOfAMissingWorkspace) {
  Machine m("A");
  auto snap = m.store.SnapshotWorkspace(m.ws, m.name);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->Sealed.Seq, 1u);
  nlohmann::json plain = plainOf(*m.store.Key, snap->Sealed);
  EXPECT_EQ(plain["seq"], 1);
  EXPECT_EQ(plain["kind"], "snapshot");
  EXPECT_EQ(plain["bot_id"], kBot);
  // Fields without a value are left out, and a first entry has no parent.
  for (const char* absent : {"parent_hash", "files", "packages", "lease"}) EXPECT_FALSE(plain.contains(absent)) << absent;
  EXPECT_TRUE(base::fs::Exists(m.store.Dir + "/log/" + logFileName(snap->Sealed)));
  EXPECT_EQ(logFileName(SealedLogEntry{.Seq = 12, .CipherHash = "0123456789abcdef0123"}), "00000012-0123456789abcdef.enc");

  // Nothing in the workspace changed, yet a second snapshot still adds an entry, chained to the
  // first by its cipher hash.
  auto second = m.store.SnapshotWorkspace(m.ws, m.name);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Entry.Seq, 2u);
  EXPECT_EQ(second->Entry.ParentHash, snap->Sealed.CipherHash);
}

TEST(BotSyncStore, SnapshotRecordsOnlyRegularFiles) {
  Machine m("A");
  base::fs::TempDir outside;
  writeFile(outside.Path("secret"), "outside");
  writeFile(m.file("a.txt"), "alpha");
  writeFile(m.file("dir/b.bin"), std::string("\0\1\2", 3));
  writeFile(m.file("sub/packages.txt"), "ignored\n");
  ASSERT_TRUE(base::fs::MkdirAll(m.file("empty/deeper")));
  // This link stays within the workspace and is left out all the same: links are not recorded
  // wherever they lead.
  ASSERT_EQ(::symlink("a.txt", m.file("link-in").c_str()), 0);
  ASSERT_EQ(::symlink(outside.Path("secret").c_str(), m.file("link-out").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), m.file("dir-out").c_str()), 0);
  ASSERT_EQ(::mkfifo(m.file("dir/fifo").c_str(), 0600), 0);  // no writer: reading it would wait forever
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = m.file("s.sock");
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sockPath.c_str());
  // bind creates the socket's entry in the folder, one more kind of file that the snapshot has to
  // pass over.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  for (bool walk : {false, true}) {  // with openat2, and element by element as without it
    SCOPED_TRACE(walk);
    base::fs::ForceRootWalk(walk);
    auto snap = m.store.SnapshotWorkspace(m.ws, m.name);
    // Reset before the assertion, which leaves the test on failure and would otherwise keep the
    // switch on for later tests.
    base::fs::ForceRootWalk(false);
    ASSERT_TRUE(snap) << snap.error().message();
    std::vector<std::string> keys;
    for (const auto& [k, _] : snap->Entry.Files) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"a.txt", "dir/b.bin", "sub/packages.txt"}));
    EXPECT_TRUE(snap->Entry.Packages.empty()) << "only the top packages.txt sets the list";
    EXPECT_EQ(snap->Entry.Files.at("a.txt").Hash, syncHash("alpha"));
  }
  ::close(sock);

  writeFile(m.file("packages.txt"), "zlib\nbash # shell\n");
  auto withList = m.store.SnapshotWorkspace(m.ws, m.name);
  ASSERT_TRUE(withList);
  EXPECT_EQ(withList->Entry.Packages, (std::vector<std::string>{"bash", "zlib"}));
  // Read back through the log, so the list must survive sealing and replay as well as parsing.
  EXPECT_EQ(m.store.LoadState()->Packages, (std::vector<std::string>{"bash", "zlib"}));
}

TEST(BotSyncStore, FilesAreCutIntoBlocksAndUnchangedOnesKeepTheirChunks) {
  Machine m("A");
  // One byte over a block: a full chunk of 'q' and a second one holding just the 'z'.
  std::string big(kSyncBlockSize + 1, 'q');
  big.back() = 'z';
  writeFile(m.file("exact"), std::string(kSyncBlockSize, 'e'));
  writeFile(m.file("over"), big);
  auto first = m.store.SnapshotWorkspace(m.ws, m.name);
  ASSERT_TRUE(first) << first.error().message();
  const SyncFileRef& exact = first->Entry.Files.at("exact");
  const SyncFileRef& over = first->Entry.Files.at("over");
  // A file of exactly one block gives one chunk, with no empty one after it.
  ASSERT_EQ(exact.Chunks.size(), 1u);
  ASSERT_EQ(over.Chunks.size(), 2u);
  EXPECT_EQ(over.Chunks[0].Size, int64_t(kSyncBlockSize));
  EXPECT_EQ(over.Chunks[1].Size, 1);
  EXPECT_EQ(over.Chunks[1].PlainHash, syncHash("z"));
  EXPECT_EQ(over.Hash, syncHash(big));
  EXPECT_EQ(over.Size, int64_t(big.size()));
  // Chunk files are named by their sealed bytes and each sealing gives other bytes, so sealing
  // anything again would add names to this tree.
  const auto chunksBefore = tree(m.store.Dir + "/chunks");

  auto second = m.store.SnapshotWorkspace(m.ws, m.name);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Entry.Files, first->Entry.Files);
  EXPECT_EQ(tree(m.store.Dir + "/chunks"), chunksBefore) << "unchanged blocks were sealed again";
  EXPECT_EQ(*m.store.GetChunk(over.Chunks[1].CipherHash), *m.store.GetChunk(over.Chunks[1].CipherHash));
  // GetChunk returns sealed bytes; only OpenChunk with the matching reference gives the text.
  EXPECT_EQ(*m.store.Key->OpenChunk(over.Chunks[1], *m.store.GetChunk(over.Chunks[1].CipherHash)), "z");
}

TEST(BotSyncStore, ChunksAndLogEntriesMatchTheirNames) {
  Machine m("A");
  auto sealed = m.store.Key->SealChunk("bytes");
  const std::string& h = sealed->first.CipherHash;
  const std::string other(64, 'a');
  // Each bad hash passes the checks before it: 63 digits fail on length, 64 with a 'z' fail on the
  // digits, and the well-formed one fails on the comparison with the content.
  EXPECT_EQ(errorOf(m.store.PutChunk(h.substr(1), sealed->second)), "invalid cipher hash length");
  EXPECT_EQ(errorOf(m.store.PutChunk("z" + h.substr(1), sealed->second)), "invalid cipher hash hex");
  EXPECT_EQ(errorOf(m.store.PutChunk(other, sealed->second)), "chunk hash mismatch for aaaaaaaaaaaa");
  EXPECT_FALSE(m.store.HasChunk(other));
  EXPECT_TRUE(m.store.PutChunk(h, sealed->second));
  // Storing a chunk that is already there succeeds.
  EXPECT_TRUE(m.store.PutChunk(h, sealed->second));
  EXPECT_TRUE(m.store.HasChunk(h));
  EXPECT_EQ(tree(m.store.Dir + "/chunks").size(), 2u) << "one folder and one chunk";

  // Overwrites the chunk past the store's checks. The name stays valid, so only hashing the
  // content on reading can notice.
  ASSERT_TRUE(base::fs::WriteAtomic(m.store.Dir + "/chunks/" + h.substr(0, 2) + "/" + h + ".enc", "rotten"));
  EXPECT_EQ(errorOf(m.store.GetChunk(h)), "stored chunk " + h.substr(0, 12) + " is corrupted");

  SealedLogEntry bad{.Seq = 1, .CipherHash = other, .Blob = "x"};
  EXPECT_EQ(errorOf(m.store.AppendSealedLog(bad)), "log entry hash mismatch");
  // Three things that are no entries: a file without the .enc ending, a folder with it, and a file
  // that has it but holds no JSON. The listing passes over each without an error.
  ASSERT_TRUE(base::fs::WriteAtomic(m.store.Dir + "/log/notes.txt", "not an entry"));
  ASSERT_TRUE(base::fs::MkdirAll(m.store.Dir + "/log/x.enc"));
  ASSERT_TRUE(base::fs::WriteAtomic(m.store.Dir + "/log/00000001-garbage.enc", "{not json"));
  auto list = m.store.ListSealedLog(0);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_TRUE(list->empty());
  // The refused entry was not written either, so the replay finds an empty log and stays at 0.
  EXPECT_EQ(m.store.LoadState()->Seq, 0u);
}

TEST(BotSyncStore, EntriesOfOneSeqReplayInCipherHashOrder) {
  Machine a("A"), b("B");
  writeFile(a.file("f"), "from A");
  writeFile(b.file("f"), "from B");
  // Each store starts empty, so both snapshots get Seq 1.
  auto sa = a.store.SnapshotWorkspace(a.ws, "A");
  auto sb = b.store.SnapshotWorkspace(b.ws, "B");
  ASSERT_TRUE(sa && sb);
  // B's entry and chunk join A's store, as a pull would bring them.
  const SyncChunkRef& c = sb->Entry.Files.at("f").Chunks[0];
  ASSERT_TRUE(a.store.PutChunk(c.CipherHash, *b.store.GetChunk(c.CipherHash)));
  ASSERT_TRUE(a.store.AppendSealedLog(sb->Sealed));

  // The hashes differ from run to run because of the random nonces, so the test works out which
  // entry is replayed last instead of naming one.
  const bool aLater = sa->Sealed.CipherHash > sb->Sealed.CipherHash;
  const SyncSnapshot& later = aLater ? *sa : *sb;
  const SyncSnapshot& earlier = aLater ? *sb : *sa;
  auto st = a.store.LoadState();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Seq, 1u);
  // The entry replayed last sets the head and replaces the files of the one before it; the two
  // snapshots are not merged.
  EXPECT_EQ(st->Head, later.Sealed.CipherHash);
  EXPECT_EQ(st->Files, later.Entry.Files);

  ASSERT_TRUE(base::fs::Remove(a.store.Dir + "/log/" + logFileName(later.Sealed)));
  EXPECT_EQ(a.store.LoadState()->Files, earlier.Entry.Files);

  // An entry that does not open stops the replay.
  ASSERT_TRUE(a.store.AppendSealedLog(*Machine("X", key(std::string(32, 'o'))).store.Key->SealEntry({.Seq = 3, .BotID = kBot})));
  // The foreign entry names the same bot but was sealed under another master key. Appending
  // accepts it, since that compares only the blob with its hash, and the error comes when the log
  // is replayed.
  EXPECT_TRUE(errorOf(a.store.LoadState()).starts_with("log seq 3: decrypt failed")) << errorOf(a.store.LoadState());
}

TEST(BotSyncStore, LeaseIsHeldUntilItRunsOut) {
  Machine m("A");
  // Starts half a second past 08:00:00, so the lease ends at 08:10:00.5 and the message below
  // shows the time cut to whole seconds.
  base::FakeClock clock(base::Time::Unix(1'800'000'000, 500'000'000));
  auto a = m.store.AcquireLease("A", base::kMinute * 10, clock.Now());
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->Epoch, 1u);
  EXPECT_EQ(a->Until, clock.Now() + base::kMinute * 10);

  clock.Advance(base::kMinute);
  SyncLease inForce;
  auto refused = m.store.AcquireLease("B", base::kMinute * 10, clock.Now(), &inForce);
  EXPECT_EQ(errorOf(refused), "bot lease held by A until 2027-01-15T08:10:00Z");
  // The refusal also hands back the lease in force, so the caller need not parse the message.
  EXPECT_EQ(inForce, *a);
  EXPECT_FALSE(inForce.CanWake("B", clock.Now()));
  EXPECT_TRUE(inForce.CanWake("A", clock.Now()));

  // At exactly Until the lease is over, so another holder can take it at that very instant.
  clock.Set(a->Until);
  EXPECT_FALSE(a->Active(clock.Now()));
  auto b = m.store.AcquireLease("B", base::kMinute * 10, clock.Now());
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->Epoch, 2u);
  auto st = m.store.LoadState();
  EXPECT_EQ(st->Lease, *b);
  EXPECT_EQ(st->Seq, 2u);

  Machine other("A");
  auto first = other.store.AcquireLease("A", base::kMinute * 10, clock.Now());
  // The same holder renews while the lease is active. The end counts from the new time, one minute
  // later, and is not added to the old end; the epoch still goes up.
  auto again = other.store.AcquireLease("A", base::kMinute * 10, clock.Now() + base::kMinute);
  ASSERT_TRUE(first && again);
  EXPECT_EQ(again->Epoch, 2u);
  EXPECT_EQ(again->Until, first->Until + base::kMinute);

  // A snapshot keeps the lease; a lease entry keeps the files.
  writeFile(m.file("f"), "x");
  ASSERT_TRUE(m.store.SnapshotWorkspace(m.ws, "B"));
  ASSERT_TRUE(m.store.AcquireLease("B", base::kMinute, clock.Now()));
  // The log now holds two leases, a snapshot and a third lease. The files come from the third
  // entry and the lease from the fourth, whose epoch 3 shows that the snapshot between them did
  // not reset the count.
  st = m.store.LoadState();
  EXPECT_EQ(st->Lease.Epoch, 3u);
  EXPECT_TRUE(st->Files.contains("f"));
}

}  // namespace
}  // namespace agent
