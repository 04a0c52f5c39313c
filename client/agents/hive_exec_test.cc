// The executor: the built core started as "-data D agent exec <ID>" runs one agent on the
// gateway stand-in's scripted answers, in a real workspace, under its lease in the store.
#include "client/agents/hive_run.h"

#include <signal.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>


#include "agent/store/http_store.h"
#include "agent/store/lease.h"
#include "client/agents/hive_error.h"
#include "client/agents/hive_rig_test.h"
#include "client/hive/hive_status.h"
#include "testing/hive_store/hive_store.h"
#include "testing/standin/authority.h"
#include "testing/test_model/real_llama.h"

namespace client {
namespace {

using hiverig::ctx;
using hiverig::Hive;
using hiverig::json;

TEST(HiveExec, RunsTheAgentInItsWorkspaceAndEndsCleanly) {
  Hive h;
  // Two scripted answers make two model calls, first the shell command and then the closing words.
  // That is where the two steps and the two chat requests below come from.
  h.script({hiverig::shell("printf hi > made.txt"), hiverig::say("写好了")});
  auto started = HiveStartRun(*h.store, {.Task = " 写个文件 ", .Unsafe = true});
  ASSERT_FALSE(started.err) << started.err->message();
  const std::string id = started.agent.ID;
  // HiveStartRun returns while the executor is still at work, so the files and the status mean
  // something only after this wait.
  const base::proc::ExitStatus st = h.waitExit(id);
  EXPECT_EQ(st.code, 0) << h.read(h.agentFile(id, "executor.log"));

  EXPECT_EQ(h.read(h.agentFile(id, "workspace/made.txt")), "hi");
  EXPECT_EQ(hiverig::modeOf(h.agentFile(id, "executor.log")), 0600);
  EXPECT_EQ(h.read(h.agentFile(id, "executor.log")), "") << "a clean run prints nothing";
  EXPECT_FALSE(base::fs::Exists(h.agentFile(id, "error.txt")));
  // The process ID file goes away with the run; left behind, it could later name an unrelated
  // process that got the same number.
  EXPECT_FALSE(base::fs::Exists(h.agentFile(id, "run.pid")));
  auto status = HiveGet(ctx(), *h.store, id);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->State, "done");
  EXPECT_EQ(status->Message, "已完成。");
  EXPECT_EQ(status->Result, "写好了");
  EXPECT_EQ(status->Finish, "finished");
  EXPECT_EQ(status->Steps, 2);
  EXPECT_FALSE(status->RunningHere);
  std::vector<std::string> keys;
  // Kept in a variable because items() only refers to the object: called on a temporary, it would
  // leave the loop reading a destroyed value.
  const nlohmann::ordered_json shown = status->ToJSON();
  for (const auto& [k, v] : shown.items()) keys.push_back(k);
  // The whole list is compared in order, so a key that is added, dropped or moved fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "task", "model_mode", "cell", "state", "message", "steps", "tokens",
                                            "result", "finish", "running_here", "created", "progress"}));

  base::http::Client http;
  auto raw = json::parse(http.Get(ctx(), h.url + "/standin/requests")->ReadAll().value_or(""));
  int chats = 0;
  for (const auto& r : raw["requests"]) {
    if (r["path"] != "/v1/chat/completions") continue;
    chats++;
    EXPECT_EQ(r["header"]["Authorization"], "Bearer sk-test");
  }
  EXPECT_EQ(chats, 2);
}

// Without "no isolation" the agent runs in a gVisor cell: runsc (the stand-in) found on
// PATH, over the data folder's root file system.
TEST(HiveExec, RunsAGvisorAgentThroughRunsc) {
  Hive h;
  ASSERT_TRUE(base::fs::MkdirAll(h.dir.Path("hive/rootfs/etc")));
  ASSERT_TRUE(base::fs::WriteAtomic(h.dir.Path("hive/rootfs/etc/hive-release"), "hive-rootfs 2026.11.27 amd64\n"));
  // The variable is set before the start because the executor, and runsc under it, inherit the
  // environment as it is at that moment.
  const std::string runscLog = h.dir.Path("runsc.log");
  ::setenv("RUNSC_STANDIN_LOG", runscLog.c_str(), 1);
  hiverig::PathWith path(true);
  h.script({hiverig::shell("printf sandboxed > made.txt"), hiverig::say("好了")});
  // Unsafe is left at its default, so the cell is chosen by what is found: runsc on PATH and the
  // release file.
  auto started = HiveStartRun(*h.store, {.Task = "写个文件"});
  ASSERT_FALSE(started.err) << started.err->message();
  EXPECT_EQ(started.agent.Cell, "gvisor");
  EXPECT_EQ(h.waitExit(started.agent.ID).code, 0) << h.read(h.agentFile(started.agent.ID, "executor.log"));
  ::unsetenv("RUNSC_STANDIN_LOG");
  // The command ran inside the cell, and its file still shows up in the agent's workspace outside.
  EXPECT_EQ(h.read(h.agentFile(started.agent.ID, "workspace/made.txt")), "sandboxed");
  const std::string log = h.read(runscLog);
  EXPECT_NE(log.find(h.agentFile(started.agent.ID, "state")), std::string::npos) << log;
  // The quotes are part of the search, so the word has to stand as a whole value in the log.
  EXPECT_NE(log.find("\"none\""), std::string::npos) << "the sandbox has no network: " << log;
  EXPECT_EQ(HiveGet(ctx(), *h.store, started.agent.ID)->State, "done");
}

