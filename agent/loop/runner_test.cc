// The task loop on real ground: the folder store, a process cell on a temporary
// workspace and the gateway stand-in as the model.
#include "agent/loop/runner.h"

#include <gtest/gtest.h>

#include "agent/loop/loop_rig_test.h"

namespace agent {
namespace {

using looprig::kCtx;

using looprig::ask;
using looprig::call;
using looprig::json;
using looprig::say;
using looprig::Task;


// Each model reply counts as one step, so the shell call and the closing answer make 2 steps. The
// rig's default usage adds up to 20 tokens over the two replies.
TEST(Run, OneShellCallThenDone) {
  Task t;
  t.model.script(200, ask({call("c1", "shell", {{"command", "echo hi"}})}));
  t.model.script(200, say("all done"));
  auto r = t.runner.Run(kCtx);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, "done");
  EXPECT_EQ(r->Reason, "finished");
  EXPECT_EQ(r->Text, "all done");
  EXPECT_EQ(r->Steps, 2);
  EXPECT_EQ(r->Tokens, 20);
  // The order is the write-ahead rule: "intent" is journalled before the command runs and "tool"
  // after it, so a crash in between leaves an intent without a result. The crash tests below rest
  // on that gap.
  EXPECT_EQ(t.kinds(), (std::vector<std::string>{"claim", "start", "model", "intent", "tool", "model", "done"}));

  auto reqs = t.model.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["messages"], (json{{{"role", "user"}, {"content", "say hi"}}})) << "no system text, no message";
  EXPECT_EQ(reqs[0]["model"], "m1");
  EXPECT_EQ(reqs[1]["messages"].back(),
            (json{{"role", "tool"}, {"content", "exit code 0\nhi\n"}, {"tool_call_id", "c1"}}));

  // Taken before the second Run, so that any entry written by reopening a finished task, even a
  // "claim", would move the number and show up.
  const uint64_t seq = t.journal->Seq();
  auto again = t.fresh().Run(kCtx);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Status, "done");
  EXPECT_EQ(again->Text, "all done");
  EXPECT_EQ(again->Steps, 2);
  EXPECT_EQ(t.journal->Seq(), seq) << "a finished task writes nothing, not even a claim";
  EXPECT_EQ(t.model.requests().size(), 2u);
}

TEST(Run, SystemTextOpensTheConversation) {
  Task t;
  t.manifest.system = "be brief";
  // Runner keeps its own Manifest value, so a change to the rig's manifest has to be followed by
  // fresh() before it counts in the run.
  t.fresh();
  t.model.script(200, say("ok"));
  ASSERT_TRUE(t.runner.Run(kCtx));
  EXPECT_EQ(t.model.requests()[0]["messages"],
            (json{{{"role", "system"}, {"content", "be brief"}}, {{"role", "user"}, {"content", "say hi"}}}));
}

