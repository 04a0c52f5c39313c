// Agent status, the list, decisions, resuming and the panel, over journals written into
// the agent store of a real data folder.
#include "client/hive/hive_status.h"

#include <gtest/gtest.h>

#include "agent/store/lease.h"
#include "agent/task/journal_records.h"
#include "client/agents/hive_error.h"
#include "client/agents/hive_rig_test.h"
#include "client/agents/hive_run.h"

namespace client {
namespace {

using hiverig::ctx;
using hiverig::Hive;
using hiverig::json;

// Journal fixtures: entries appended to an agent's journal as a run writes them.
struct Agent {
  // The agent is created with a process cell, so another cell is set by editing agent.json. That
  // must happen before hiveOpen, or the session would be opened from the old text. The 9 is the
  // length of "process" with its two quotes.
  Agent(Hive& h, const std::string& cell = "process") : h(h) {
    auto a = HiveNew(*h.store, {.Task = "t", .Unsafe = true});
    EXPECT_TRUE(a);
    id = a->ID;
    if (cell != "process") {
      std::string text = h.read(h.agentFile(id, "agent.json"));
      text.replace(text.find("\"process\""), 9, "\"" + cell + "\"");
      EXPECT_TRUE(base::fs::WriteAtomic(h.agentFile(id, "agent.json"), text));
    }
    auto s = hiveOpen(ctx(), *h.store, id);
    EXPECT_TRUE(s);
    sess = std::move(*s);
    journal.emplace(*agent::OpenJournal(ctx(), sess.store, sess.keys, id, clock));
  }
  // ASSERT_TRUE returns only from this helper: a failed append marks the test as failed, but the
  // calling test carries on.
  void add(std::string_view kind, const nlohmann::ordered_json& body) { ASSERT_TRUE(journal->append(ctx(), kind, body)); }
  // Appends one model turn; its tokens are what the status and the panel later add up.
  void said(const std::string& text, int64_t tokens = 10) {
    add("model", agent::modelBody{.message = {.role = "assistant", .content = text},
                                  .usage = {.total_tokens = tokens}}.toJSON());
  }
  // Writes the pair a command leaves: an intent, then its tool result under the same call_id. The
  // clock moves between the two, so the distance between their times becomes the tool time.
  void ran(const std::string& output, int exitCode, base::Duration took = {}) {
    add("intent", agent::intentBody{.call_id = "c1", .command = "x"}.toJSON());
    clock.Advance(took);
    add("tool", agent::toolBody{.call_id = "c1", .result = {.Output = output, .ExitCode = exitCode}}.toJSON());
  }
  // Acquires the lease on a separate clock set to the given time, so it ends one TTL after that. A
  // time far enough back gives a lease that has already run out, with no waiting.
  void lease(const std::string& holder, base::Time at) {
    base::FakeClock then(at);
    agent::Lease l(sess.store, sess.keys, id, holder, agent::kDefaultLeaseTTL, then);
    ASSERT_TRUE(l.Acquire(ctx()));
  }
  std::string file(const std::string& name) const { return h.agentFile(id, name); }