// A Bot set to the local model runs its calls on this computer's engine (the real
// llama-server on the tiny model, placed as an install leaves them) and stops with a
// message that says so while no local model is ready. The gateway hears of neither run.
TEST(HiveExec, ALocalBotRunsOnTheLocalEngineOnly) {
  testmodel::QuietThreads();
  const std::string server = testmodel::LlamaProgram("llama-server");
  ASSERT_FALSE(server.empty());
  Hive h;
  const std::string task = "把今天的会议纪要整理成一页";
  // The lambda uses EXPECT because gtest's ASSERT macros return without a value and cannot stand
  // in a function that returns one. MaxSteps bounds the run, as a real model's answers follow no
  // script.
  auto run = [&]() {
    auto started = HiveStartRun(*h.store, {.Task = task, .ModelMode = "local", .Unsafe = true, .MaxSteps = 2});
    EXPECT_FALSE(started.err) << started.err->message();
    const std::string id = started.agent.ID;
    h.waitExit(id);
    return id;
  };

  // The engine placed without a model, then neither: no local model is ready.
  ASSERT_TRUE(base::fs::MkdirAll(h.dir.Path("llama/cpu")));
  ASSERT_EQ(::symlink(server.c_str(), h.dir.Path("llama/cpu/llama-server").c_str()), 0);
  // The first round has the engine and no model, the second has neither, and both must end with
  // the same code and text.
  for (bool engine : {true, false}) {
    if (!engine) {
      ASSERT_TRUE(base::fs::Remove(h.dir.Path("llama/cpu/llama-server")));
    }
    const std::string id = run();
    const std::string text = "这台电脑上还没有能用的本机模型。先到“本机模型”页下载一个（第一次下载会装上本机引擎），"
                             "或者把这个 Bot 改成用网络模型。";
    // The error file holds the code on its first line and the message after it; the status below
    // takes both from there.
    EXPECT_EQ(h.read(h.agentFile(id, "error.txt")), "no_local_model\n" + text + "\n") << "engine " << engine;
    auto status = HiveGet(ctx(), *h.store, id);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(std::tuple(status->State, status->ErrorCode, status->Message), std::tuple("failed", "no_local_model", text));
  }

  // The loop's second round removed the link, so it is put back before the model is added.
  ASSERT_EQ(::symlink(server.c_str(), h.dir.Path("llama/cpu/llama-server").c_str()), 0);
  ASSERT_TRUE(base::fs::MkdirAll(h.dir.Path("models")));
  ASSERT_TRUE(base::fs::WriteAtomic(h.dir.Path("models/tiny-llama.gguf"), *base::fs::ReadFile(testmodel::TestModel())));
  const std::string id = run();
  EXPECT_FALSE(base::fs::Exists(h.agentFile(id, "error.txt"))) << h.read(h.agentFile(id, "error.txt"));
  auto status = HiveGet(ctx(), *h.store, id);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->ModelMode, "local");
  // What the tiny model says cannot be foretold, so only the counts are checked, not the result or
  // the final state.
  EXPECT_GE(status->Steps, 1) << "the local engine answered";
  EXPECT_GT(status->Tokens, 0);
  // The model goes by its file name without the ending, here tiny-llama.
  EXPECT_NE(h.read(h.dir.Path("local-engine.log")).find("start tiny-llama on port"), std::string::npos);

  base::http::Client http;
  auto raw = json::parse(http.Get(ctx(), h.url + "/standin/requests")->ReadAll().value_or(""));
  // The list covers all three runs, the two that failed as well as the one that worked.
  EXPECT_EQ(raw["requests"], json::array()) << "nothing went to the gateway";
}

