/*
 * Tests the journal from two sides: what its methods return, and the sealed blobs and head they
 * leave in the store. The parameterised cases run on a file store and an http store, while the
 * plain ones pick the store they need. Several Journal values are opened over one store, so one
 * value's writes reach another through the stored head and blobs. The failure cases go round
 * append and write sealed records by hand with the same keys, then let OpenJournal read the head
 * and Recover follow the chain.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/store/journal.h"
#include "agent/store/store_fixture.h"

namespace agent {
namespace {

using nlohmann::ordered_json;
using store_testing::StoreFixture;

using store_testing::kCtx;
// Must be exactly 32 bytes: NewKeyring refuses any other length, and the tests dereference its
// result unchecked.
const std::string kJournalMaster(32, '\x11');

class JournalTest : public ::testing::TestWithParam<std::string> {
 protected:
  StoreFixture f{GetParam()};
  std::shared_ptr<const Keyring> keys = *NewKeyring(kJournalMaster, "hive-t1");
  // The nanoseconds are not zero, so a time that lost precision on its way through the store would
  // show: this instant is written as 2023-11-14T22:13:20.123456789Z.
  base::FakeClock clock{base::Time::Unix(1'700'000'000, 123'456'789)};

  // Each call makes a separate value with its own position over the same store, so two calls stand
  // for two writers.
  Journal open() {
    auto j = OpenJournal(kCtx, f.store, keys, "hive-t1", clock);
    EXPECT_TRUE(j) << j.error().message();
    return *j;
  }
  // The decrypted record of a blob.
  ordered_json record(const std::string& label, const std::string& id) {
    // The label has to be the one the blob was sealed under, because the keyring binds it into the
    // authentication.
    auto plain = keys->open(label, *f.store->GetBlob(kCtx, id));
    EXPECT_TRUE(plain);
    return *base::json::Parse(*plain);
  }
  // Reads the store afresh on each call, so it shows the head as last written and not what a
  // Journal value remembers.
  ordered_json headRecord() {
    auto head = f.store->GetHead(kCtx, "hive-t1.journal");
    return *base::json::Parse(*keys->open("head", head->Data));
  }
};

// The store name serves both as the fixture's argument and as the suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(Stores, JournalTest, ::testing::Values("file", "http"),
                         [](const auto& info) { return info.param; });

TEST_P(JournalTest, AppendsAChainAndRecoversIt) {
  Journal j = open();
  auto fresh = j.Recover(kCtx);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_FALSE(fresh->snapshot);
  EXPECT_TRUE(fresh->entries.empty());

  auto e1 = j.append(kCtx, "start", ordered_json{{"task", "write"}});
  ASSERT_TRUE(e1) << e1.error().message();
  EXPECT_EQ(e1->Seq, 1u);
  EXPECT_EQ(j.version(), 1u);
  EXPECT_EQ(f.store->GetHead(kCtx, "hive-t1.journal")->Version, 1u);
  const std::string id1 = headRecord()["last"].get<std::string>();
  // Comparing the whole text pins the field order, and also that a first entry carries no "prev"
  // and an unskipped one no "skip".
  EXPECT_EQ(keys->open("entry", *f.store->GetBlob(kCtx, id1)).value_or(""),
            R"({"seq":1,"at":"2023-11-14T22:13:20.123456789Z","kind":"start","body":{"task":"write"}})");

  clock.Advance(base::kSecond);
  // A null body leaves the "body" key out of the record, rather than storing a JSON null; the last
  // argument becomes "skip".
  ASSERT_TRUE(j.append(kCtx, "model", nullptr, true));
  // "last" is copied from the head itself, so this checks the number and that no snapshot fields
  // appear before the first compaction.
  EXPECT_EQ(headRecord().dump(), ordered_json({{"seq", 2}, {"last", headRecord()["last"]}}).dump());
  ordered_json e2 = record("entry", headRecord()["last"].get<std::string>());
  EXPECT_EQ(e2["prev"], id1);
  EXPECT_FALSE(e2.contains("body"));
  EXPECT_EQ(e2["skip"], true);

  // Another value opened on the same head reads the same chain.
  auto rec = open().Recover(kCtx);
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_FALSE(rec->snapshot);
  ASSERT_EQ(rec->entries.size(), 2u);
  EXPECT_EQ(rec->entries[0].Kind, "start");
  EXPECT_EQ(rec->entries[0].Body.bytes(), R"({"task":"write"})");
  EXPECT_EQ(rec->entries[0].At, base::Time::Unix(1'700'000'000, 123'456'789));
  EXPECT_EQ(rec->entries[1].Kind, "model");
  EXPECT_EQ(rec->entries[1].Prev, id1);
  EXPECT_TRUE(rec->entries[1].Skip);
  EXPECT_TRUE(rec->entries[1].Body.empty());
}

// Both values open at version 0. The append by a moves the head to 1, so b's swap from 0 must fail
// and leave b's own position at 0.
TEST_P(JournalTest, ASecondWriterIsTakenOver) {
  Journal a = open();
  Journal b = open();
  ASSERT_TRUE(a.append(kCtx, "start", ordered_json::object()));
  auto lost = b.append(kCtx, "start", ordered_json::object());
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().is(ErrTakenOver)) << lost.error().message();
  EXPECT_EQ(b.Seq(), 0u);
  EXPECT_EQ(b.version(), 0u);
  // Success here does not mean that b owns the journal: with no entry of its own to cover, b
  // returns before it touches the head.
  EXPECT_TRUE(b.Compact(kCtx, ordered_json::object(), false)) << "the stale value has nothing to compact";
  EXPECT_EQ(b.version(), 0u);
  ASSERT_TRUE(a.append(kCtx, "tool", ordered_json::object()));
  EXPECT_EQ(a.Seq(), 2u);

  // The append by c moves the head from version 2 to 3. Now a does have two entries to compact, so
  // it attempts the swap from 2 and loses; its snapshot number and version must stay as they were.
  Journal c = open();
  ASSERT_TRUE(c.append(kCtx, "claim", ordered_json::object()));
  auto stale = a.Compact(kCtx, ordered_json{{"steps", 2}}, true);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().is(ErrTakenOver));
  EXPECT_EQ(a.SnapSeq(), 0u);
  EXPECT_EQ(a.version(), 2u);
}

// The version counts head writes, not entries: one append and one compaction give version 2 while
// the last entry is still number 1. A compaction writes only if there are entries after SnapSeq,
// which is why the empty journal stays at 0 and the repeated call at 2.
TEST_P(JournalTest, CompactsOnlyWhatIsNew) {
  Journal j = open();
  ASSERT_TRUE(j.Compact(kCtx, ordered_json{{"steps", 0}}, true));
  EXPECT_EQ(j.version(), 0u) << "compacting an empty journal wrote";
  EXPECT_EQ(f.store->GetHead(kCtx, "hive-t1.journal")->Version, 0u);

  ASSERT_TRUE(j.append(kCtx, "start", ordered_json::object()));
  ASSERT_TRUE(j.Compact(kCtx, ordered_json{{"steps", 1}}, false));
  EXPECT_EQ(j.version(), 2u);
  EXPECT_EQ(j.SnapSeq(), 1u);
  ASSERT_TRUE(j.Compact(kCtx, ordered_json{{"steps", 1}}, false));
  EXPECT_EQ(j.version(), 2u) << "a second compaction with no new entry wrote";
  EXPECT_EQ(f.store->GetHead(kCtx, "hive-t1.journal")->Version, 2u);

  auto rec = j.Recover(kCtx);
  ASSERT_TRUE(rec) << rec.error().message();
  ASSERT_TRUE(rec->snapshot);
  EXPECT_EQ(rec->snapshot->Seq, 1u);
  EXPECT_EQ(rec->snapshot->State.bytes(), R"({"steps":1})");
  EXPECT_TRUE(rec->entries.empty());
}

// With true as its last argument, Compact also deletes what the snapshot covers: three entry blobs
// and one new snapshot come down to one blob.
TEST(JournalPrune, LeavesOnlyTheNewestSnapshotAndWhatFollows) {
  StoreFixture f("file");
  auto keys = *NewKeyring(kJournalMaster, "hive-t1");
  auto j = *OpenJournal(kCtx, f.store, keys, "hive-t1");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(j.append(kCtx, "tool", ordered_json{{"n", i}}));
  ASSERT_EQ(f.blobFiles().size(), 3u);
  ASSERT_TRUE(j.Compact(kCtx, ordered_json{{"steps", 3}}, true));
  ASSERT_EQ(f.blobFiles().size(), 1u) << "the covered entries were not deleted";

  auto rec = j.Recover(kCtx);
  ASSERT_TRUE(rec) << rec.error().message();
  ASSERT_TRUE(rec->snapshot);
  EXPECT_EQ(rec->snapshot->Seq, 3u);
  EXPECT_EQ(rec->snapshot->State.bytes(), R"({"steps":3})");
  EXPECT_TRUE(rec->entries.empty());

  // Numbering goes on across a snapshot, so this entry is 4 and not 1. Recovering through a newly
  // opened value proves that the stored head alone is enough to find both the snapshot and the
  // entry after it.
  ASSERT_TRUE(j.append(kCtx, "done", ordered_json{{"reason", "finished"}}));
  rec = OpenJournal(kCtx, f.store, keys, "hive-t1")->Recover(kCtx);
  ASSERT_TRUE(rec) << rec.error().message();
  ASSERT_TRUE(rec->snapshot);
  ASSERT_EQ(rec->entries.size(), 1u);
  EXPECT_EQ(rec->entries[0].Seq, 4u);
  EXPECT_EQ(rec->entries[0].Kind, "done");

  // The next compaction deletes the entry and the snapshot before it.
  ASSERT_TRUE(j.Compact(kCtx, ordered_json{{"steps", 4}}, true));
  ASSERT_EQ(f.blobFiles().size(), 1u);
  EXPECT_EQ(j.Recover(kCtx)->snapshot->Seq, 4u);
}

// Three covered entries would take three deletes, but the prune has to stop at the first refusal.
// Compact still succeeds, since blobs left behind do not affect what Recover reads.
TEST(JournalPrune, AStoreThatKeepsEveryBlobEndsThePruneQuietly) {
  StoreFixture f("http");
  auto keys = *NewKeyring(kJournalMaster, "hive-t1");
  auto j = *OpenJournal(kCtx, f.store, keys, "hive-t1");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(j.append(kCtx, "tool", ordered_json{{"n", i}}));
  f.hive->AddScript({.method = "DELETE", .status = 405, .count = -1});
  auto ok = j.Compact(kCtx, ordered_json{{"steps", 3}}, true);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(j.SnapSeq(), 3u);
  int deletes = 0;
  for (const auto& r : f.hive->Requests()) deletes += r.method == "DELETE";
  EXPECT_EQ(deletes, 1) << "the prune went on after the store refused to delete";
  EXPECT_TRUE(j.Recover(kCtx)) << "the snapshot does not stand";
}

TEST(JournalFailures, DamageAndWrongKeysAreReported) {
  StoreFixture f("file");
  auto keys = *NewKeyring(kJournalMaster, "hive-t1");
  auto j = *OpenJournal(kCtx, f.store, keys, "hive-t1");
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(j.append(kCtx, "tool", ordered_json{{"n", i}}));
    // The head names only the newest entry, so each id has to be collected before the next append
    // replaces it.
    ids.push_back((*base::json::Parse(*keys->open("head", f.store->GetHead(kCtx, "hive-t1.journal")->Data)))["last"]);
  }
  // Entry 2 is damaged while the head and entry 3 stay whole, so recovery fails only when it
  // follows entry 3's link back. The message comes from reading the blob, not from unsealing it,
  // which would say "opening entry".
  ASSERT_TRUE(base::fs::WriteAtomic(f.blobFile(ids[1]), "changed on disk"));
  auto rec = j.Recover(kCtx);
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().message(), "journal entry 2: blob " + ids[1] + " is corrupt");

  // Opening a journal already unseals its head, so a wrong master key is reported here and not
  // first at Recover.
  auto other = OpenJournal(kCtx, f.store, *NewKeyring(std::string(32, '\x12'), "hive-t1"), "hive-t1");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "opening head: wrong key or tampered data");

}

// A head whose chain is broken in each of the ways a reader must notice.
TEST(JournalFailures, BrokenChainsAreRefused) {
  StoreFixture f("file");
  auto keys = *NewKeyring(kJournalMaster, "hive-t1");
  // Seals each record with the right keys, so it authenticates and only the rules of the chain can
  // refuse it.
  auto put = [&](const std::string& label, const std::string& json) { return *f.store->PutBlob(kCtx, keys->seal(label, json)); };
  const std::string first = put("entry", R"({"seq":1,"at":"2026-01-01T00:00:00Z","kind":"start"})");
  // Number 1 has to be the start of the chain, so having a "prev" at all is the fault.
  const std::string dangling = put("entry", R"({"seq":1,"prev":")" + BlobID("x") + R"(","at":"2026-01-01T00:00:00Z","kind":"start"})");
  // Links correctly to the first entry but calls itself 7 where the walk back from a head at 2
  // expects 2.
  const std::string misnumbered = put("entry", R"({"seq":7,"prev":")" + first + R"(","at":"2026-01-01T00:00:00Z","kind":"tool"})");
  const std::string second = put("entry", R"({"seq":2,"prev":")" + first + R"(","at":"2026-01-01T00:00:00Z","kind":"tool"})");
  const std::string snapAt2 = put("snapshot", R"({"seq":2,"last":")" + second + R"(","at":"2026-01-01T00:00:00Z","state":{}})");
  // Ends at number 1 like the true chain, but names the dangling entry as its last. Entry 2 points
  // at the other first entry, so the numbers agree and only the ids show the mismatch.
  const std::string snapAt1 = put("snapshot", R"({"seq":1,"last":")" + dangling + R"(","at":"2026-01-01T00:00:00Z","state":{}})");
  struct Case {
    std::string head, want;
  };
  // The snapshot cases differ in what disagrees: its number with the head's, its last id with the
  // head's when no entry follows, or its last id with the "prev" of the next entry. The final case
  // names an entry blob as the snapshot, which fails to open under the other label.
  const std::vector<Case> cases = {
      {R"({"seq":1,"last":")" + dangling + R"("})", "the journal's first entry points at something before it"},
      {R"({"seq":2,"last":")" + misnumbered + R"("})", "journal entry 2 says it is number 7"},
      {R"({"seq":2,"last":")" + BlobID("gone") + R"("})", "journal entry 2: not found"},
      {R"({"seq":2,"last":")" + second + R"(","snap":")" + snapAt2 + R"(","snap_seq":1})",
       "the snapshot says it ends at entry 2, the head says 1"},
      {R"({"seq":2,"last":")" + first + R"(","snap":")" + snapAt2 + R"(","snap_seq":2})",
       "the snapshot ends at an entry the journal does not have"},
      {R"({"seq":2,"last":")" + second + R"(","snap":")" + snapAt1 + R"(","snap_seq":1})",
       "entry 2 does not follow the snapshot"},
      {R"({"seq":2,"last":")" + second + R"(","snap":")" + first + R"(","snap_seq":2})",
       "journal snapshot: opening snapshot: wrong key or tampered data"},
  };
  uint64_t version = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // A swap must start from the current version, so the version returned here is carried into the
    // next case. It starts at 0 because no head exists yet.
    version = *f.store->CASHead(kCtx, "hive-t1.journal", version, keys->seal("head", c.head));
    auto j = OpenJournal(kCtx, f.store, keys, "hive-t1");
    // Opening succeeds for each of these heads, as it does not follow the chain; the fault appears
    // in Recover.
    ASSERT_TRUE(j) << j.error().message();
    auto rec = j->Recover(kCtx);
    ASSERT_FALSE(rec);
    EXPECT_EQ(rec.error().message(), c.want);
  }
  // Properly sealed and valid JSON, but an array where the head must be an object, so this one
  // fails at opening.
  version = *f.store->CASHead(kCtx, "hive-t1.journal", version, keys->seal("head", "[]"));
  auto j = OpenJournal(kCtx, f.store, keys, "hive-t1");
  ASSERT_FALSE(j);
  EXPECT_TRUE(j.error().message().starts_with("journal head: ")) << j.error().message();
}

}  // namespace
}  // namespace agent
