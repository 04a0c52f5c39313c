// Messages for an agent, the person's command in its cell, files written into its
// workspace, and how both changes survive the agent's next run.
#include "client/hive/hive_takeover.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "agent/store/lease.h"
#include "client/agents/hive_error.h"
#include "client/agents/hive_journal_rig_test.h"
#include "client/agents/workspace_record.h"
#include "client/hive/hive_messages.h"
#include "client/hive/hive_status.h"
#include "client/vm/hive_vm.h"
#include "client/vm/vm_testing.h"

namespace client {
namespace {

using hiverig::AgentRig;
using hiverig::codeOf;
using hiverig::ctx;
using hiverig::Hive;

// Swaps the first quoted "process", nine characters with its quotes, and leaves the rest of the
// record as it is. The record must still have that cell: a failed search would make replace()
// throw.
void setCell(const AgentRig& a, const std::string& cell) {
  std::string text = a.h.read(a.file("agent.json"));
  text.replace(text.find("\"process\""), 9, "\"" + cell + "\"");
  ASSERT_TRUE(base::fs::WriteAtomic(a.file("agent.json"), text));
}

TEST(HiveMessages, AppendedAndListedInOrder) {
  Hive h;
  AgentRig a(h);
  // An agent that has no messages file yet gives an empty list, not an error.
  auto none = HiveMessages(*h.store, a.id);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());

  auto blank = HiveSendMessage(*h.store, a.id, " \n\t ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "消息不能为空。");
  EXPECT_EQ(codeOf(blank.error()), "no_task");
  // The blank text is refused before the file is touched, so none is created.
  EXPECT_FALSE(base::fs::Exists(hiveMessagesPath(h.dir.path(), a.id)));

  const base::Time before = base::SystemClock().Now();
  auto sent = HiveSendMessage(*h.store, a.id, "  先别删照片 \n");
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->Role, "owner");
  EXPECT_EQ(sent->Text, "先别删照片");
  EXPECT_FALSE(sent->At.Before(before));
  const std::string path = hiveMessagesPath(h.dir.path(), a.id);
  EXPECT_EQ(path, a.file("messages.jsonl"));
  EXPECT_EQ(hiverig::modeOf(path), 0600);
  // One record is one line of canonical JSON with a newline at its end, the form that the lines
  // added below follow.
  EXPECT_EQ(h.read(path), base::json::Canonical(sent->ToJSON()) + "\n");

  // Lines that are not records, or have no text, are passed over.
  std::string more = h.read(path) + "not json\n" + R"({"role":"bot","text":""})" "\n" +
                     R"({"role":"bot","text":"收到","at":"2026-01-02T03:04:05.123456789Z"})" "\n";
  ASSERT_TRUE(base::fs::WriteAtomic(path, more));
  auto listed = HiveMessages(*h.store, a.id);
  ASSERT_TRUE(listed);
  // Four lines went in; only the owner's message and the bot's message with text come out.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].Text, "先别删照片");
  // All nine digits of the fraction survive reading and writing back.
  EXPECT_EQ(base::json::Canonical((*listed)[1].ToJSON()),
            R"({"role":"bot","text":"收到","at":"2026-01-02T03:04:05.123456789Z"})");

  // A line over 1 MiB ends the list after the lines before it.
  const std::string after = R"({"role":"bot","text":"后"})";
  // `2 << 20` is 2,097,152 characters, twice the limit. The record after that line is well formed,
  // so its absence shows that reading stops there and does not just skip the long line.
  ASSERT_TRUE(base::fs::WriteAtomic(path, more + std::string(2 << 20, 'x') + "\n" + after + "\n"));
  listed = HiveMessages(*h.store, a.id);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 2u);