TEST(HiveExec, StopCodesInErrorFile) {
  Hive h;
  // HiveNew only creates the agent. The test starts the executor itself further down, so it can
  // set the scene before each run.
  auto a = HiveNew(*h.store, {.Task = "t", .Unsafe = true});
  ASSERT_TRUE(a) << a.error().message();
  const std::string id = a->ID;
  const std::string errFile = h.agentFile(id, "error.txt");

  // Another machine holds the agent: the run does not start.
  auto sess = hiveOpen(ctx(), *h.store, id);
  ASSERT_TRUE(sess) << sess.error().message();
  // Built on the session's own store and keys, so the executor sees a genuine lease that differs
  // only in its holder.
  agent::Lease other(sess->store, sess->keys, id, "other-pc", agent::kDefaultLeaseTTL);
  ASSERT_TRUE(other.Acquire(ctx()));
  ASSERT_TRUE(startExecutor()(h.dir.path(), id));
  EXPECT_EQ(h.waitExit(id).code, 1);
  // Only the beginning is compared, because the text goes on with the time at which the lease
  // ends.
  EXPECT_EQ(h.read(errFile).rfind("held_elsewhere\nanother executor holds the lease: other-pc, until ", 0), 0u)
      << h.read(errFile);
  EXPECT_EQ(hiverig::modeOf(errFile), 0600);
  const std::string log = h.read(h.agentFile(id, "executor.log"));
  EXPECT_NE(log.find("WARN agent stopped with an error agent=" + id + " code=held_elsewhere"), std::string::npos) << log;
  auto status = HiveGet(ctx(), *h.store, id);
  ASSERT_TRUE(status) << status.error().message();
  // The error file already exists, yet the status says running: a live lease held elsewhere counts
  // for more than the stop code of a run on this machine.
  EXPECT_EQ(status->State, "running");
  EXPECT_EQ(status->RunningOn, "other-pc");
  ASSERT_TRUE(other.Release(ctx()));
  status = HiveGet(ctx(), *h.store, id);
  // With the lease given up, the stop code decides. Its message is a sentence for the person, not
  // the technical line kept in the file.
  EXPECT_EQ(status->State, "failed");
  EXPECT_EQ(status->ErrorCode, "held_elsewhere");
  EXPECT_EQ(status->Message, "另一台电脑正在做这件事，稍后再试。");

  // A record naming a cell this build does not know.
  const std::string record = h.agentFile(id, "agent.json");
  std::string text = h.read(record);
  const std::string process = "\"cell\": \"process\"";
  // The record is changed as text, so this relies on the exact spacing of the file. If the member
  // were not found, replace would throw and the test would fail at once.
  text.replace(text.find(process), process.size(), "\"cell\": \"docker\"");
  ASSERT_TRUE(base::fs::WriteAtomic(record, text));
  ASSERT_TRUE(startExecutor()(h.dir.path(), id));
  EXPECT_EQ(h.waitExit(id).code, 1);
  // An error without a hive code is filed under the general code failed, with its full text on the
  // next line.
  EXPECT_EQ(h.read(errFile), "failed\nagent " + id + ": unknown cell \"docker\"\n");
  EXPECT_EQ(HiveGet(ctx(), *h.store, id)->Message, "运行中出了错。进度已保存，可以接着做。");

  // The next good run clears the stop code.
  text.replace(text.find("\"cell\": \"docker\""), std::string("\"cell\": \"docker\"").size(), process);
  ASSERT_TRUE(base::fs::WriteAtomic(record, text));
  h.script({hiverig::say("好了")});
  ASSERT_TRUE(startExecutor()(h.dir.path(), id));
  EXPECT_EQ(h.waitExit(id).code, 0) << h.read(h.agentFile(id, "executor.log"));
  // A file left over from an earlier run would go on showing the agent as failed after a good one.
  EXPECT_FALSE(base::fs::Exists(errFile));
  EXPECT_EQ(HiveGet(ctx(), *h.store, id)->State, "done");
}