// At every point of the step cycle the runner's state is what replaying its journal
// gives, through shell, notify, an unknown tool, a crash, a block and a skipped call.
TEST(Run, StateEqualsReplayAtEveryHookPoint) {
  // Network access is what makes the crash below end in a block: without it the cut-off command
  // would simply run again, and the skipped call could not be covered.
  Task t(/*network=*/true);
  t.manifest.tools = {"notify"};
  t.fresh();
  // One reply with three calls, the last naming a tool that does not exist. That call gets an
  // error result and the loop goes on to the next model call.
  t.model.script(200, ask({call("c1", "shell", {{"command", "echo a"}}), call("c2", "notify", {{"text", "halfway"}}),
                           call("c3", "frobnicate", json::object())}));
  t.model.script(200, ask({call("c4", "shell", {{"command", "echo b >> f"}})}));
  t.model.script(200, say("all done"));

  std::vector<std::string> points;
  bool crash = true;
  // Runs inside the loop at every hook point and compares the live state with one rebuilt from the
  // journal at that moment. A change made to the state without a matching entry, or applied
  // differently than on replay, fails at the point where it happens.
  auto observe = [&](std::string_view point) -> base::Result<void> {
    points.emplace_back(point);
    const state* live = t.runner.current();
    EXPECT_NE(live, nullptr);
    if (live) {
      EXPECT_EQ(looprig::picture(*live), looprig::picture(t.replayed().st)) << "at " << point;
    }
    // "executed" is also reached for other calls, so the open call's id picks out c4. The command
    // has run by now but its "tool" entry is not written. The flag keeps the crash to a single
    // time.
    if (point == "executed" && live && live->dangling == "c4" && crash) {
      crash = false;
      return base::Error("crash");
    }
    return {};
  };
  t.runner.Hook = observe;
  auto first = t.runner.Run(kCtx);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "crash");
  EXPECT_EQ(t.file("f"), "b\n") << "the command ran; its tool entry was never written";

  // fresh() gives a runner without the earlier hook, so the observer has to be set again before
  // each resumed run.
  t.fresh().Hook = observe;
  auto blocked = t.runner.Run(kCtx);
  ASSERT_TRUE(blocked) << blocked.error().message();
  EXPECT_EQ(blocked->Status, "blocked");
  EXPECT_EQ(blocked->CallID, "c4");
  // The decision goes through the journal while no Run is in progress; the next Run finds it there
  // and acts on it.
  ASSERT_TRUE(Resolve(kCtx, *t.fresh().Journal, "skip"));

  t.fresh().Hook = observe;
  auto done = t.runner.Run(kCtx);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->Text, "all done");
  EXPECT_EQ(t.file("f"), "<missing>") << "the skipped call did not run; the workspace is the snapshot before it";
  ASSERT_EQ(done->Notices.size(), 1u);
  EXPECT_EQ(done->Notices[0], (Notice{"halfway", 1}));

  const state final = t.replayed().st;
  std::vector<std::string> results;
  for (const auto& m : final.messages) {
    if (m.role == "tool") results.push_back(m.content);
  }
  // Every call ends up with exactly one tool message, also the unknown and the skipped one, which
  // carry exit code -1 and the reason in place of output.
  EXPECT_EQ(results, (std::vector<std::string>{"exit code 0\na\n", "exit code 0\nsent", "exit code -1\nunknown tool \"frobnicate\"",
                                               "exit code -1\n" + std::string(kSkipText)}));
  // One claim for each of the three Runs: the crashed, the blocked and the finished one.
  EXPECT_EQ(final.claims, 3);
  // c3 (unknown tool) and c4 (skipped) failed in a row after two successes. The closing answer
  // does not reset the streak.
  EXPECT_EQ(final.errorStreak, 2);
  // Guards the comparison above against passing emptily: if a point were never reached, the
  // observer would have checked nothing there.
  for (const char* p : {"started", "answered", "recorded", "intent", "executed", "tool-recorded"}) {
    EXPECT_NE(std::find(points.begin(), points.end(), p), points.end()) << p;
  }
}

// A crash between a command's intent and its tool entry, on a command that appends a
// line to a file.
TEST(Run, CrashResume) {
  struct crashCase {
    bool network;
    std::string decision;  // "": none needed
    std::string file;      // after the task is done
    std::string last;      // the last tool message
  };
  // Without network access the command runs again unasked, since restoring the snapshot undoes all
  // it did to the workspace. With network access the effects may reach outside it, so a person
  // must choose.
  const std::vector<crashCase> cases = {
      {false, "", "line\n", "exit code 0\n"},
      {true, "rerun", "line\n", "exit code 0\n"},
      {true, "skip", "<missing>", "exit code -1\n" + std::string(kSkipText)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.network ? "network " : "no network ") + c.decision);
    Task t(c.network);
    t.model.script(200, ask({call("c1", "shell", {{"command", "echo line >> out.txt"}})}));
    t.model.script(200, say("done"));
    // Stops the run after the command took effect and before its result is journalled. The hook
    // goes with this runner, so the runs after fresh() pass the same point.
    t.runner.Hook = [](std::string_view point) -> base::Result<void> {
      if (point == "executed") return base::Error("crash");
      return {};
    };
    ASSERT_FALSE(t.runner.Run(kCtx));
    // The line is already in the file before the resume. A rerun without restoring the snapshot
    // would leave "line\nline\n", which the check of out.txt below would catch.
    EXPECT_EQ(t.file("out.txt"), "line\n");

    auto r = t.fresh().Run(kCtx);
    ASSERT_TRUE(r) << r.error().message();
    if (c.network) {
      EXPECT_EQ(r->Status, "blocked");
      EXPECT_EQ(r->CallID, "c1");
      EXPECT_EQ(r->Reason, "a command with network access was cut off by a crash; it may or may not have taken effect");
      // The decision is matched exactly, capital letters included. A refused one leaves the task
      // blocked, so the valid decision that follows is still accepted.
      EXPECT_EQ(Resolve(kCtx, *t.fresh().Journal, "Skip").error().message(),
                "the decision is rerun or skip, not \"Skip\"");
      ASSERT_TRUE(Resolve(kCtx, *t.fresh().Journal, c.decision));
      r = t.fresh().Run(kCtx);
      ASSERT_TRUE(r) << r.error().message();
    }
    EXPECT_EQ(r->Status, "done");
    EXPECT_EQ(t.file("out.txt"), c.file) << "restored to the snapshot before the call, then run once more";
    auto msgs = t.replayed().st.messages;
    ASSERT_GE(msgs.size(), 2u);
    // The last message is the assistant's closing "done", so the one before it is the result of
    // c1.
    EXPECT_EQ(msgs[msgs.size() - 2].content, c.last);
    EXPECT_EQ(Resolve(kCtx, *t.fresh().Journal, "rerun").error().message(), "this agent is not blocked");
  }
}

