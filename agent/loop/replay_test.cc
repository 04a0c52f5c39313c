// Replay of journal entries onto the run state, its saved form, the results and views
// built on it, and the sleep tool's arguments.
#include <gtest/gtest.h>

#include "agent/loop/loop_rig_test.h"
#include "agent/loop/runner.h"

namespace agent {
namespace {

using looprig::kCtx;

using looprig::json;

const base::Time kT0 = base::Time::Unix(1800000000, 0);

// `after` is an offset from kT0, not from the previous entry. Without it, entries share the same
// time.
Entry entry(uint64_t seq, const std::string& kind, const json& body, bool skip = false,
            base::Duration after = base::Duration{}) {
  Entry e;
  e.Seq = seq;
  e.Kind = kind;
  e.At = kT0 + after;
  e.Skip = skip;
  e.Body = *base::json::Raw::From(body.dump());
  return e;
}

// The snapshot is derived from the id, so "c1" gives "s-c1". Keys in `extra` replace the defaults
// of the same name.
json tool(const std::string& id, int exit = 0, json extra = json::object()) {
  json b = {{"call_id", id}, {"result", {{"output", "o"}, {"exit_code", exit}}}, {"snapshot", "s-" + id}};
  for (auto& [k, v] : extra.items()) b[k] = v;
  return b;
}

// A state that has replayed its start entry: it has a manifest, the user message "t" and the
// snapshot "s0".
state started() {
  state st;
  EXPECT_TRUE(applyEntry(st, entry(1, "start", {{"manifest", {{"name", "n"}, {"model", "m"}, {"task", "t"}}},
                                                {"snapshot", "s0"}})));
  return st;
}

TEST(Replay, KeepsTheLastNoticesAndNonces) {
  state st = started();
  std::vector<Entry> es;
  // Six notices against a list that keeps five: "note 0" drops out while the total still says 6.
  for (int i = 0; i < 6; ++i) es.push_back(entry(2 + i, "tool", tool("n" + std::to_string(i), 0, {{"notice", "note " + std::to_string(i)}})));
  json nonces = json::array();
  // One nonce more than the 200 that are kept, so "x0" is gone and "x1" is the oldest.
  for (int i = 0; i < 201; ++i) nonces.push_back("x" + std::to_string(i));
  es.push_back(entry(8, "tool", tool("w", 0, {{"event_seq", 4}, {"event_nonce", nonces}})));
  ASSERT_TRUE(replayOnto(st, es));
  EXPECT_EQ(st.notices, 6);
  ASSERT_EQ(st.recent.size(), 5u);
  EXPECT_EQ(st.recent.front().text, "note 1");
  ASSERT_EQ(st.eventNonces.size(), 200u);
  EXPECT_EQ(st.eventNonces.front(), "x1");
  EXPECT_EQ(st.eventSeq, 4);
  EXPECT_EQ(st.taint, TaintMask{}) << "messages with nonces came from the person";
  // The lower number 3 arrives without a nonce, so one entry tests both the webhook taint and that
  // the number stays at 4.
  ASSERT_TRUE(applyEntry(st, entry(9, "tool", tool("w2", 0, {{"event_seq", 3}}))));
  EXPECT_EQ(st.taint, kTaintWebhook) << "messages without a nonce came through the webhook";
  EXPECT_EQ(st.eventSeq, 4) << "the highest number stays";
  // The entry's taint of 1 joins the webhook taint already set, which gives 3.
  ASSERT_TRUE(applyEntry(st, entry(10, "tool", tool("f", 0, {{"fetched", true}, {"taint", 1}, {"mcp_call", true}}))));
  EXPECT_EQ(st.taint.bits, 3u);
  EXPECT_EQ(st.fetches, 1);
  EXPECT_EQ(st.mcpCalls, 1);
  EXPECT_EQ(resultOf(st).Notices, st.recent);
}

// Takes one state through a chain of entries, so later expectations rest on earlier steps. The
// token total, for one, starts with the model entry's 3.
TEST(Replay, OpenActionsSleepsAndHelpers) {
  state st = started();
  const json calls = {looprig::call("c1", "shell", {{"command", "ls"}}), looprig::call("c2", "sleep", {{"seconds", 600.5}})};
  ASSERT_TRUE(applyEntry(st, entry(2, "model", {{"message", {{"role", "assistant"}, {"content", ""}, {"tool_calls", calls}}},
                                                {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 2}, {"total_tokens", 3}}}})));
  // Written without a tool name, which still has to decode and open the call.
  ASSERT_TRUE(applyEntry(st, entry(3, "intent", {{"call_id", "c1"}, {"command", "ls"}})));
  EXPECT_EQ(st.dangling, "c1");
  ASSERT_EQ(st.pending.size(), 2u) << "an intent without its tool entry leaves the call pending";
  EXPECT_EQ(st.pending[0].id, "c1");
  ASSERT_TRUE(applyEntry(st, entry(4, "tool", tool("c1"))));
  EXPECT_EQ(st.pending.size(), 1u);
  EXPECT_TRUE(st.dangling.empty());