TEST(HiveStop, EndsOnlyTheAgentsOwnExecutorAndItsLease) {
  Hive h;
  auto a = HiveNew(*h.store, {.Task = "t", .Unsafe = true});
  ASSERT_TRUE(a);
  const std::string id = a->ID;
  const std::string pidFile = h.agentFile(id, "run.pid");

  // A process that reads like this agent's executor, and one that does not.
  auto executor = base::proc::Start(
      {.path = "bash", .args = {"-c", "read x", "agent", "exec", id}, .input = base::proc::Input::kPipe});
  // bash sits in read until its piped input brings something, so it stays alive. The words agent,
  // exec and the ID do nothing for the script; they are there to be found in the process's command
  // line.
  ASSERT_TRUE(executor);
  auto stranger = base::proc::Start({.path = "sleep", .args = {"1000"}});
  ASSERT_TRUE(stranger);
  // Until its exec has put the arguments in place, a new process reads as the executor it
  // may be becoming; the stranger is looked at once it reads as what it is.
  const std::string strangerLine = "/proc/" + std::to_string((*stranger)->pid()) + "/cmdline";
  for (int i = 0; i < 1000 && base::fs::ReadFile(strangerLine).value_or("").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // This is the state after a crash and a reused number: the file names a live process that is not
  // the executor.
  ASSERT_TRUE(base::fs::WriteAtomic(pidFile, std::to_string((*stranger)->pid()) + "\n"));
  EXPECT_FALSE(processAliveFile(pidFile, id));
  ASSERT_TRUE(HiveStop(ctx(), *h.store, id));
  EXPECT_FALSE(base::fs::Exists(pidFile));
  // Signal 0 delivers nothing and only asks whether the process is still there.
  EXPECT_TRUE((*stranger)->Signal(0)) << "a reused process ID was killed";

  // The blank before the number shows that the file's content is trimmed when it is read.
  ASSERT_TRUE(base::fs::WriteAtomic(pidFile, " " + std::to_string((*executor)->pid()) + "\n"));
  EXPECT_TRUE(processAliveFile(pidFile, id));
  // The same live process does not count for another agent's ID, so one agent's stop cannot end
  // another's executor.
  EXPECT_FALSE(processAlive((*executor)->pid(), "agent-0123456789ab"));
  // This machine's lease is given up; it names the host when no holder is set.
  auto sess = hiveOpen(ctx(), *h.store, id);
  ASSERT_TRUE(sess);
  agent::Lease mine(sess->store, sess->keys, id, sess->holder, agent::kDefaultLeaseTTL);
  ASSERT_TRUE(mine.Acquire(ctx()));
  ASSERT_TRUE(HiveStop(ctx(), *h.store, id));
  EXPECT_FALSE(processAlive((*executor)->pid(), id)) << "the stop returned before the executor had ended";
  EXPECT_EQ((*executor)->Wait().signal, SIGKILL);
  EXPECT_FALSE(base::fs::Exists(pidFile));
  auto cur = mine.Current(ctx());
  ASSERT_TRUE(cur);
  // A lease that is given up stays in the store under its holder's name, with its end moved into
  // the past.
  EXPECT_EQ(cur->Holder, sess->holder);
  EXPECT_TRUE(cur->Until.Before(base::SystemClock().Now()));

  // Another machine's lease is left alone; a stop with nothing running succeeds.
  agent::Lease other(sess->store, sess->keys, id, "other-pc", agent::kDefaultLeaseTTL);
  // This succeeds because the lease before it has run out; while that was live, another holder
  // would have been refused.
  ASSERT_TRUE(other.Acquire(ctx()));
  ASSERT_TRUE(HiveStop(ctx(), *h.store, id));
  EXPECT_EQ(mine.Current(ctx())->Holder, "other-pc");
  EXPECT_TRUE(base::SystemClock().Now().Before(mine.Current(ctx())->Until));

  // A well-formed ID without an agent is not_found, a malformed one is bad_id, and a missing
  // master key is reported rather than replaced by a new one.
  EXPECT_EQ(AsHiveError(HiveStop(ctx(), *h.store, "agent-0123456789ab").error())->Code, "not_found");
  EXPECT_EQ(AsHiveError(HiveStop(ctx(), *h.store, "agent-../x").error())->Code, "bad_id");
  ASSERT_TRUE(base::fs::Remove(h.dir.Path("hive.key")));
  EXPECT_EQ(AsHiveError(HiveStop(ctx(), *h.store, id).error())->Code, "no_master_key");
  (void)(*stranger)->Kill();
}

TEST(HiveOpen, StoreSettingsAndHolder) {
  Hive h;
  auto auth = standin::NewAuthority("hive store", {"localhost"});
  ASSERT_TRUE(auth);
  standin::hive_store::HiveStore hive("tok");
  base::http::Server srv(hive.handler(), {.tls = auth->tls});
  // Port 0 lets the system pick a free port, so the address can be put together only after Listen.
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  const std::string url = "https://127.0.0.1:" + std::to_string(srv.port());
  ASSERT_TRUE(base::fs::WriteAtomic(h.dir.Path("ca.pem"), auth->caPEM));
  ASSERT_TRUE(base::fs::WriteAtomic(h.dir.Path("no-cert.pem"), "not a certificate\n"));
  ASSERT_TRUE(base::fs::WriteAtomic(h.dir.Path("token"), "  tok\n"));
  ASSERT_TRUE(base::fs::WriteAtomic(h.dir.Path("blank"), " \n\t "));

  struct storeCase {
    std::string store, token, ca;
    std::string want;  // the HTTP store's base address, or the error
  };
  const std::vector<storeCase> cases = {
      {url + "/", "token", "ca.pem", url},
      {"https://s//", "token", "", "https://s/"},
      {"https://s", "blank", "", "the store's token file (hive.store_token_file) is missing"},
      {"https://s", "absent", "", "the store's token file (hive.store_token_file) is missing"},
      {url, "token", "no-cert.pem", h.dir.Path("no-cert.pem") + " holds no certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.store + " " + c.ca);
    ASSERT_TRUE(h.store->Update([&](Config& cfg) {
      cfg.Hive = HiveConfig{.Store = c.store, .StoreTokenFile = h.dir.Path(c.token),
                            .StoreCA = c.ca.empty() ? "" : h.dir.Path(c.ca)};
    }));
    auto s = hiveOpenStore(*h.store);
    if (!s) {
      EXPECT_EQ(s.error().message(), c.want);
      continue;
    }
    // The cast shows which kind of store the settings led to, and gives access to the address and
    // token it was set up with.
    auto* http = dynamic_cast<agent::HTTPStore*>(s->get());
    ASSERT_NE(http, nullptr);
    EXPECT_EQ(http->BaseURL, c.want);
    EXPECT_EQ(http->Token, "tok");
  }

  // Every open of an agent meets the store's failure; a good store opens agents over
  // HTTPS with the token.
  ASSERT_TRUE(h.store->Update([&](Config& cfg) { cfg.Hive = HiveConfig{}; }));
  // Created while the default store is set; the certificate failure then shows up when the
  // existing agent is opened.
  auto a = HiveNew(*h.store, {.Task = "t", .Unsafe = true});
  ASSERT_TRUE(a);
  ASSERT_TRUE(h.store->Update([&](Config& cfg) {
    cfg.Hive = HiveConfig{.Store = url, .StoreTokenFile = h.dir.Path("token"), .StoreCA = h.dir.Path("no-cert.pem")};
  }));
  EXPECT_EQ(hiveOpen(ctx(), *h.store, a->ID).error().message(), h.dir.Path("no-cert.pem") + " holds no certificate");
  ASSERT_TRUE(h.store->Update([&](Config& cfg) { cfg.Hive->StoreCA = h.dir.Path("ca.pem"); }));
  // Cleared so that the first request in the list is one made by the open below.
  hive.ResetRequests();
  ASSERT_TRUE(hiveOpen(ctx(), *h.store, a->ID));
  ASSERT_FALSE(hive.Requests().empty());
  // Opening an agent begins with the head of its journal.
  EXPECT_EQ(hive.Requests()[0].path, "/heads/" + a->ID + ".journal");

  struct holderCase {
    std::string setting;
    base::Result<std::string> host;
    std::string want;
  };
  // The setting comes first, then the host name. An empty host name and a failed lookup both end
  // in the fixed name.
  const std::vector<holderCase> holders = {
      {"pc-1", std::string("box"), "pc-1"},
      {"", std::string("box"), "box"},
      {"", std::string(""), "this-computer"},
      {"", base::Error("no host name"), "this-computer"},
  };
  // hiveHostName gives a reference to a function that can be replaced, so the real one is kept
  // here.
  const auto keep = hiveHostName();
  for (const auto& c : holders) {
    ASSERT_TRUE(h.store->Update([&](Config& cfg) { cfg.Hive = HiveConfig{.Holder = c.setting}; }));
    hiveHostName() = [&c] { return c.host; };
    EXPECT_EQ(hiveHolder(*h.store), c.want);
  }
  // Put back because the last replacement refers to the loop's c, which is gone; a later call
  // would read a dead object.
  hiveHostName() = keep;
  (void)srv.Shutdown(base::kSecond);
}

}  // namespace
}  // namespace client