  // A reference, so the Hive must outlive the Agent; the tests declare it first.
  Hive& h;
  std::string id;
  hiveSession sess;
  // Declared before the journal that is opened with it, so it is destroyed after the journal.
  base::FakeClock clock{base::SystemClock().Now()};
  std::optional<agent::Journal> journal;
};

// Each case leaves one mix of evidence on disk and checks the state and the exact message derived
// from it. Several cases plant two signals at once to pin down which one wins.
TEST(HiveGet, StateByJournalProcessLeaseAndStopCode) {
  const base::Time now = base::SystemClock().Now();
  struct stateCase {
    std::string name;
    std::string cell;
    std::function<void(Agent&)> fixture;
    std::string state, message;
    // May be null when the state and message are all there is to check.
    std::function<void(const HiveStatus&)> also;
  };
  const std::vector<stateCase> cases = {
      {"no entries", "process", [](Agent&) {}, "new", "还没有开始。",
       [](const HiveStatus& s) {
         ASSERT_TRUE(s.Progress);
         // Empty and zero fields drop out, but the step count stays even at 0.
         EXPECT_EQ(s.Progress->ToJSON().dump(), R"({"steps":0})");
       }},
      {"entries and no executor", "process",
       [](Agent& a) {
         // A model turn and a finished command, with no process and no error file, can only mean a
         // run that stopped partway.
         a.said("看看");
         a.ran("一些输出", 3);
       },
       "paused", "已暂停，进度已保存，可以接着做。",
       [](const HiveStatus& s) {
         EXPECT_EQ(s.Progress->ToJSON().dump(), R"({"steps":1,"note":"看看","last_command":"x","last_output":"一些输出","last_exit_code":3})");
         // Only the model turn carries usage; the command adds none to its 10.
         EXPECT_EQ(s.Tokens, 10);
       }},
      {"this machine's lease without an executor", "process",
       [](Agent& a) {
         // The lease here is valid but belongs to this machine, so without a live executor the
         // agent is paused, not running.
         a.said("x");
         a.lease(a.sess.holder, base::SystemClock().Now());
       },
       "paused", "已暂停，进度已保存，可以接着做。", [](const HiveStatus& s) { EXPECT_EQ(s.RunningOn, ""); }},
      {"another machine's lease", "process", [](Agent& a) { a.lease("other-pc", base::SystemClock().Now()); },
       "running", "正在运行（在另一台电脑上接着做）。",
       [now](const HiveStatus& s) {
         // The lease alone is enough for "running": this agent's own journal has no entries.
         EXPECT_EQ(s.RunningOn, "other-pc");
         ASSERT_TRUE(s.LeaseUntil);
         // The time was read before the lease was taken, so the end can be no earlier than that
         // time plus the TTL.
         EXPECT_TRUE(now + agent::kDefaultLeaseTTL <= *s.LeaseUntil);
         EXPECT_FALSE(s.RunningHere);
       }},
      {"another machine's lease expired a second ago", "process",
       [](Agent& a) { a.lease("other-pc", base::SystemClock().Now() - agent::kDefaultLeaseTTL - base::kSecond); },
       "new", "还没有开始。",
       [](const HiveStatus& s) {
         // The lease was taken one TTL and one second ago, so it ended a second ago and its holder
         // is no longer reported.
         EXPECT_EQ(s.RunningOn, "");
         EXPECT_FALSE(s.LeaseUntil);
         EXPECT_FALSE(s.ToJSON().contains("lease_until"));
       }},
      {"held elsewhere", "process",
       [](Agent& a) { ASSERT_TRUE(base::fs::WriteAtomic(a.file("error.txt"), " held_elsewhere\nanother executor\n")); },
       "failed", "另一台电脑正在做这件事，稍后再试。", [](const HiveStatus& s) { EXPECT_EQ(s.ErrorCode, "held_elsewhere"); }},
      {"taken over", "process",
       [](Agent& a) { ASSERT_TRUE(base::fs::WriteAtomic(a.file("error.txt"), "taken_over\nx\n")); }, "failed",
       "已在另一台电脑上接着做，这里不再继续。", nullptr},
      {"failed", "process", [](Agent& a) { ASSERT_TRUE(base::fs::WriteAtomic(a.file("error.txt"), "failed\nboom\n")); },
       "failed", "运行中出了错。进度已保存，可以接着做。", nullptr},
      {"blocked in a process cell", "process",
       [](Agent& a) {
         // The earlier model turn shows that blocked wins over paused, which the entries alone
         // would give.
         a.said("x");
         a.add("blocked", agent::blockedBody{.call_id = "c1", .reason = "command_cut_off"}.toJSON());
       },
       "blocked", "有一步在中途被打断，它可能已经生效了。请选择：重试，或者跳过。",
       [](const HiveStatus& s) {
         ASSERT_TRUE(s.Blocked);
         EXPECT_EQ(s.Blocked->ToJSON().dump(),
                   R"({"reason_code":"command_cut_off","options":["rerun","skip"],"recommended":"skip","recommended_reason":"上一步在电脑断开时可能已经对外做了事（比如发了东西），再做一次有风险。","external":true})");
       }},
      {"blocked in a gvisor cell", "gvisor",
       [](Agent& a) { a.add("blocked", agent::blockedBody{.call_id = "c1", .reason = "r"}.toJSON()); }, "blocked",
       "有一步在中途被打断，它可能已经生效了。请选择：重试，或者跳过。",
       [](const HiveStatus& s) {
         // Any cell but "process" turns the advice round to rerun and clears the external mark.
         EXPECT_EQ(s.Blocked->Recommended, "rerun");
         EXPECT_FALSE(s.Blocked->External);
         EXPECT_EQ(s.Blocked->RecommendedReason, "上一步在电脑断开时只可能改了它自己的文件，再做一次不会有坏处。");
       }},
      {"done", "process",
       [](Agent& a) {
         a.said("全文");
         a.add("done", agent::doneBody{.reason = "finished", .text = "全文"}.toJSON());
         // A leftover failure beside a finished journal: the result must win, and the old code
         // must not show up in the status.
         ASSERT_TRUE(base::fs::WriteAtomic(a.file("error.txt"), "failed\nan earlier run\n"));
       },
       "done", "已完成。",
       [](const HiveStatus& s) {
         EXPECT_EQ(s.Result, "全文");
         EXPECT_EQ(s.Finish, "finished");
         EXPECT_EQ(s.ErrorCode, "");
         EXPECT_EQ(s.Unfinished, "");
       }},
      {"stopped at the token limit", "process",
       [](Agent& a) {
         a.said("做到一半");
         // A limit also ends in a "done" entry, and only its reason tells it from finished work.
         // There is no text, so what the person sees comes from the last model turn.
         a.add("done", agent::doneBody{.reason = "max_tokens"}.toJSON());
       },
       "done", "已到单任务上限，没有做完。",
       [](const HiveStatus& s) {
         EXPECT_EQ(s.Unfinished, "做到一半");
         EXPECT_EQ(s.Finish, "max_tokens");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh data folder for each case keeps leases and error files from leaking into the next.
    Hive h;
    Agent a(h, c.cell);
    c.fixture(a);
    auto s = HiveGet(ctx(), *h.store, a.id);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->State, c.state);
    EXPECT_EQ(s->Message, c.message);
    EXPECT_EQ(s->Cell, c.cell);
    EXPECT_EQ(s->Task, "t");
    if (c.also) c.also(*s);
  }
}

TEST(HiveGet, RunningHereOnlyForTheAgentsOwnLiveExecutor) {
  Hive h;
  Agent a(h);
  // The words after the script do nothing in bash, but they put "exec" and the agent ID on the
  // command line. "read x" blocks on the pipe, so the process lives until its input is closed.
  auto executor = base::proc::Start(
      {.path = "bash", .args = {"-c", "read x", "agent", "exec", a.id}, .input = base::proc::Input::kPipe});
  ASSERT_TRUE(executor);
  // A live process with an unrelated command line, as when a number left in the file now belongs
  // to some other program.
  auto stranger = base::proc::Start({.path = "sleep", .args = {"1000"}});
  ASSERT_TRUE(stranger);
  // A process still inside exec counts as the executor it may be becoming; the stranger
  // must be "sleep" already.
  const std::string strangerLine = "/proc/" + std::to_string((*stranger)->pid()) + "/cmdline";
  // Polls in steps of one millisecond, at most 10,000 times, so a process that never gets going
  // cannot hang the test.
  for (int i = 0; i < 10'000 && base::fs::ReadFile(strangerLine).value_or("").empty(); ++i) usleep(1'000);

  ASSERT_TRUE(base::fs::WriteAtomic(a.file("run.pid"), std::to_string((*stranger)->pid()) + "\n"));
  auto s = HiveGet(ctx(), *h.store, a.id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->State, "new");
  // With the stranger ruled out and an empty journal, nothing is left but "new".
  EXPECT_FALSE(s->RunningHere);

  ASSERT_TRUE(base::fs::WriteAtomic(a.file("run.pid"), std::to_string((*executor)->pid()) + "\n"));
  s = HiveGet(ctx(), *h.store, a.id);
  // The journal is still empty, so the live process alone turns "new" into "running".
  EXPECT_EQ(s->State, "running");
  EXPECT_EQ(s->Message, "正在运行。");
  EXPECT_TRUE(s->RunningHere);
  EXPECT_TRUE(s->ToJSON()["running_here"].get<bool>());

  // A blocked agent stays blocked while its executor lives.
  a.add("blocked", agent::blockedBody{.call_id = "c1", .reason = "r"}.toJSON());
  s = HiveGet(ctx(), *h.store, a.id);
  EXPECT_EQ(s->State, "blocked");
  EXPECT_TRUE(s->RunningHere);

  // A process that ended is not running, even before anyone reaps it.
  (*executor)->CloseInput();
  (void)(*executor)->Wait();
  // run.pid still names the ended process, so the leftover file by itself must not count as a run.
  EXPECT_FALSE(HiveGet(ctx(), *h.store, a.id)->RunningHere);
  (void)(*stranger)->Kill();
}

// Three real agents, one of them damaged, sit beside two entries that are not agents at all. The
// damaged one must keep its place in the list.
TEST(HiveList, ValidAgentFoldersInNameOrder) {
  Hive h;
  EXPECT_TRUE(HiveList(ctx(), *h.store)->empty()) << "no agents folder yet";
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(HiveNew(*h.store, {.Task = "t", .Unsafe = true})->ID);
  // The IDs do not come in creation order, so the expected order has to be sorted as well.
  std::sort(ids.begin(), ids.end());
  // Broken JSON in the middle agent shows that the rows on both sides of it survive.
  ASSERT_TRUE(base::fs::WriteAtomic(h.agentFile(ids[1], "agent.json"), "{"));
  ASSERT_TRUE(base::fs::MkdirAll(h.dir.Path("hive/agents/notes")));
  // The name is a valid ID but belongs to a plain file, while "notes" is a folder with an invalid
  // name. Each fails a different half of the filter, so the count stays at 3.
  ASSERT_TRUE(base::fs::WriteAtomic(h.dir.Path("hive/agents/agent-0123456789ab"), "{}"));

  auto all = HiveList(ctx(), *h.store);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*all)[i].ID, ids[i]);
  EXPECT_EQ((*all)[0].State, "new");
  EXPECT_EQ((*all)[2].State, "new");
  const HiveStatus& bad = (*all)[1];
  EXPECT_EQ(bad.State, "failed");
  EXPECT_EQ(bad.ErrorCode, "unreadable");
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the rest
  // of the parser's message open.
  EXPECT_EQ(bad.Message.rfind("读不出这个智能体的记录：agent " + ids[1] + ": ", 0), 0u) << bad.Message;
  // A row that was read always has progress, so its absence shows that this one was built by hand.
  EXPECT_FALSE(bad.Progress);
}

TEST(HiveResolve, DecisionsAndResume) {
  Hive h;
  int starts = 0;
  // Replaces the real launch with a counter, so the test sees whether a start was asked for
  // without running any process.
  startExecutor() = [&](const std::string&, const std::string&) -> base::Result<void> {
    ++starts;
    return base::Ok();
  };
  // The comparison is exact, so a capital letter is enough to refuse it. No such agent exists, so
  // opening it first would have given another error.
  EXPECT_EQ(AsHiveError(HiveResolve(ctx(), *h.store, "agent-0123456789ab", "Skip").error())->Code, "bad_decision")
      << "the decision is checked before the agent is opened";

  Agent blocked(h);
  blocked.said("x");
  blocked.add("blocked", agent::blockedBody{.call_id = "c1", .reason = "command_cut_off"}.toJSON());
  auto r = HiveResume(ctx(), *h.store, blocked.id);
  ASSERT_TRUE(r.err);
  auto he = AsHiveError(*r.err);
  EXPECT_EQ(he->Code, "not_blocked");
  EXPECT_EQ(he->Message, "这个智能体在等你决定，先选择重试或跳过。");
  EXPECT_EQ(he->MessageEn, "This agent is waiting for your decision; choose rerun or skip first.");
  // The status comes back beside the error, so a caller can still show what is waiting for a
  // decision.
  EXPECT_EQ(r.status.State, "blocked");
  EXPECT_EQ(starts, 0);

  ASSERT_TRUE(HiveResolve(ctx(), *h.store, blocked.id, "skip"));
  // The decision settles the block but starts nothing, so the agent waits as paused until it is
  // resumed.
  EXPECT_EQ(HiveGet(ctx(), *h.store, blocked.id)->State, "paused");
  // The first answer has already changed the journal's status, so a second one has nothing to
  // decide.
  auto again = HiveResolve(ctx(), *h.store, blocked.id, "rerun");
  EXPECT_EQ(AsHiveError(again.error())->Message, "这个智能体现在不需要你决定。");
  r = HiveResume(ctx(), *h.store, blocked.id);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(starts, 1);
  // The fake start reports success without writing anything, so the second read finds the same
  // paused state.
  EXPECT_EQ(r.status.State, "paused");

  Agent done(h);
  done.add("done", agent::doneBody{.reason = "finished", .text = "ok"}.toJSON());
  r = HiveResume(ctx(), *h.store, done.id);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.status.State, "done");
  EXPECT_EQ(starts, 1) << "a finished agent was started again";