// The step limit: the manifest's (50 when not given), lowered to the caller's cap (100
// when 0) unless that is negative. The task starts one step short of the limit, from a
// journal snapshot, and must take exactly one more.
TEST(Run, StepLimits) {
  struct limitCase {
    int64_t maxSteps, capSteps, limit;
  };
  // Traced: 0 becomes 50, under the default cap of 100; 500 is lowered to 100; 500 with a negative
  // cap stays 500; 7 with a cap of 3 gives 3.
  for (const auto& c : std::vector<limitCase>{{0, 0, 50}, {500, 0, 100}, {500, -1, 500}, {7, 3, 3}}) {
    SCOPED_TRACE(c.limit);
    Task t;
    t.manifest.max_steps = c.maxSteps;
    t.fresh();
    auto snap = t.runner.Disk->Snapshot(kCtx);
    ASSERT_TRUE(snap);
    // With a "start" entry in place Run treats the task as begun and does not start it anew, which
    // would lose the step count set below.
    ASSERT_TRUE(t.journal->append(kCtx, "start", startBody{t.manifest, *snap}.toJSON()));
    state st = t.replayed().st;
    st.steps = c.limit - 1;
    // Saves the edited state as the journal's snapshot. Replay begins from it, so the run opens at
    // limit - 1 steps without going through them.
    ASSERT_TRUE(t.journal->Compact(kCtx, st.saved(), true));
    // The reply asks for a call and gives no final answer, so only the step limit can end the run
    // here. The unknown tool keeps the step free of any command.
    t.model.script(200, ask({call("c1", "nothing", json::object())}));
    Runner& runner = t.fresh();
    runner.CapSteps = c.capSteps;
    auto r = runner.Run(kCtx);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Reason, "max_steps");
    EXPECT_EQ(r->Steps, c.limit);
    EXPECT_EQ(t.model.requests().size(), 1u);
  }
}

TEST(Run, BreakerAfterModelEndsWithCallsNeverRun) {
  Task t;
  BreakerConfig cfg{.MaxTokenBurst = 5};
  t.runner.Breaker = &cfg;
  // The reply reports 9 tokens against a burst limit of 5. The breaker looks at the usage once the
  // "model" entry is written and before any call is carried out, hence no "intent" in the journal.
  t.model.script(200, ask({call("c1", "shell", {{"command", "echo x > x"}})}, 9));
  auto r = t.runner.Run(kCtx);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Reason, "circuit_breaker");
  EXPECT_EQ(r->Text, "circuit breaker: single model step used 9 tokens (limit 5)");
  EXPECT_EQ(t.kinds(), (std::vector<std::string>{"claim", "start", "model", "done"}));
  EXPECT_EQ(t.file("x"), "<missing>");
}

// The runner itself writes the "model" entry that calls the engine, with zero usage since no model
// was asked. That entry and the closing answer are the 2 steps. The refusal for lack of a proxy
// becomes the answer, and the task still counts as finished.
TEST(Run, OpenCodeTaskMakesUpItsFirstCall) {
  Task t;
  t.manifest.tools = {"opencode"};
  auto r = t.fresh().Run(kCtx);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(t.model.requests().empty()) << "an opencode task never asks the chat model";
  auto entries = t.replayed().entries;
  ASSERT_GE(entries.size(), 3u);
  modelBody first;
  // Entries 0 and 1 are "claim" and "start", so the made-up call is entry 2.
  ASSERT_TRUE(base::json::Decode(entries[2].Body.bytes(), first));
  ASSERT_EQ(first.message.tool_calls.size(), 1u);
  EXPECT_EQ(first.message.tool_calls[0],
            (ToolCall{.id = "opencode-run", .type = "function", .function = {"opencode", "{}"}}));
  EXPECT_EQ(first.usage, Usage{});
  EXPECT_EQ(r->Steps, 2);
  EXPECT_EQ(r->Reason, "finished");
  EXPECT_EQ(r->Text, "this host cannot run the opencode engine (no model proxy)");
}