  const std::string ghost = "agent-0123456789ab";
  // A well-formed id without an agent is not_found, while "../x" fails on its form alone with
  // bad_id.
  EXPECT_EQ(codeOf(HiveSendMessage(*h.store, ghost, "hi").error()), "not_found");
  EXPECT_EQ(codeOf(HiveMessages(*h.store, ghost).error()), "not_found");
  EXPECT_EQ(codeOf(HiveMessages(*h.store, "../x").error()), "bad_id");
}

TEST(HiveTakeover, RunsInTheAgentsCellAfterStoppingIt) {
  Hive h;
  AgentRig a(h);
  // Something that reads like the agent's executor, named by "run.pid".
  auto executor = base::proc::Start({.path = "bash", .args = {"-c", "read x", "agent", "exec", a.id},
                                     .input = base::proc::Input::kPipe});
  ASSERT_TRUE(executor);
  // The process above blocks in `read` on its open pipe, so it is still alive when the stop looks
  // for the pid written here.
  ASSERT_TRUE(base::fs::WriteAtomic(a.file("run.pid"), std::to_string((*executor)->pid()) + "\n"));

  auto r = HiveTakeoverExec(ctx(), *h.store, a.id, "  pwd  ");
  ASSERT_TRUE(r) << r.error().message();
  // The cell is given an absolute workspace path, so the expected one is made absolute and
  // normalized before comparing.
  EXPECT_EQ(r->Output, std::filesystem::absolute(a.file("workspace")).lexically_normal().string() + "\n");
  EXPECT_EQ(r->ExitCode, 0);
  EXPECT_EQ(hiverig::modeOf(a.file("workspace")), 0700);
  EXPECT_FALSE(base::fs::Exists(a.file("run.pid")));
  // A non-zero signal means that the process was killed and did not leave by itself. Waiting also
  // reaps it.
  EXPECT_NE((*executor)->Wait().signal, 0) << "the executor was ended";

  EXPECT_EQ(HiveTakeoverExec(ctx(), *h.store, a.id, " ").error().message(), "命令不能为空。");
  EXPECT_EQ(codeOf(HiveTakeoverExec(ctx(), *h.store, "agent-0123456789ab", "pwd").error()), "not_found");

  // 200 ms against a 30 second sleep leaves no doubt about which ends first. The usual limit is
  // restored before the first check on the result.
  hiveTakeoverLimit() = base::kMillisecond * 200;
  auto slow = HiveTakeoverExec(ctx(), *h.store, a.id, "sleep 30");
  hiveTakeoverLimit() = base::kSecond * 60;
  // Running out of time is a result and not an error, so the call itself succeeds.
  ASSERT_TRUE(slow) << slow.error().message();
  EXPECT_TRUE(slow->TimedOut);
}

// A gVisor agent's command goes through runsc (the stand-in on PATH) over the data
// folder's root file system, without network; a VM agent's through its VM cell.
TEST(HiveTakeover, SandboxedCells) {
  Hive h;
  // The cell looks for its root file system under the data folder, so a minimal one is laid out
  // before the command.
  ASSERT_TRUE(base::fs::MkdirAll(h.dir.Path("hive/rootfs/etc")));
  ASSERT_TRUE(base::fs::WriteAtomic(h.dir.Path("hive/rootfs/etc/hive-release"), "hive-rootfs 2026.11.27 amd64\n"));
  const std::string runscLog = h.dir.Path("runsc.log");
  ::setenv("RUNSC_STANDIN_LOG", runscLog.c_str(), 1);
  hiverig::PathWith path(true);
  AgentRig g(h);
  setCell(g, "gvisor");
  auto r = HiveTakeoverExec(ctx(), *h.store, g.id, "printf sandboxed > g.txt");
  ::unsetenv("RUNSC_STANDIN_LOG");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ExitCode, 0) << r->Output;
  // Read on the host side: the command's working folder was the agent's real workspace and not a
  // copy.
  EXPECT_EQ(h.read(g.file("workspace/g.txt")), "sandboxed");
  const std::string log = h.read(runscLog);
  // The agent's own state folder appears in the call, so the state of two agents does not share
  // one place.
  EXPECT_NE(log.find(g.file("state")), std::string::npos) << log;
  EXPECT_NE(log.find("\"none\""), std::string::npos) << "no network: " << log;

  // The data folder's VM is the guest server stand-in, started straight; its cell maker
  // is handed to the agents' layer as the program's start hands it.
  VMManagerFor(h.dir.path())->Launch = standinLauncher(GUEST_STANDIN, h.dir.Path("hive/agents"), nullptr);
  // The cell maker is process-wide. It is put back, and the VM stopped, before the result is first
  // checked, so a failing command leaves neither behind for other tests.
  const NewHiveVMCellFunc savedCell = newHiveVMCell();
  newHiveVMCell() = defaultHiveVMCell;
  AgentRig vm(h);
  setCell(vm, "vm");
  auto v = HiveTakeoverExec(ctx(), *h.store, vm.id, "pwd");
  newHiveVMCell() = savedCell;
  StopVMForDir(h.dir.path());
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->Output, vm.file("workspace") + "\n");
}