  // Placed seven seconds after kT0, so that the start of the sleep can be told apart from the base
  // time. The fraction must survive too: 600.5 s is 600500 ms.
  ASSERT_TRUE(applyEntry(st, entry(5, "intent", {{"call_id", "c2"}, {"command", R"({"seconds":600.5})"}, {"tool", "sleep"}},
                                   false, base::kSecond * 7)));
  EXPECT_EQ(st.sleepFor, base::Duration::Milliseconds(600500));
  EXPECT_EQ(st.sleepSince, kT0 + base::kSecond * 7) << "a sleep begins at its entry's time";
  EXPECT_EQ(st.dangling2, "sleep");
  // The refused length also replaces the 600.5 s of the sleep before it, leaving zero.
  ASSERT_TRUE(applyEntry(st, entry(6, "intent", {{"call_id", "c3"}, {"command", R"({"seconds":1e300})"}, {"tool", "sleep"}})));
  EXPECT_EQ(st.sleepFor, base::Duration{}) << "a length out of range never overflows";

  // The reply holds two control bytes, so the comparison below also checks that they survive the
  // trip through JSON.
  ChildTask child{.Call = "c4", .Name = "writer", .Task = "write", .ID = "ab", .Master = "cd", .Reply = std::string("\x01\x02", 2)};
  const std::string cmd = base::json::Canonical(child.toJSON());
  ASSERT_TRUE(applyEntry(st, entry(7, "intent", {{"call_id", "c4"}, {"command", cmd}, {"tool", "spawn"}})));
  ASSERT_TRUE(applyEntry(st, entry(8, "intent", {{"call_id", "c5"}, {"command", "not json"}, {"tool", "spawn"}})));
  EXPECT_EQ(st.spawns, (std::vector<ChildTask>{child}));
  EXPECT_EQ(st.children, 1) << "a helper command that does not read is passed over";
  // The helper's 40 tokens are added to the 3 from the model entry, and its tool entry takes it
  // off the list of open spawns.
  ASSERT_TRUE(applyEntry(st, entry(9, "tool", tool("c4", 0, {{"tokens", 40}}))));
  EXPECT_TRUE(st.spawns.empty());
  EXPECT_EQ(st.tokens, 43);

  ASSERT_TRUE(applyEntry(st, entry(10, "intent", {{"call_id", "c6"}, {"command", "{}"}, {"tool", "image"}})));
  EXPECT_EQ(st.images, 1);
  ASSERT_TRUE(applyEntry(st, entry(11, "blocked", {{"call_id", "c6"}, {"reason", "r"}})));
  EXPECT_EQ(resultOf(st).Status, "blocked");
  EXPECT_EQ(resultOf(st).CallID, "c6");
  // Lifting the block leaves the task neither done nor blocked, hence the empty status below.
  ASSERT_TRUE(applyEntry(st, entry(12, "resolve", {{"call_id", "c6"}, {"decision", "skip"}})));
  EXPECT_FALSE(st.blocked);
  EXPECT_TRUE(st.dangling.empty());
  EXPECT_EQ(st.skipCall, "c6");
  EXPECT_EQ(resultOf(st).Status, "");
  ASSERT_TRUE(applyEntry(st, entry(13, "done", {{"reason", "finished"}, {"text", "t"}})));
  EXPECT_EQ(resultOf(st).Status, "done");