TEST(Run, CompactionAndResumeFromTheSnapshot) {
  Task t;
  // A shell step writes three entries (model, intent, tool), so a limit of 3 is met again with
  // each further step.
  t.fresh().CompactEvery = 3;
  // Each command appends its own number, so a step lost or repeated around the crash would show in
  // the file.
  for (int i = 1; i <= 3; ++i) t.model.script(200, ask({call("c" + std::to_string(i), "shell", {{"command", "echo " + std::to_string(i) + " >> n"}})}));
  t.model.script(200, say("counted"));
  int compactions = 0;
  t.runner.Hook = [&](std::string_view point) -> base::Result<void> {
    if (point != "compacted") return {};
    ++compactions;
    EXPECT_GT(t.journal->SnapSeq(), 0u);
    // With no entries after the snapshot, the replayed state comes from the snapshot alone, so the
    // comparison below proves that it holds everything the live state does.
    Recovery back = t.replayed();
    EXPECT_TRUE(back.entries.empty()) << "everything is in the snapshot";
    EXPECT_EQ(looprig::picture(back.st), looprig::picture(*t.runner.current()));
    if (compactions == 2) return base::Error("crash");
    return {};
  };
  ASSERT_FALSE(t.runner.Run(kCtx));
  EXPECT_EQ(compactions, 2);
  auto r = t.fresh().Run(kCtx);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Text, "counted");
  // Four replies were scripted and four steps are counted across both runs: the resume asked the
  // model for nothing it had already answered.
  EXPECT_EQ(r->Steps, 4);
  EXPECT_EQ(t.file("n"), "1\n2\n3\n");
}

TEST(Run, KillSwitchBetweenStepsBlocksAgainAfterRerun) {
  Task t;
  bool stop = false;
  BreakerConfig cfg{.KillSwitch = [&](const base::Context&, const Manifest&) {
    return std::pair<bool, std::string>{stop, "stopped by the owner"};
  }};
  t.runner.Breaker = &cfg;
  t.runner.Hook = [&](std::string_view point) -> base::Result<void> {
    // The switch goes on only after the first call's result is recorded, so the check before the
    // second model call is the one that meets it.
    if (point == "tool-recorded") stop = true;
    return {};
  };
  t.model.script(200, ask({call("c1", "shell", {{"command", "true"}})}));
  auto r = t.runner.Run(kCtx);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, "blocked");
  // No tool call is open between steps, so the block carries a step id in place of a call id such
  // as "c1".
  EXPECT_EQ(r->CallID, "step@1");
  EXPECT_EQ(r->Reason, "stopped by the owner");
  // "rerun" lifts the block but not its cause: the switch is still on, so the next run blocks at
  // the same step, before asking the model again.
  ASSERT_TRUE(Resolve(kCtx, *t.fresh().Journal, "rerun"));
  t.runner.Breaker = &cfg;
  r = t.runner.Run(kCtx);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, "blocked");
  EXPECT_EQ(r->CallID, "step@1");
  EXPECT_EQ(t.model.requests().size(), 1u);
}