// An empty kind and an unknown one both fall past the three supported kinds. An executor is
// running in each case, so that there is something to stop.
TEST(HiveTakeover, ACellKindWithoutCommandsLeavesTheAgentStopped) {
  for (std::string cell : {"", "wasm"}) {
    Hive h;
    AgentRig a(h);
    setCell(a, cell);
    auto executor = base::proc::Start({.path = "bash", .args = {"-c", "read x", "agent", "exec", a.id},
                                       .input = base::proc::Input::kPipe});
    ASSERT_TRUE(executor);
    ASSERT_TRUE(base::fs::WriteAtomic(a.file("run.pid"), std::to_string((*executor)->pid()) + "\n"));
    auto r = HiveTakeoverExec(ctx(), *h.store, a.id, "pwd");
    ASSERT_FALSE(r) << cell;
    EXPECT_EQ(codeOf(r.error()), "no_vm");
    EXPECT_EQ(r.error().message(), "不支持在当前沙箱里运行终端命令。");
    EXPECT_EQ(AsHiveError(r.error())->MessageEn, "Terminal commands are not supported in this sandbox.");
    // The command was refused, yet the pid file is gone: the stop comes before the cell is chosen.
    EXPECT_FALSE(base::fs::Exists(a.file("run.pid")));
    (void)(*executor)->Wait();
  }
}

TEST(HiveWriteWorkspaceFile, PathsInsideTheWorkspaceOnly) {
  Hive h;
  AgentRig a(h);
  ASSERT_TRUE(HiveWriteWorkspaceFile(ctx(), *h.store, a.id, "/notes/a.txt", "one"));
  EXPECT_EQ(h.read(a.file("workspace/notes/a.txt")), "one");
  EXPECT_EQ(hiverig::modeOf(a.file("workspace/notes")), 0700);
  EXPECT_EQ(hiverig::modeOf(a.file("workspace/notes/a.txt")), 0600);
  // Backslashes become slashes, so this is the same file as before. "2" is shorter than "one", so
  // leftover characters would show if the old content were not cut off.
  ASSERT_TRUE(HiveWriteWorkspaceFile(ctx(), *h.store, a.id, "notes\\a.txt", "2"));
  EXPECT_EQ(h.read(a.file("workspace/notes/a.txt")), "2");

  // "a..b.txt" is refused because the two dots count anywhere in the path, and "/" because nothing
  // is left once its leading slash is dropped.
  for (std::string bad : {"a..b.txt", "../x", ".", "", "/"}) {
    auto r = HiveWriteWorkspaceFile(ctx(), *h.store, a.id, bad, "x");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(codeOf(r.error()), "bad_id") << bad;
    EXPECT_EQ(r.error().message(), "文件路径不合法。");
    EXPECT_EQ(AsHiveError(r.error())->MessageEn, "Invalid file path.");
  }

  base::fs::TempDir outside;
  ASSERT_EQ(::symlink(outside.path().c_str(), a.file("workspace/out").c_str()), 0);
  // The two paths are stopped at different steps. For "out/f" the folder step finds "out" there
  // already and goes on, so opening the file must refuse. For "out/sub/f" making "out/sub" must
  // refuse.
  for (std::string through : {"out/f", "out/sub/f"}) {
    EXPECT_FALSE(HiveWriteWorkspaceFile(ctx(), *h.store, a.id, through, "x")) << through;
  }
  EXPECT_FALSE(base::fs::Exists(outside.Path("f")));
  // Looking for the folder matters as well: a refusal that came only at the file would have left
  // "sub" behind outside.
  EXPECT_FALSE(base::fs::Exists(outside.Path("sub")));
  EXPECT_EQ(codeOf(HiveWriteWorkspaceFile(ctx(), *h.store, "agent-0123456789ab", "a", "x").error()), "not_found");
}

