// The agent command as a person types it: its dispatch, usage and flag errors, and each
// sub-word over agents in a real data folder, with runs on the gateway stand-in.
#include "client/hive/cli_agent.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

#include <sstream>

#include "agent/loop/chat_model.h"
#include "agent/store/journal.h"
#include "client/agents/hive_journal_rig_test.h"
#include "client/vm/rootfs_setup.h"

namespace client {
namespace {

using hiverig::AgentRig;
using hiverig::ctx;
using hiverig::Hive;

struct Ran {
  int code;
  std::string out, err;
};

// Runs the command in this process with string streams in place of the terminal, so a test can
// compare the exit code and both outputs exactly.
Ran agentCmd(Hive& h, const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int code = cliAgent(*h.store, args, out, err);
  return {code, out.str(), err.str()};
}

// The agents a test starts are recorded, not run.
struct NoExecutor {
  NoExecutor() {
    // Replaces the global hook that starts an executor. The lambda holds this object's address, so
    // the object must stay alive for as long as the test may start agents. Returning Ok makes the
    // command go on as if a process had started.
    startExecutor() = [this](const std::string&, const std::string& id) -> base::Result<void> {
      started.push_back(id);
      return base::Ok();
    };
  }
  std::vector<std::string> started;
};

// Local time is UTC for the test, so the hours shown are known.
struct UTC {
  UTC() {
    const char* tz = std::getenv("TZ");
    had = tz != nullptr;
    // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
    if (had) old = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // An unset TZ is not the same as an empty one, so the variable is removed again if it was not
  // there before. The closing tzset makes the C library take up the restored zone.
  ~UTC() {
    if (had) {
      ::setenv("TZ", old.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  bool had = false;
  std::string old;
};

TEST(CLIAgent, UsageAndDispatch) {
  Hive h;
  std::vector<std::string> lines;
  std::istringstream usage(kAgentUsage);
  for (std::string l; std::getline(usage, l);) lines.push_back(l);
  // One heading, a blank line, eight sub-word rows, another blank line and the closing sentence
  // make twelve.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0], "用法：tembra agent <命令>");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[10], "");
  EXPECT_EQ(lines[11], "所有命令都加 --json 可以得到结构化结果。");
  EXPECT_TRUE(std::string(kAgentUsage).ends_with("。\n"));

  struct wordCase {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const std::string status = "用法：tembra agent status <编号>\n";
  // The build settings are global, so they are copied here and put back at the end of the test.
  // Only EXPECT checks may stand in between: a failing ASSERT would return early and leave the
  // changed program name to later tests.
  const rootfsBuild savedBuild = hiveRootfsBuild();
  hiveRootfsBuild().Program = "mmdebstrap-is-not-here";
  const std::string noMaker =
      "没有找到 mmdebstrap，无法在这台电脑上制作沙箱用的 Linux 环境。请先安装 Debian 的 mmdebstrap 软件包"
      "（sudo apt-get install mmdebstrap）后再试。\n";
  // The codes separate a wrong command line from a failed operation. A missing ID, a second ID or
  // an unknown flag gives 2 before the store is asked. A malformed ID, an unknown agent or the
  // decision "maybe" passes the parsing and gives 1. The bare "run" also gives 1, and its empty
  // output shows that no installation was begun for an empty task.
  const std::vector<wordCase> cases = {
      {{}, 0, kAgentUsage, ""},
      {{"help"}, 0, kAgentUsage, ""},
      {{"frob"}, 2, "", kAgentUsage},
      // A build without the sandbox's download address makes it here, which needs mmdebstrap.
      {{"setup"}, 1, "", noMaker},
      {{"setup", "--json", "x"}, 1, "", noMaker},
      {{"status"}, 2, "", status},
      {{"status", "a", "b"}, 2, "", status},
      {{"status", "--nope", "agent-0123456789ab"}, 2, "", "没有 -nope 这个选项。\n"},
      {{"status", "agent-0123456789ab"}, 1, "", "没有这个智能体。\n"},
      {{"status", "agent-0123456789AB"}, 1, "", "这不是智能体的编号\n"},
      {{"resolve", "agent-0123456789ab", "--decision", "maybe"}, 1, "", "选择只能是重试（rerun）或跳过（skip）。\n"},
      {{"panel", "--hosts"}, 2, "", "用法：tembra agent panel <编号>\n"},
      {{"stop"}, 2, "", "用法：tembra agent stop <编号>\n"},
      {{"resume", "x", "y"}, 2, "", "用法：tembra agent resume <编号>\n"},
      {{"exec"}, 2, "", "用法：tembra agent exec <编号>\n"},
      {{"exec", "agent-0123456789ab", "agent-0123456789ac"}, 2, "", "用法：tembra agent exec <编号>\n"},
      {{"exec", "-json", "agent-0123456789ab"}, 1, "", "没有这个智能体。\n"},
      {{"run"}, 1, "", "请用一句话描述要做的事。\n"},
      {{"run", "--max-steps", "x", "t"}, 2, "", "参数不对：-max-steps 的值“x”不对。\n"},
      {{"list", "--json"}, 0, "null\n", ""},
      {{"list"}, 0, "还没有智能体。用 tembra agent run 任务 开始一个。\n", ""},
  };
  for (const auto& c : cases) {
    Ran r = agentCmd(h, c.args);
    EXPECT_EQ(r.code, c.code) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
  }
  hiveRootfsBuild() = savedBuild;
}

// "-h" anywhere after a sub-word shows that sub-word's rows of the usage and its flags,
// on standard output, and does nothing else.
TEST(CLIAgent, EverySubWordShowsItsFlags) {
  Hive h;
  // Catches a start that help might cause by mistake; the list must still be empty at the end.
  NoExecutor none;
  const std::string json = "  -json\n    \t打印成 JSON\n";
  // The word in back quotes in a flag's description becomes the name of its value, which is how
  // "几`次`" turns into "-max-steps 次". The flags are listed by name and not in the order they were
  // declared.
  const std::string run =
      "用法：\n"
      "  tembra agent run <任务>            在后台开始一个智能体（任务用一句话写）；加 --wait 就在这里等它做完\n"
      "  -json\n    \t打印成 JSON\n"
      "  -max-credits 积分\n    \t这次最多花多少积分\n"
      "  -max-steps 次\n    \t最多调用模型几次（不填是 50）\n"
      "  -max-tokens 令牌\n    \t最多用多少模型令牌（不填是 200000）\n"
      "  -template 卡片\n    \t场景卡片：convert_document, general, organize_photos, summarize_table, "
      "write_letter\n"
      "  -unsafe-no-isolation\n    \t命令不隔离，直接作为普通进程运行：只用于你信得过的代码\n"
      "  -wait\n    \t在这里等智能体停下，然后打印结果\n";
  struct helpCase {
    std::vector<std::string> args;
    std::string out;
  };
  // "-decision" has no back-quoted word, so it shows the general 文字 for its value. "setup" has no
  // flag list because it is given no flag set, and "exec" shows the bare ID form because the usage
  // text has no row for it.
  const std::vector<helpCase> cases = {
      {{"run", "-h"}, run},
      {{"run", "整理", "--help", "照片"}, run},
      {{"list", "-h"}, "用法：\n  tembra agent list                  列出这台电脑上的智能体\n" + json},
      {{"status", "-h"}, "用法：\n  tembra agent status <编号>         看进度和结果\n" + json},
      {{"status", "-help", "agent-0123456789ab"}, "用法：\n  tembra agent status <编号>         看进度和结果\n" + json},
      {{"resolve", "-h"},
       "用法：\n  tembra agent resolve <编号> --decision rerun|skip   它在等你决定时，选择重试或跳过\n"
       "  -decision 文字\n    \trerun（重试）或 skip（跳过）\n" + json},
      {{"stop", "-h"}, "用法：\n  tembra agent stop <编号>           停下来（进度保存，之后可以接着做）\n" + json},
      {{"resume", "-h"}, "用法：\n  tembra agent resume <编号>         接着做（从上次保存的那一步开始）\n" + json},
      {{"panel", "-h"},
       "用法：\n  tembra agent panel <编号>          设备面板：计算时间、存储、出网、模型令牌；--hosts "
       "看每一步在哪台电脑上做\n"
       "  -hosts\n    \t列出每一步是在哪台电脑上做的\n" + json},
      {{"setup", "-h"},
       "用法：\n  tembra agent setup                 安装沙箱用的 Linux 环境（约 220 MB；第一次运行智能体时也会自动安装）\n"},
      {{"exec", "-h"}, "用法：\n  tembra agent exec <编号>\n" + json},
  };
  for (const auto& c : cases) {
    Ran r = agentCmd(h, c.args);
    EXPECT_EQ(r.code, 0) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, "") << ::testing::PrintToString(c.args);
  }
  EXPECT_TRUE(none.started.empty()) << "help starts nothing";
  // "setup -h" and "run -h" must return before the step that would create this folder.
  EXPECT_FALSE(base::fs::Exists(h.dir.Path("hive/rootfs"))) << "help installs nothing";
}

TEST(CLIAgent, MixedFlagsAndWords) {
  base::flag::FlagSet fs("agent test", base::flag::ErrorPolicy::kContinueOnError);
  std::ostringstream sink;
  fs.SetOutput(sink);
  bool json = false;
  std::string decision;
  fs.BoolVar(&json, "json", false, "");
  fs.StringVar(&decision, "decision", "", "");
  // Covers a flag between words, a value joined with "=", and "--", which ends the flags so that
  // "-d" is kept as a word and not refused as an unknown flag.
  auto pos = parseMixed(fs, {"a", "--json", "b", "-decision=skip", "c", "--", "-d"});
  ASSERT_TRUE(pos) << pos.error().message();
  EXPECT_EQ(*pos, (std::vector<std::string>{"a", "b", "c", "-d"}));
  EXPECT_TRUE(json);
  EXPECT_EQ(decision, "skip");

  // The same two words in both orders have to give the same ID and the same json value.
  agentArgs before = agentFlags("status", {"--json", "agent-0123456789ab"}, true);
  agentArgs after = agentFlags("status", {"agent-0123456789ab", "--json"}, true);
  EXPECT_FALSE(before.err);
  EXPECT_EQ(before.id, after.id);
  EXPECT_TRUE(before.json && after.json);
}

TEST(CLIAgent, RunInTheBackground) {
  Hive h;
  NoExecutor ex;
  hiverig::PathWith path(false);
  // The flag and its value stand between two words of the task. The words are joined to "整理 照片",
  // and the template then wraps them in its own sentence, as the expected task shows.
  Ran r = agentCmd(h, {"run", "整理", "--template", "organize_photos", "照片", "--unsafe-no-isolation"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(ex.started.size(), 1u);
  // The recorded ID is the only independent source for the expected output, since the ID is new in
  // each run.
  const std::string id = ex.started[0];
  const std::string task =
      "请整理 input 文件夹里的照片：整理 照片。把整理好的结果放到 output 文件夹；拍糊的照片单独放在 output/模糊 "
      "里。最后用一段话说明做了什么。";
  EXPECT_EQ(r.out, "已在后台开始：" + task + "\n编号：" + id + "\n看进度：tembra agent status " + id + "\n");
  auto a = hiveOpen(ctx(), *h.store, id);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->a.Task, task);
  // "--unsafe-no-isolation" selects the plain process cell, and this is read back from the stored
  // agent and not from the output.
  EXPECT_EQ(a->a.Cell, "process");

  // Mixes the accepted spellings: one dash or two, and a value joined with "=" or given as the
  // next word.
  Ran limits = agentCmd(h, {"run", "--json", "--max-steps=7", "--max-credits", "0.2", "-unsafe-no-isolation", "t"});
  ASSERT_EQ(limits.code, 0) << limits.err;
  auto shown = nlohmann::json::parse(limits.out);
  EXPECT_EQ(shown["id"], ex.started[1]);
  EXPECT_EQ(shown["state"], "running");
  EXPECT_EQ(shown["message"], "已在后台开始。");
  EXPECT_EQ(shown["task"], "t");
  // Parsing would accept any layout, so this line checks the two-blank indent and that the ID
  // comes first.
  EXPECT_TRUE(limits.out.starts_with("{\n  \"id\": "));
  auto b = hiveOpen(ctx(), *h.store, ex.started[1]);
  EXPECT_EQ(b->a.MaxSteps, 7);
  // No token limit was given, yet it is not the default of 200000, because the credit limit lowers
  // it. The value fits the rate in the panel test below: at 0.003 credits for 1500 tokens, 0.2
  // credits buy 100000.
  EXPECT_EQ(b->a.MaxTokens, 100000);

  // Without the flag the run needs runsc. The refusal comes from the start itself, since the step
  // that installs the root file system returns quietly when runsc is not found, and no third
  // executor is started.
  Ran isolated = agentCmd(h, {"run", "t"});
  EXPECT_EQ(isolated.code, 1);
  EXPECT_EQ(isolated.err, "没有找到 gVisor（runsc），还不能用安全沙箱运行智能体。\n");
  EXPECT_EQ(ex.started.size(), 2u);
}

TEST(CLIAgent, ListStatusStopAndResolve) {
  Hive h;
  NoExecutor ex;
  AgentRig a(h, "整理照片");
  a.started();
  Ran list = agentCmd(h, {"list"});
  // "paused" has six characters, so two blanks of padding and one separating blank follow it.
  EXPECT_EQ(list.out, a.id + "  paused   整理照片\n");
  Ran listJSON = agentCmd(h, {"list", "--json"});
  EXPECT_EQ(nlohmann::json::parse(listJSON.out)[0]["state"], "paused");

  Ran st = agentCmd(h, {"status", a.id});
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(st.out, a.id + "：已暂停，进度已保存，可以接着做。\n任务：整理照片\n步数 0，模型令牌 0\n接着做：tembra agent resume " +
                        a.id + "\n");
  // Compares two whole outputs, so a flag read only in front of the ID would show up as a
  // difference.
  EXPECT_EQ(agentCmd(h, {"status", "--json", a.id}).out, agentCmd(h, {"status", a.id, "--json"}).out);

  // Stopping an agent that is already paused is no error and leaves the same message.
  Ran stop = agentCmd(h, {"stop", a.id});
  EXPECT_EQ(stop.code, 0);
  EXPECT_EQ(stop.out, a.id + "：已暂停，进度已保存，可以接着做。\n");

  // Blocked on a command that was cut off: the decision is journaled, then it resumes.
  {
    // The inner block closes the journal before the next command opens the agent, so the test
    // holds no handle on it meanwhile.
    agent::Journal j = a.journal();
    ASSERT_TRUE(j.append(ctx(), "blocked", agent::blockedBody{.call_id = "c1", .reason = "cut off"}.toJSON()));
  }
  Ran blocked = agentCmd(h, {"status", a.id});
  EXPECT_NE(blocked.out.find("需要你决定：tembra agent resolve " + a.id + " --decision rerun|skip\n"), std::string::npos)
      << blocked.out;
  Ran resolved = agentCmd(h, {"resolve", a.id, "--decision", "skip"});
  ASSERT_EQ(resolved.code, 0) << resolved.err;
  // The state is paused and not running, because the executor was only recorded and never ran.
  EXPECT_EQ(resolved.out, a.id + "：已暂停，进度已保存，可以接着做。\n");
  // The decision must be the last entry: the resume that follows it adds none of its own here.
  EXPECT_EQ(a.kinds().back(), "resolve");
  // Exactly one start, the one from resolve; list, status and stop must not start anything.
  EXPECT_EQ(ex.started, std::vector<std::string>{a.id});
  // The first decision has lifted the block, so a second one has nothing to answer and ends with
  // 1.
  Ran again = agentCmd(h, {"resolve", a.id, "--decision", "skip"});
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "这个智能体现在不需要你决定。\n");
}

TEST(CLIAgent, PanelColumnsCountCharacters) {
  UTC utc;
  Hive h;
  AgentRig a(h);
  base::FakeClock clock(base::Time::Unix(1'700'000'000));  // 22:13:20 UTC
  {
    // The agent is opened directly so that the journal can be given the fake clock, which makes
    // the times and the computing time below exact.
    auto sess = hiveOpen(ctx(), *h.store, a.id);
    ASSERT_TRUE(sess);
    auto j = agent::OpenJournal(ctx(), sess->store, sess->keys, a.id, clock);
    ASSERT_TRUE(j);
    // Entries after the claim are put down to its host. The claim itself gets no row in the host
    // list.
    ASSERT_TRUE(j->append(ctx(), "claim", agent::claimBody{"host-b"}.toJSON()));
    const agent::modelBody said{.message = {.role = "assistant", .content = "x"}, .usage = {.total_tokens = 1500}};
    ASSERT_TRUE(j->append(ctx(), "model", said.toJSON()));
    ASSERT_TRUE(j->append(ctx(), "intent", agent::intentBody{.call_id = "c1", .command = "x"}.toJSON()));
    // The time between the intent and its tool entry is the computing time, 1.25 seconds. It also
    // moves the clock to 22:13:21.25, shown as 22:13:21.
    clock.Advance(base::kMillisecond * 1250);
    ASSERT_TRUE(j->append(ctx(), "tool", agent::toolBody{.call_id = "c1", .result = {}}.toJSON()));
  }
  Ran p = agentCmd(h, {"panel", a.id, "--hosts"});
  ASSERT_EQ(p.code, 0) << p.err;
  // The sums below are written as padding, separator and right alignment. For 存储, two characters
  // leave six blanks of eight, one blank separates, and "0" leaves eleven of twelve. Counting
  // bytes would go wrong, since each of these characters takes three bytes in UTF-8.
  auto sp = [](size_t n) { return std::string(n, ' '); };
  // "%-8s %12s %-4s" in characters: a four-character label takes four blanks.
  EXPECT_EQ(p.out, "设备面板 " + a.id + "（paused）\n" +
                       "  计算时间" + sp(4 + 1 + 8) + "1.25 秒" + sp(3 + 2) + "积分 0.001（估算）\n" +
                       "  存储" + sp(6 + 1 + 11) + "0 字节" + sp(2 + 2) + "积分 0.000（估算）\n" +
                       "  出网流量" + sp(4 + 1 + 11) + "0 字节" + sp(2 + 2) + "积分 0.000（估算）\n" +
                       "  模型令牌" + sp(4 + 1 + 8) + "1500 个" + sp(3 + 2) + "积分 0.003（估算）\n" +
                       "  积分单价是占位值，等定价确定后替换；数字不是账单。\n" +
                       "  22:13:20 model" + sp(7 + 1) + "host-b\n" +
                       "  22:13:20 intent" + sp(6 + 1) + "host-b\n" +
                       "  22:13:21 tool" + sp(8 + 1) + "host-b\n");
  // Without "--hosts" the time column must be missing altogether.
  Ran plain = agentCmd(h, {"panel", a.id});
  EXPECT_EQ(plain.out.find("22:13"), std::string::npos);
  Ran j = agentCmd(h, {"--json", "panel"});
  EXPECT_EQ(j.code, 2) << "the sub-word comes first";
  auto shown = nlohmann::json::parse(agentCmd(h, {"panel", "--json", a.id}).out);
  EXPECT_EQ(shown["items"][0]["label"], "计算时间");
}

TEST(CLIAgent, PanelHostUnknownBeforeAnyClaim) {
  UTC utc;
  Hive h;
  AgentRig a(h);
  base::FakeClock clock(base::Time::Unix(1'700'000'000));
  {
    auto sess = hiveOpen(ctx(), *h.store, a.id);
    auto j = agent::OpenJournal(ctx(), sess->store, sess->keys, a.id, clock);
    // The journal has no claim before this entry, so there is no host to name and the row must say
    // 未知.
    ASSERT_TRUE(j->append(ctx(), "intent", agent::intentBody{.call_id = "c1", .command = "x"}.toJSON()));
  }
  Ran p = agentCmd(h, {"panel", "--hosts", a.id});
  EXPECT_NE(p.out.find("\n  22:13:20 intent" + std::string(7, ' ') + "未知\n"), std::string::npos) << p.out;
}

// "--wait" runs the agent in this process and prints how it ended; a run that failed
// exits 1 whatever status it left.
TEST(CLIAgent, RunAndWait) {
  Hive h;
  // One quick retry, so the failing run does not wait out the usual back-off.
  struct restore {
    // The saved function is taken when the object is created, before the replacement below, and
    // put back by the destructor even if an ASSERT leaves the test early.
    NewHiveModelFunc saved = newHiveModel();
    ~restore() { newHiveModel() = saved; }
  } restored;
  newHiveModel() = [](Store& s, const HiveAgent&) -> base::Result<std::shared_ptr<agent::Model>> {
    auto m = gatewayModel(s);
    if (!m) return m;
    // The cast pointer shares the object that m holds, so the settings changed through chat also
    // apply to the model that is returned.
    auto chat = std::dynamic_pointer_cast<agent::ChatModel>(*m);
    chat->Tries = 2;
    chat->Backoff = base::kMillisecond * 10;
    return m;
  };
  // The first scripted answer asks for a shell command and the second ends the run with a text,
  // which becomes the result.
  h.script({hiverig::shell("printf hi > made.txt"), hiverig::say("写好了")});
  Ran done = agentCmd(h, {"run", "--wait", "--unsafe-no-isolation", "写个文件"});
  EXPECT_EQ(done.code, 0) << done.err;
  EXPECT_EQ(done.err, "");
  const size_t open = done.out.find("（编号 ");
  ASSERT_NE(open, std::string::npos) << done.out;
  // The ID has 18 characters: "agent-" is six and twelve more follow. It is cut from the output
  // because the command creates it; the offset counts bytes, as find does.
  const std::string id = done.out.substr(open + std::string("（编号 ").size(), 18);
  EXPECT_EQ(done.out, "开始做：写个文件（编号 " + id + "）\n" + id + "：已完成。\n结果：\n写好了\n");
  EXPECT_EQ(h.read(h.agentFile(id, "workspace/made.txt")), "hi");

  base::http::Client http;
  // A hundred error answers are far more than the two tries allowed, so no retry can succeed.
  hiverig::json boom = {{"path", "/v1/chat/completions"}, {"status", 500}, {"body", "boom"}, {"count", 100}};
  ASSERT_EQ(http.Post(ctx(), h.url + "/standin/script", "application/json", boom.dump())->status(), 200);
  Ran failed = agentCmd(h, {"run", "--wait", "--unsafe-no-isolation", "--json", "写个文件"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_NE(failed.err, "") << "the run's error is shown";
  // The whole output must parse, which also shows that the opening line is left out under
  // "--json". The error text goes to standard error.
  auto st = nlohmann::json::parse(failed.out);
  EXPECT_EQ(st["state"], "failed");
  EXPECT_EQ(st["message"], "运行中出了错。进度已保存，可以接着做。");
}

// Signed out, "agent run" says what needs the account and what does not, waiting or not;
// nothing is created.
TEST(CLIAgent, SignedOutRunSaysWhatNeedsAnAccount) {
  Hive h;
  // Removing the key file signs the rig out.
  ASSERT_TRUE(base::fs::Remove(h.dir.Path("api.key")));
  // The two forms take different ways through the command, one starting in the background and one
  // creating the agent in this process, and both must end in the same message.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"run", "做"}, std::vector<std::string>{"run", "--wait", "做"}}) {
    Ran r = agentCmd(h, words);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "还没有登录。tembra agent run 的任务用网络上的模型来做，需要 Tembra 账号：先打开Tembra注册或登录。"
              "登录后也可以在 Tembra 的 Bots 页面点“+ 新 Bot”，模型选“本机模型”，用这台电脑上的模型来做，不花网络上的额度。\n");
  }
  EXPECT_FALSE(base::fs::Exists(h.dir.Path("hive/agents")));
}

// "模型令牌" counts what the answers' usage says, also from a server that sends only the
// two parts (50 + 20 a step).
TEST(CLIAgent, StatusCountsTheAnswersTokens) {
  Hive h;
  // Takes the answer by value, so the usage can be replaced and the changed copy returned. There
  // is no total among the numbers, so the sum has to be worked out from the two parts.
  auto parts = [](hiverig::json a) {
    a["usage"] = {{"prompt_tokens", 50}, {"completion_tokens", 20}};
    return a;
  };
  h.script({parts(hiverig::shell("true")), parts(hiverig::say("好了"))});
  Ran done = agentCmd(h, {"run", "--wait", "--unsafe-no-isolation", "做"});
  ASSERT_EQ(done.code, 0) << done.err;
  const std::string id = done.out.substr(done.out.find("（编号 ") + std::string("（编号 ").size(), 18);
  Ran st = agentCmd(h, {"status", id});
  // Two answers of 50 + 20 tokens make 140, and each answer counts as one step.
  EXPECT_NE(st.out.find("步数 2，模型令牌 140\n"), std::string::npos) << st.out;
  Ran panel = agentCmd(h, {"panel", "--json", id});
  auto j = nlohmann::json::parse(panel.out);
  // Counts the matches, because a panel without the "tokens" item would otherwise pass with no
  // value compared.
  int found = 0;
  for (const auto& i : j["items"]) {
    if (i["key"] != "tokens") continue;
    found++;
    EXPECT_EQ(i["value"], 140) << panel.out;
  }
  EXPECT_EQ(found, 1) << panel.out;
}

#ifdef CORE_PATH
// The built core hands "agent" to this command.
TEST(CLIAgent, TheCoreRunsTheWord) {
  // A fresh folder holds no agents, so the list below is known to be empty.
  base::fs::TempDir dir;
  struct coreCase {
    std::vector<std::string> words;
    int code;
    std::string out;
  };
  // The unknown word has an empty expected output because its usage text goes to standard error.
  const std::vector<coreCase> cases = {
      {{"agent"}, 0, kAgentUsage},
      {{"agent", "frob"}, 2, ""},
      {{"agent", "list"}, 0, "还没有智能体。用 tembra agent run 任务 开始一个。\n"},
  };
  for (const auto& c : cases) {
    // "-data" comes before the agent words, since it belongs to the core and not to the command.
    std::vector<std::string> args = {"-data", dir.path()};
    args.insert(args.end(), c.words.begin(), c.words.end());
    auto r = base::proc::Run(ctx(), {.path = CORE_PATH, .args = args});
    EXPECT_EQ(r.status.code, c.code) << ::testing::PrintToString(c.words);
    EXPECT_EQ(r.output, c.out) << ::testing::PrintToString(c.words);
  }
}
#endif

}  // namespace
}  // namespace client