  // The saved form reads back to the same state.
  state back;
  // Compared after a full save and load, at a point where the chain has filled many of the fields.
  ASSERT_TRUE(base::json::Decode(looprig::picture(st), back));
  EXPECT_EQ(looprig::picture(back), looprig::picture(st));
}

TEST(Replay, BadEntriesStopIt) {
  struct badCase {
    Entry e;
    std::string want;  // empty: passes
  };
  // The same unknown kind fails without Skip and passes with it. The taint 4294967296 is 2^32, one
  // more than 32 bits can hold, and must be refused rather than cut down to 0. The claim passes
  // with an empty object because replay does not read its body.
  const std::vector<badCase> cases = {
      {entry(4, "weird", json::object()), "journal entry 4: unknown kind \"weird\""},
      {entry(5, "weird", json::object(), true), ""},
      {entry(6, "tool", {{"call_id", 3}}), "journal entry 6: "},
      {entry(7, "tool", {{"call_id", "c"}, {"taint", 4294967296}}), "journal entry 7: "},
      {entry(8, "claim", json::object()), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e.Kind + " " + std::to_string(c.e.Seq));
    // A fresh state for each case, so one entry's effects cannot reach the next.
    state st = started();
    auto r = replayOnto(st, {c.e});
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      // Only the start is compared, since the rest of a decoding error is worded by the JSON
      // reader.
      EXPECT_EQ(r.error().message().substr(0, c.want.size()), c.want);
    }
  }
}

// The person's changes between runs ("workspace") name the snapshot the next run restores,
// until a later tool call names its own.
TEST(Replay, AWorkspaceEntryIsTheNewestSnapshot) {
  state st = started();
  // Skip is set, yet the entry takes effect, because its kind is known.
  ASSERT_TRUE(replayOnto(st, {entry(2, "workspace", {{"snapshot", "s-person"}}, true)}));
  EXPECT_EQ(st.snapshot, "s-person");
  EXPECT_EQ(resultOf(st).Steps, 0) << "it is no step of the task";
  ASSERT_TRUE(replayOnto(st, {entry(3, "tool", tool("c1"))}));
  EXPECT_EQ(st.snapshot, "s-c1");
  // A number where the snapshot's name belongs fails even though Skip is set.
  auto bad = replayOnto(st, {entry(4, "workspace", {{"snapshot", 7}}, true)});
  EXPECT_FALSE(bad);
}

TEST(Replay, SnapshotThatDoesNotRead) {
  looprig::Task t;
  ASSERT_TRUE(t.journal->append(kCtx, "claim", claimBody{"h"}.toJSON()));
  // An array is valid JSON but not a saved state, so the journal itself recovers and the failure
  // comes from decoding the state.
  ASSERT_TRUE(t.journal->Compact(kCtx, json::array({1}), true));
  auto r = recoverState(kCtx, *t.journal);
  ASSERT_FALSE(r);
  // The prefix is 18 characters long, with its colon and space.
  EXPECT_EQ(r.error().message().substr(0, 18), "journal snapshot: ");
  auto i = Inspect(kCtx, *t.journal);
  EXPECT_FALSE(i);
}

