/*
 * Checks the panel's two views. Host attribution runs on a hand-made list of entries; the summary
 * runs on journals that a real Runner wrote against a scripted model, so the expected counts
 * follow from the script. The last test swaps the journal's head for one sealed under another key
 * and compares the summary's error with the journal's own.
 */
#include "agent/loop/panel.h"

#include <gtest/gtest.h>

#include "agent/loop/loop_rig_test.h"

namespace agent {
namespace {

using looprig::ask;
using looprig::call;
using looprig::json;
using looprig::kCtx;
using looprig::say;
using looprig::Task;

// The time is derived from the sequence number, so a row's time can be checked from its number
// alone.
Entry entry(uint64_t seq, std::string kind, std::string body = "") {
  Entry e;
  e.Seq = seq;
  e.At = base::Time::Unix(1'800'000'000 + int64_t(seq));
  e.Kind = std::move(kind);
  if (!body.empty()) e.Body = *base::json::Raw::From(body);
  return e;
}

TEST(Panel, StepHostsFollowTheClaims) {
  // Entry 1 comes before the first claim, so its host is empty. The start, page, blocked, done and
  // claim entries give no row.
  const std::vector<Entry> entries = {
      entry(1, "model", "{}"),   entry(2, "claim", R"({"holder":"host-a"})"), entry(3, "start", "{}"),
      entry(4, "intent", "{}"),  entry(5, "tool", "{}"),  entry(6, "page", "{}"), entry(7, "claim", "[1]"),
      entry(8, "blocked", "{}"), entry(9, "claim", R"({"holder":"host-b"})"),  entry(10, "model", "{}"),
      entry(11, "done", "{}"),
  };
  struct row {
    uint64_t seq;
    const char* kind;
    const char* host;
  };
  const std::vector<row> want = {{1, "model", ""}, {4, "intent", "host-a"}, {5, "tool", "host-a"},
                                 {10, "model", "host-b"}};
  const std::vector<StepHost> got = StepHosts(entries);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].Seq, want[i].seq);
    EXPECT_EQ(got[i].Kind, want[i].kind);
    EXPECT_EQ(got[i].Host, want[i].host) << "a claim that cannot be read keeps the holder";
    EXPECT_EQ(got[i].At, base::Time::Unix(1'800'000'000 + int64_t(want[i].seq)));
  }
}

TEST(Panel, SummarizeReadsTheJournalAndWritesNothing) {
  Task t;
  // The two answers use 30 and 12 tokens, which make the 42 expected from both the result and the
  // stats.
  t.model.script(200, ask({call("c1", "shell", {{"command", "echo hi > f"}})}, 30));
  t.model.script(200, say("made f", 12));
  ASSERT_TRUE(t.runner.Run(kCtx));
  const uint64_t seq = t.journal->Seq();

  auto sum = Summarize(kCtx, *t.journal);
  ASSERT_TRUE(sum) << sum.error().message();
  EXPECT_EQ(sum->Result.Status, "done");
  EXPECT_EQ(sum->Result.Text, "made f");
  EXPECT_EQ(sum->Result.Tokens, 42);
  // They are claim, start, model, intent, tool, model and done, so index 4 below is the tool
  // entry.
  EXPECT_EQ(sum->Entries.size(), 7u);
  EXPECT_EQ(sum->Stats.Entries, 7);
  EXPECT_EQ(sum->Stats.ToolCalls, 1);
  EXPECT_EQ(sum->Stats.Tokens, 42);
  const json tool = json::parse(sum->Entries[4].Body.bytes());
  EXPECT_EQ(json(sum->Snapshot), tool["snapshot"]) << "the newest tool entry names the snapshot";
  EXPECT_EQ(StepHosts(sum->Entries).front().Host, "host-a");
  // Opened again from the store, so that the number compared comes from what is stored and not
  // from the object already in memory.
  auto reopened = OpenJournal(kCtx, t.store, t.keys, "hive-t1");
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->Seq(), seq) << "summing up wrote to the journal";
}

TEST(Panel, AJournalUnderAnotherKeyFailsWithItsOwnError) {
  Task t;
  t.model.script(200, say("hi"));
  ASSERT_TRUE(t.runner.Run(kCtx));
  // The head re-sealed under another key, so that it opens and the entries do not.
  auto other = NewKeyring(std::string(32, '\x06'), "hive-t1");
  ASSERT_TRUE(other);
  auto head = t.store->GetHead(kCtx, "hive-t1.journal");
  ASSERT_TRUE(head);
  auto plain = t.keys->open("head", head->Data);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(t.store->CASHead(kCtx, "hive-t1.journal", head->Version, (*other)->seal("head", *plain)));
  // Opening succeeds here, so the failure has to come from reading the entries.
  auto j = OpenJournal(kCtx, t.store, *other, "hive-t1");
  ASSERT_TRUE(j) << j.error().message();

  auto sum = Summarize(kCtx, *j);
  ASSERT_FALSE(sum);
  auto own = j->Recover(kCtx);
  ASSERT_FALSE(own);
  // Equal messages show that Summarize hands the journal's error on without adding words of its
  // own.
  EXPECT_EQ(sum.error().message(), own.error().message());
  EXPECT_NE(sum.error().message().find("wrong key or tampered data"), std::string::npos) << sum.error().message();
}

}  // namespace
}  // namespace agent