// A file the person writes into a stopped agent's workspace is in the snapshot its next
// run restores; a running agent's journal is left alone.
TEST(HiveWorkspaceRecord, WhatThePersonChangedSurvivesTheNextRun) {
  Hive h;
  AgentRig a(h);
  a.write("old.txt", "o");
  // Comes after "old.txt" is written, so the journal describes a run that already knew this file
  // and nothing of what follows.
  a.started();
  ASSERT_EQ(HiveGet(ctx(), *h.store, a.id)->State, "paused");
  ASSERT_TRUE(HiveWriteWorkspaceFile(ctx(), *h.store, a.id, "notes/a.txt", "keep me"));
  auto took = HiveTakeoverExec(ctx(), *h.store, a.id, "echo x > t.txt");
  ASSERT_TRUE(took) << took.error().message();
  // One entry for the written file and one for the command, each appended by its own call.
  EXPECT_EQ(a.kinds(), (std::vector<std::string>{"claim", "start", "workspace", "workspace"}));
  // The result holds a bool that says whether an entry was added, so "nothing to record" is a
  // success with false inside.
  auto again = HiveRecordWorkspace(ctx(), *h.store, a.id);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "nothing changed, nothing recorded";

  h.script({hiverig::say("好了")});
  ASSERT_TRUE(startExecutor()(h.dir.path(), a.id));
  EXPECT_EQ(h.waitExit(a.id).code, 0) << h.read(a.file("executor.log"));
  EXPECT_EQ(HiveGet(ctx(), *h.store, a.id)->State, "done");
  // The next run kept the file, the command's output and the old file alike, so the last recorded
  // snapshot covers all three.
  EXPECT_EQ(h.read(a.file("workspace/notes/a.txt")), "keep me");
  EXPECT_EQ(h.read(a.file("workspace/t.txt")), "x\n");
  EXPECT_EQ(h.read(a.file("workspace/old.txt")), "o");
}