// What a run finds open at its start, in a journal whose last entry is an intent.
TEST(Run, OpenActionOnResume) {
  struct openCase {
    std::string tool;
    bool network;
    std::string reason;  // empty: the call runs again
  };
  // The tool named in the intent decides before the network setting does: a writing fetch blocks
  // even in a task without network access, while a plain command (empty name) blocks only with it.
  const std::vector<openCase> cases = {
      {"", false, ""},
      {"", true, "a command with network access was cut off by a crash; it may or may not have taken effect"},
      {"fetch", false, "a web request that writes was cut off by a crash; it may or may not have taken effect"},
      {"mcp", true, "an MCP tool that acts outside was cut off by a crash; it may or may not have taken effect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + (c.network ? " network" : ""));
    Task t(c.network);
    auto snap = t.runner.Disk->Snapshot(kCtx);
    ASSERT_TRUE(snap);
    ASSERT_TRUE(t.journal->append(kCtx, "start", startBody{t.manifest, *snap}.toJSON()));
    Message m{.role = "assistant", .tool_calls = {{.id = "c1", .function = {"shell", R"({"command":"echo again"})"}}}};
    ASSERT_TRUE(t.journal->append(kCtx, "model", modelBody{m, {}}.toJSON()));
    // The journal now ends as a crash during the call would leave it. The message names "shell" in
    // all cases; only the intent's tool field differs.
    ASSERT_TRUE(t.journal->append(kCtx, "intent", intentBody{"c1", "echo again", c.tool}.toJSON()));
    t.model.script(200, looprig::say("fine"));
    auto r = t.fresh().Run(kCtx);
    ASSERT_TRUE(r) << r.error().message();
    if (c.reason.empty()) {
      EXPECT_EQ(r->Status, "done");
      // The open call is carried out before the model is asked, so the first request already ends
      // with its output.
      EXPECT_EQ(t.model.requests()[0]["messages"].back()["content"], "exit code 0\nagain\n");
    } else {
      EXPECT_EQ(r->Status, "blocked");
      EXPECT_EQ(r->CallID, "c1");
      EXPECT_EQ(r->Reason, c.reason);
    }
  }
}

TEST(Run, TokenLimitsGrantsAndPreemption) {
  Task t;
  t.manifest.max_tokens = 15;
  Runner& r = t.fresh();
  r.Grants = {{.name = "lib", .caps = {"a", "b"}, .chunks = 2, .bytes = 9}};
  int asked = 0;
  // True on the first question only, so the first run yields after c1 and the second goes on
  // undisturbed.
  r.Preempted = [&] { return ++asked == 1; };
  t.model.script(200, ask({call("c1", "shell", {{"command", "true"}})}, 10));
  t.model.script(200, ask({call("c2", "shell", {{"command", "true"}})}, 10));
  auto first = r.Run(kCtx);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Status, "yielded");
  EXPECT_EQ(first->Reason, "preempted");
  EXPECT_EQ(first->Steps, 1);
  auto second = r.Run(kCtx);
  ASSERT_TRUE(second) << second.error().message();
  // After the first step 10 of 15 tokens are used, so another step is allowed; it brings the total
  // to 20. The limit stops further steps and does not cut one short, so a task can end above it.
  EXPECT_EQ(second->Reason, "max_tokens") << "20 tokens used of 15";
  EXPECT_EQ(second->Steps, 2);
  // Yielding writes no entry of its own: the second "claim" follows the first run's "tool"
  // directly.
  EXPECT_EQ(t.kinds(), (std::vector<std::string>{"claim", "grant", "start", "model", "intent", "tool", "claim", "model",
                                                 "intent", "tool", "done"}))
      << "a grant already held is not journalled again";

  // An idle machine may raise the limit.
  Task idle;
  idle.manifest.max_tokens = 15;
  Runner& ir = idle.fresh();
  // The first reply uses 20 tokens, past the manifest's 15, and the run still goes on to its
  // answer at 30, because the machine reports itself idle and the idle cap is far higher.
  ir.IdleCapTokens = 1000000;
  ir.Idle = [] { return true; };
  idle.model.script(200, ask({call("c1", "shell", {{"command", "true"}})}, 20));
  idle.model.script(200, say("enough", 10));
  auto raised = ir.Run(kCtx);
  ASSERT_TRUE(raised) << raised.error().message();
  EXPECT_EQ(raised->Reason, "finished");
  EXPECT_EQ(raised->Tokens, 30);
}

// Once the conversation has been paged, the history tool is offered last and answers.
TEST(Run, HistoryOncePaged) {
  Task t;
  t.manifest.tools = {"notify"};
  t.fresh();
  auto snap = t.runner.Disk->Snapshot(kCtx);
  ASSERT_TRUE(snap);
  ASSERT_TRUE(t.journal->append(kCtx, "start", startBody{t.manifest, *snap}.toJSON()));
  state st = t.replayed().st;
  // Makes the task look paged once: the older call and its result sit in paged, out of the
  // conversation, with a summary in their place.
  st.pages = 1;
  st.summary = "earlier";
  st.paged = {{.role = "assistant", .tool_calls = {{.id = "p1", .function = {"shell", R"({"command":"ls zebra"})"}}}},
              {.role = "tool", .content = "exit code 0\nzebra.txt", .tool_call_id = "p1"}};
  ASSERT_TRUE(t.journal->Compact(kCtx, st.saved(), true));
  t.model.script(200, ask({call("h1", "history", {{"query", "zebra"}})}));
  t.model.script(200, say("found it"));
  auto r = t.fresh().Run(kCtx);
  ASSERT_TRUE(r) << r.error().message();
  auto reqs = t.model.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["tools"].back()["function"]["name"], "history");
  // The manifest lists only notify; shell is offered besides, and history is added because the
  // state has a page.
  EXPECT_EQ(reqs[0]["tools"].size(), 3u) << "shell, notify, history";
  const std::string answer = reqs[1]["messages"].back()["content"];
  // The call and its result count as one earlier step, though "zebra" occurs in both, hence "1 of
  // 1".
  EXPECT_TRUE(answer.starts_with("exit code 0\n1 of 1 earlier steps match \"zebra\":\n")) << answer;
}

}  // namespace
}  // namespace agent