TEST(Replay, Stats) {
  // With no entries there is no previous time to subtract, and the totals stay zero.
  EXPECT_EQ(ComputeStats({}).Entries, 0);
  EXPECT_EQ(ComputeStats({}).OtherTime, base::Duration{});
  const auto S = base::kSecond;
  const std::vector<Entry> es = {
      entry(1, "claim", {{"holder", "h"}}),
      entry(2, "model", {{"message", {{"role", "assistant"}}}, {"usage", {{"total_tokens", 7}}}}, false, S * 3),
      entry(3, "intent", {{"call_id", "a"}, {"command", "x"}}, false, S * 4),
      entry(4, "tool", tool("a"), false, S * 10),
      entry(5, "tool", tool("b"), false, S * 12),
      entry(6, "page", {{"from", 1}, {"to", 2}, {"summary", "s"}, {"usage", {{"total_tokens", 5}}}}, false, S * 15),
  };
  // The entries fall at 0, 3, 4, 10, 12 and 15 s. Model time is 3 s before the model entry and 3 s
  // before the page. Tool time is 6 s from the intent to tool "a". Other time is 1 s before the
  // intent and 2 s before tool "b". Together they make the whole 15 s.
  JournalStats s = ComputeStats(es);
  EXPECT_EQ(s.Entries, 6);
  EXPECT_EQ(s.Claims, 1);
  EXPECT_EQ(s.ModelCalls, 2);
  EXPECT_EQ(s.ToolCalls, 2);
  EXPECT_EQ(s.ModelTime, S * 6);
  EXPECT_EQ(s.ToolTime, S * 6);
  EXPECT_EQ(s.LongestTool, S * 6);
  EXPECT_EQ(s.OtherTime, S * 3) << "the intent's gap and the tool without an intent";
  // 7 from the model entry and 5 from the page.
  EXPECT_EQ(s.Tokens, 12);
  EXPECT_EQ(s.Snapshots, 2);
  int64_t bytes = 0;
  for (const auto& e : es) bytes += int64_t(e.Body.bytes().size());
  EXPECT_EQ(s.Bytes, bytes);
}

TEST(Sleep, Arguments) {
  struct sleepCase {
    std::string args;
    base::Duration want;
    std::string refusal;
  };
  const std::string range = "seconds must be between 60 and 2592000";
  // Both limits are themselves allowed, and fractions count: 59.999 is too short and 2592000.5 too
  // long. A missing number gets the range refusal, while a number in quotes or a bare 600 gets the
  // one about JSON.
  const std::vector<sleepCase> cases = {
      {R"({"seconds":59.999})", {}, range},
      {R"({"seconds":60})", base::kSecond * 60, ""},
      {R"({"seconds":2592000})", base::kSecond * 2592000, ""},
      {R"({"seconds":2592000.5})", {}, range},
      {R"({"seconds":600.25})", base::Duration::Milliseconds(600250), ""},
      {R"({"seconds":1e300})", {}, range},
      {R"({"seconds":-1e300})", {}, range},
      {R"({})", {}, range},
      {R"({"seconds":"600"})", {}, "the arguments must be JSON with seconds"},
      {"600", {}, "the arguments must be JSON with seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    SleepRequest r = sleepArgs(c.args);
    EXPECT_EQ(r.duration, c.want);
    EXPECT_EQ(r.refusal, c.refusal);
  }

  Runner run;
  run.Now = [] { return kT0; };
  // The key has 5400 s left. The longest sleep allowed is 1800 s, so the last 3600 s are held back
  // for work after waking.
  run.KeyUntil = kT0 + base::kMinute * 90;
  EXPECT_EQ(run.sleepArgs(R"({"seconds":1800})").refusal, "");
  EXPECT_EQ(run.sleepArgs(R"({"seconds":1801})").refusal,
            "this task's model key runs out before then; sleep at most 1800 seconds");
  // After the held-back hour 30 s remain, less than the shortest sleep of 60 s, so even that is
  // refused with the other text.
  run.KeyUntil = kT0 + base::kMinute * 60 + base::kSecond * 30;
  EXPECT_EQ(run.sleepArgs(R"({"seconds":60})").refusal,
            "this task's model key runs out soon, so it cannot sleep; finish now with what you have");
}

}  // namespace
}  // namespace agent