  startExecutor() = [](const std::string&, const std::string&) -> base::Result<void> {
    return base::Error("no fork");
  };
  Agent fresh(h);
  r = HiveResume(ctx(), *h.store, fresh.id);
  ASSERT_TRUE(r.err);
  // The launch error keeps its own text behind the added context.
  EXPECT_EQ(r.err->message(), "starting the agent: no fork");
  // On a failed start the status is the one read before the attempt.
  EXPECT_EQ(r.status.State, "new");
  // A failed start leaves the created agent in place, new and resumable.
  auto started = HiveStartRun(*h.store, {.Task = "t", .Unsafe = true});
  ASSERT_TRUE(started.err);
  EXPECT_EQ(started.err->message(), "starting the agent: no fork");
  ASSERT_FALSE(started.agent.ID.empty());
  EXPECT_EQ(HiveGet(ctx(), *h.store, started.agent.ID)->State, "new");
}

// Works the panel through with known times and tokens, to check both the displayed figures and the
// credits computed from them.
TEST(HivePanel, FiguresAtPlaceholderPrices) {
  Hive h;
  Agent a(h);
  // Names the machine for the entries that follow, which is where the host of each listed step
  // comes from.
  a.add("claim", {{"holder", "host-b"}});
  a.said("x", 1500);
  a.ran("a", 0, base::kSecond);
  a.ran("b", 0, base::kMillisecond * 236);
  auto p = HivePanelFor(ctx(), *h.store, a.id, true);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->ID, a.id);
  EXPECT_EQ(p->State, "paused");
  ASSERT_EQ(p->Items.size(), 4u);
  std::vector<std::string> keys;
  for (const auto& i : p->Items) {
    keys.push_back(i.Key);
    EXPECT_TRUE(i.Estimated);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"cpu", "storage", "egress", "tokens"}));
  // 1 s and 236 ms make 1,236,000,000 ns. Adding 5,000,000 and dividing by 10,000,000 in whole
  // numbers gives 124 hundredths, shown as 1.24.
  EXPECT_EQ(p->Items[0].Value, 1.24);
  // Charged on the full 1.236 s; the rounded 1.24 would give 0.00124.
  EXPECT_DOUBLE_EQ(p->Items[0].Credits, 0.001236);
  EXPECT_EQ(p->Items[0].Label, "计算时间");
  EXPECT_EQ(p->Items[0].Measured, "wall");
  // No entry here records a snapshot, so there is no workspace size to charge for.
  EXPECT_EQ(p->Items[1].Value, 0);
  EXPECT_EQ(p->Items[3].Value, 1500);
  // 1500 tokens are 1.5 units of a thousand, which makes 0.003 at the price in use.
  EXPECT_DOUBLE_EQ(p->Items[3].Credits, 0.003);
  EXPECT_EQ(p->Notes, (std::vector<std::string>{"积分单价是占位值，等定价确定后替换；数字不是账单。"}));
  // One model turn and two pairs of intent and tool make 5. The claim takes a sequence number but
  // is not listed, so the last step has Seq 6.
  ASSERT_EQ(p->Hosts.size(), 5u);
  EXPECT_EQ(p->Hosts[0].Kind, "model");
  EXPECT_EQ(p->Hosts[0].Host, "host-b");
  EXPECT_EQ(p->Hosts[4].Seq, 6u);
  EXPECT_EQ(p->ToJSON()["hosts"][0]["host"], "host-b");

  auto plain = HivePanelFor(ctx(), *h.store, a.id, false);
  ASSERT_TRUE(plain);
  // Without the request for hosts the key is missing, not an empty array.
  EXPECT_FALSE(plain->ToJSON().contains("hosts"));

  // Half a hundredth rounds up.
  Agent half(h);
  // 1,235,000,000 ns plus 5,000,000 is exactly 124 times 10,000,000, so the half goes up to 1.24.
  half.ran("c", 0, base::kMillisecond * 1235);
  EXPECT_EQ(HivePanelFor(ctx(), *h.store, half.id, false)->Items[0].Value, 1.24);
}

}  // namespace
}  // namespace client