TEST(HiveWorkspaceRecord, NoEntryForANewOrRunningAgent) {
  Hive h;
  AgentRig fresh(h);
  ASSERT_TRUE(HiveWriteWorkspaceFile(ctx(), *h.store, fresh.id, "a.txt", "x"));
  EXPECT_TRUE(fresh.kinds().empty()) << "the first run snapshots the workspace itself";

  AgentRig held(h);
  held.started();
  auto sess = hiveOpen(ctx(), *h.store, held.id);
  ASSERT_TRUE(sess);
  // The holder is another name than this computer's, which stands for a run going on elsewhere
  // while no process is found here.
  agent::Lease other(sess->store, sess->keys, held.id, "other-pc", agent::kDefaultLeaseTTL);
  ASSERT_TRUE(other.Acquire(ctx()));
  // The write itself succeeds despite the foreign lease; only the journal entry is left out.
  ASSERT_TRUE(HiveWriteWorkspaceFile(ctx(), *h.store, held.id, "a.txt", "x"));
  EXPECT_EQ(held.kinds(), (std::vector<std::string>{"claim", "start"}));
  // Released so that in the next part the live process named by "run.pid" is the only thing that
  // can hold back an entry.
  ASSERT_TRUE(other.Release(ctx()));

  auto executor = base::proc::Start({.path = "bash", .args = {"-c", "read x", "agent", "exec", held.id},
                                     .input = base::proc::Input::kPipe});
  ASSERT_TRUE(executor);
  ASSERT_TRUE(base::fs::WriteAtomic(held.file("run.pid"), std::to_string((*executor)->pid()) + "\n"));
  ASSERT_TRUE(HiveWriteWorkspaceFile(ctx(), *h.store, held.id, "b.txt", "x"));
  EXPECT_EQ(held.kinds(), (std::vector<std::string>{"claim", "start"}));
  ::kill(pid_t((*executor)->pid()), SIGKILL);
  (void)(*executor)->Wait();
}

// A real executor in the middle of its run: the write lands in the workspace, the journal
// gets no entry from it, and the run ends as its own.
TEST(HiveWorkspaceRecord, ARunningExecutorIsNotTakenOver) {
  Hive h;
  AgentRig a(h);
  // The first answer is held back until the write is done, so the write comes while the
  // executor waits for it.
  base::http::Client http;
  hiverig::json held = {{"path", "/v1/chat/completions"}, {"status", 200},
                        {"body", hiverig::say("好了").dump()}, {"count", 1}, {"hold", true}};
  // The script has to be in place before the executor starts, or its first request could get an
  // answer that is not held.
  ASSERT_EQ(http.Post(ctx(), h.url + "/standin/script", "application/json", held.dump())->status(), 200);
  ASSERT_TRUE(startExecutor()(h.dir.path(), a.id));
  auto sess = hiveOpen(ctx(), *h.store, a.id);
  ASSERT_TRUE(sess);
  // Used only to read who holds the lease. Acquiring it here would compete with the executor under
  // test.
  agent::Lease lease(sess->store, sess->keys, a.id, sess->holder, agent::kDefaultLeaseTTL);
  // Polls for up to 3000 × 10 ms, about 30 seconds, until the lease has a holder and the journal
  // two entries. Running out is not reported here; the assertion after the loop catches it.
  for (int i = 0; i < 3000; ++i) {
    auto cur = lease.Current(ctx());
    if (cur && !cur->Holder.empty() && a.kinds().size() >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(a.kinds(), (std::vector<std::string>{"claim", "start"}));
  ASSERT_TRUE(HiveWriteWorkspaceFile(ctx(), *h.store, a.id, "notes/a.txt", "while it runs"));
  // Still the same two entries: recording saw a run in progress and stayed out of its journal.
  EXPECT_EQ(a.kinds(), (std::vector<std::string>{"claim", "start"}));
  // The held request has come, so the release is its own.
  auto asked = [&] {
    auto r = http.Get(ctx(), h.url + "/standin/requests");
    return r && r->ReadAll().value_or("").find("/v1/chat/completions") != std::string::npos;
  };
  for (int i = 0; i < 3000 && !asked(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(http.Post(ctx(), h.url + "/standin/release", "application/json", "{}")->status(), 200);
  EXPECT_EQ(h.waitExit(a.id).code, 0) << h.read(a.file("executor.log"));
  auto st = HiveGet(ctx(), *h.store, a.id);
  // The run reached its own end without an error code or error file, so the write in the middle
  // did not cost it the lease or upset its journal.
  EXPECT_EQ(st->State, "done");
  EXPECT_EQ(st->ErrorCode, "");
  EXPECT_FALSE(base::fs::Exists(a.file("error.txt")));
}

}  // namespace
}  // namespace client
