/*
 * Carries out the command line's agent words. The first word selects a handler, which parses the
 * remaining words with flags and positional words mixed, calls the hive functions on the shared
 * store and prints the outcome as text or JSON. What a handler returns is the exit code of the
 * command. The run word either starts an executor in the background or does the work in this
 * process, while exec runs an agent that already exists, by its ID.
 */
#include "client/hive/cli_agent.h"

#include <time.h>

#include <algorithm>
#include <ostream>
#include <streambuf>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/json.h"
#include "base/proc.h"
#include "base/strings.h"
#include "client/agents/hive_agent.h"
#include "client/agents/hive_error.h"
#include "client/agents/hive_run.h"
#include "client/clibase/cli_flags.h"
#include "client/clibase/cli_text.h"
#include "client/system/stop_signal.h"
#include "client/vm/rootfs_setup.h"

namespace client {

// subUsage picks rows out of this text by their prefix, so a row must begin with two blanks,
// "tembra agent", its sub-word and a blank to appear in that sub-word's help.
const char* const kAgentUsage =
    "用法：tembra agent <命令>\n"
    "\n"
    "  tembra agent run <任务>            在后台开始一个智能体（任务用一句话写）；加 --wait 就在这里等它做完\n"
    "  tembra agent list                  列出这台电脑上的智能体\n"
    "  tembra agent status <编号>         看进度和结果\n"
    "  tembra agent resolve <编号> --decision rerun|skip   它在等你决定时，选择重试或跳过\n"
    "  tembra agent stop <编号>           停下来（进度保存，之后可以接着做）\n"
    "  tembra agent resume <编号>         接着做（从上次保存的那一步开始）\n"
    "  tembra agent panel <编号>          设备面板：计算时间、存储、出网、模型令牌；--hosts 看每一步在哪台电脑上做\n"
    "  tembra agent setup                 安装沙箱用的 Linux 环境（约 " HIVE_ROOTFS_SIZE "；第一次运行智能体时也会自动安装）\n"
    "\n"
    "所有命令都加 --json 可以得到结构化结果。\n";

namespace {

constexpr std::string_view kJSONWords = "打印成 JSON";

// Where the flag sets' own messages and flag lists go: nowhere.
std::ostream& discard() {
  // A stream without a buffer is in a failed state from the start, so whatever is written to it is
  // dropped. It is static because the flag sets get a reference that must outlive this call.
  static std::ostream sink(nullptr);
  return sink;
}

std::string indented(const nlohmann::ordered_json& j) { return base::json::Indented(j, "  ") + "\n"; }

int fail(std::ostream& err, const base::Error& e) {
  err << e.message() << "\n";
  return 1;
}

// What "-h" shows for a sub-word: its rows of the usage text, or its bare form for the
// word that has none, and then its flags.
std::string subUsage(std::string_view sub, base::flag::FlagSet* fs) {
  // The blank at the end keeps a sub-word from matching a longer one that begins with the same
  // letters.
  const std::string lead = "  tembra agent " + std::string(sub) + " ";
  std::string rows;
  std::string_view text = kAgentUsage;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    // A last line without a newline ends at the text's end; at then becomes size + 1, which ends
    // the loop.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.starts_with(lead)) rows.append(line).push_back('\n');
    at = end + 1;
  }
  // "exec" has no row in the usage text, so its help is built here from the ID form.
  if (rows.empty()) rows = fmt::format("  tembra agent {} <编号>\n", sub);
  return "用法：\n" + rows + (fs != nullptr ? flagList(*fs) : std::string());
}

// A sub-word's flag error: asked-for help goes to standard output with 0, anything else
// to standard error with 2.
int flagError(const agentArgs& f, std::ostream& out, std::ostream& err) {
  // Help is tested before the error because a request for help sets both fields of f.
  if (!f.help.empty()) {
    out << f.help;
    return 0;
  }
  err << f.err->message() << "\n";
  return 2;
}

// Built from the template table, so the help for "--template" follows the table when it changes.
std::string templateKeys() {
  std::string keys;
  for (const auto& [k, v] : hiveTaskTemplates()) keys += (keys.empty() ? "" : ", ") + k;
  return keys;
}

// Hours, minutes and seconds of local time.
std::string localClock(base::Time t) {
  const time_t secs = time_t(t.UnixSeconds());
  struct tm tm {};
  // A time that cannot be converted still gives eight characters, so the panel's columns stay in
  // line.
  if (::localtime_r(&secs, &tm) == nullptr) return "??:??:??";
  return fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Only a run that will ask for the gVisor cell needs the root, and only a signed-in
// person's run gets that far.
base::Result<void> ensureRootfs(const base::Context& ctx, Store& store, const HiveStart& req, std::ostream& out) {
  // A blank task, a missing key or a missing runsc is let through here on purpose of order: the
  // start that follows refuses it with its own message, and the person does not sit through an
  // installation first.
  if (req.Unsafe || base::TrimSpace(req.Task).empty() || store.Key().empty() || hiveRootfsReady(store.Dir()) || !base::proc::LookPath("runsc")) {
    return base::Ok();
  }
  out << "第一次运行智能体，先安装沙箱用的 Linux 环境：\n" << std::flush;
  return HiveInstallRootfs(ctx, store.Dir(), SetupPrinter(out));
}

// What stops a signed-out run: the command's agents use the network's models, which need
// the account. A Bot on this computer's own model spends no credits, but the pages show
// the Bots view only to a signed-in person, so that is where the message sends them.
inline constexpr const char* kSignedOutRun =
    "还没有登录。tembra agent run 的任务用网络上的模型来做，需要 Tembra 账号：先打开Tembra注册或登录。"
    "登录后也可以在 Tembra 的 Bots 页面点“+ 新 Bot”，模型选“本机模型”，用这台电脑上的模型来做，不花网络上的额度。";

int failRun(std::ostream& err, const base::Error& e) {
  // Just this one code gets the longer text; other errors keep their own message.
  if (auto h = AsHiveError(e); h && h->Code == "not_signed_in") {
    err << kSignedOutRun << "\n";
    return 1;
  }
  return fail(err, e);
}

int agentRun(const base::Context& ctx, Store& store, const std::vector<std::string>& words, std::ostream& out,
             std::ostream& err) {
  base::flag::FlagSet fs("agent run", base::flag::ErrorPolicy::kContinueOnError);
  // Must come before parsing, or the flag set's messages would be printed next to the ones written
  // below.
  fs.SetOutput(discard());
  bool wait = false, json = false, unsafe = false;
  int64_t maxSteps = 0, maxTokens = 0;
  double maxCredits = 0;
  std::string tmpl;
  fs.BoolVar(&wait, "wait", false, "在这里等智能体停下，然后打印结果");
  fs.BoolVar(&json, "json", false, kJSONWords);
  fs.BoolVar(&unsafe, "unsafe-no-isolation", false, "命令不隔离，直接作为普通进程运行：只用于你信得过的代码");
  fs.Int64Var(&maxSteps, "max-steps", 0, "最多调用模型几`次`（不填是 50）");
  fs.Int64Var(&maxTokens, "max-tokens", 0, "最多用多少模型`令牌`（不填是 200000）");
  fs.Float64Var(&maxCredits, "max-credits", 0, "这次最多花多少`积分`");
  fs.StringVar(&tmpl, "template", "", "场景`卡片`：" + templateKeys());
  auto pos = parseMixed(fs, words);
  // Asked-for help arrives as a parse error too, so it is sorted out before the real errors and
  // ends with 0.
  if (!pos && pos.error().is(base::flag::ErrHelp)) {
    out << subUsage("run", &fs);
    return 0;
  }
  if (!pos) {
    err << "参数不对：" << flagFailure(fs) << "\n";
    return 2;
  }
  std::string task;
  // The task need not be quoted: the words 整理 and 照片 become "整理 照片", with one blank between them.
  // Without words the task stays empty and the start below refuses it.
  for (size_t i = 0; i < pos->size(); ++i) task += (i > 0 ? " " : "") + (*pos)[i];
  const HiveStart req{.Task = task,
                      .Template = tmpl,
                      .Unsafe = unsafe,
                      .MaxSteps = maxSteps,
                      .MaxTokens = maxTokens,
                      .MaxCredits = maxCredits};

  // The first run installs the sandbox's root file system, as the usage line promises.
  if (auto ok = ensureRootfs(ctx, store, req, json ? err : out); !ok) {
    // The installation's progress went to err under "--json", which leaves standard output to the
    // JSON alone. A failed installation ends the command before an agent is created.
    err << ok.error().message() << "\n";
    return 1;
  }

  if (!wait) {
    auto started = HiveStartRun(store, req);
    if (started.err) return failRun(err, *started.err);
    const HiveAgent& a = started.agent;
    if (!json) {
      out << fmt::format("已在后台开始：{}\n编号：{}\n看进度：tembra agent status {}\n", a.Task, a.ID, a.ID);
      return 0;
    }
    // This status is put together from the start's result and not read back, so its state is
    // "running" however far the executor has got.
    HiveStatus st;
    st.ID = a.ID;
    st.Task = a.Task;
    st.Created = a.Created;
    st.State = "running";
    return agentPrint(out, true, "已在后台开始。", st);
  }

  // Creates the agent without an executor process; HiveExec below runs it in this one.
  auto a = HiveNew(store, req);
  if (!a) return failRun(err, a.error());
  if (!json) out << fmt::format("开始做：{}（编号 {}）\n", a->Task, a->ID);
  // The run can take long, so the line with the ID is pushed out before it begins.
  out.flush();
  // Ctrl-C stops the agent as "agent stop" does: its sandbox ends with the cancelled
  // command, and the agent is left paused, to be resumed.
  StopSignal stop;
  agent::LeasedRun run = HiveExec(stop.Context(), store, a->ID);
  // Read before Stop(), so that nothing Stop() does to the context can pass for a request by the
  // person.
  const bool stopped = stop.Context().Err().has_value();
  stop.Stop();
  // After a stop the error is only the consequence of the cancellation, and is not shown. A
  // HiveError is not printed here either, but it still makes the exit code 1 below.
  if (run.error && !stopped && !AsHiveError(*run.error)) err << run.error->message() << "\n";
  // Reads with ctx, because the context of the stop signal is already cancelled after Ctrl-C.
  auto st = HiveGet(ctx, store, a->ID);
  // If the status cannot be read, the ID alone is shown, with an empty message.
  const HiveStatus shown = st ? *st : HiveStatus{.ID = a->ID};
  agentPrint(out, json, shown.Message, shown);
  // A run that failed is not a success, whatever status it left behind; one the person
  // stopped did what was asked.
  return run.error && !stopped ? 1 : 0;
}

int agentList(const base::Context& ctx, Store& store, const std::vector<std::string>& words, std::ostream& out,
              std::ostream& err) {
  agentArgs f = agentFlags("list", words, false);
  if (f.err) return flagError(f, out, err);
  auto all = HiveList(ctx, store);
  if (!all) return fail(err, all.error());
  if (f.json) {
    nlohmann::ordered_json j;  // null for no agents
    // The first push_back turns the null value into an array.
    for (const auto& s : *all) j.push_back(s.ToJSON());
    out << indented(j);
    return 0;
  }
  if (all->empty()) out << "还没有智能体。用 tembra agent run 任务 开始一个。\n";
  // Pads the state to eight characters plus one blank: "paused" has six, so three blanks follow
  // it.
  for (const auto& s : *all) out << s.ID << "  " << padRight(s.State, 8) << " " << s.Task << "\n";
  return 0;
}

int agentStatus(const base::Context& ctx, Store& store, const std::vector<std::string>& words, std::ostream& out,
                std::ostream& err) {
  agentArgs f = agentFlags("status", words, true);
  if (f.err) return flagError(f, out, err);
  auto s = HiveGet(ctx, store, f.id);
  if (!s) return fail(err, s.error());
  if (f.json) return agentPrint(out, true, s->Message, *s);
  out << fmt::format("{}：{}\n任务：{}\n", s->ID, s->Message, s->Task);
  out << fmt::format("步数 {}，模型令牌 {}\n", s->Steps, s->Tokens);
  // A blocked agent waits for a decision, so it is pointed to resolve; paused and failed ones are
  // pointed to resume. Other states get no hint.
  if (s->State == "blocked") out << fmt::format("需要你决定：tembra agent resolve {} --decision rerun|skip\n", s->ID);
  if (s->State == "paused" || s->State == "failed") out << fmt::format("接着做：tembra agent resume {}\n", s->ID);
  if (!s->Result.empty()) out << "结果：\n" << s->Result << "\n";
  return 0;
}

int agentResolve(const base::Context& ctx, Store& store, const std::vector<std::string>& words, std::ostream& out,
                 std::ostream& err) {
  std::string decision;
  // The flag writes into decision by reference while agentFlags parses, so the variable has to
  // live outside the lambda.
  agentArgs f = agentFlags("resolve", words, true, [&](base::flag::FlagSet& fs) {
    fs.StringVar(&decision, "decision", "", "rerun（重试）或 skip（跳过）");
  });
  if (f.err) return flagError(f, out, err);
  // The value of the decision is judged by HiveResolve and not by the flag parsing, so "maybe"
  // ends with 1 and not 2. The decision has to be recorded before HiveResume, which would
  // otherwise meet an agent that is still blocked.
  if (auto ok = HiveResolve(ctx, store, f.id, decision); !ok) return fail(err, ok.error());
  HiveResumed r = HiveResume(ctx, store, f.id);
  if (r.err) return fail(err, *r.err);
  return agentPrint(out, f.json, r.status.Message, r.status);
}

int agentResume(const base::Context& ctx, Store& store, const std::vector<std::string>& words, std::ostream& out,
                std::ostream& err) {
  agentArgs f = agentFlags("resume", words, true);
  if (f.err) return flagError(f, out, err);
  HiveResumed r = HiveResume(ctx, store, f.id);
  if (r.err) return fail(err, *r.err);
  return agentPrint(out, f.json, r.status.Message, r.status);
}

int agentStop(const base::Context& ctx, Store& store, const std::vector<std::string>& words, std::ostream& out,
              std::ostream& err) {
  agentArgs f = agentFlags("stop", words, true);
  if (f.err) return flagError(f, out, err);
  if (auto ok = HiveStop(ctx, store, f.id); !ok) return fail(err, ok.error());
  // The stop has already succeeded here, so failing to read the status does not change the exit
  // code.
  auto s = HiveGet(ctx, store, f.id);
  const HiveStatus shown = s ? *s : HiveStatus{};
  return agentPrint(out, f.json, shown.Message, shown);
}

int agentPanel(const base::Context& ctx, Store& store, const std::vector<std::string>& words, std::ostream& out,
               std::ostream& err) {
  bool hosts = false;
  agentArgs f = agentFlags("panel", words, true, [&](base::flag::FlagSet& fs) {
    fs.BoolVar(&hosts, "hosts", false, "列出每一步是在哪台电脑上做的");
  });
  if (f.err) return flagError(f, out, err);
  auto p = HivePanelFor(ctx, store, f.id, hosts);
  if (!p) return fail(err, p.error());
  if (f.json) {
    out << indented(p->ToJSON());
    return 0;
  }
  out << fmt::format("设备面板 {}（{}）\n", p->ID, p->State);
  for (const auto& i : p->Items) {
    // Only the computing time keeps decimals, such as 1.25 seconds; the other amounts are printed
    // as whole numbers, such as 1500 tokens.
    const std::string value = i.Key == "cpu" ? fmt::format("{:.2f}", i.Value) : fmt::format("{:.0f}", i.Value);
    out << "  " << padRight(i.Label, 8) << " " << padLeft(value, 12) << " " << padRight(i.Unit, 4)
        << fmt::format("  积分 {:.3f}{}\n", i.Credits, i.Estimated ? "（估算）" : "");
  }
  for (const auto& n : p->Notes) out << "  " << n << "\n";
  if (hosts) {
    for (const auto& h : p->Hosts) {
      // A step without a known host has an empty name and is shown as 未知.
      out << "  " << localClock(h.At) << " " << padRight(h.Kind, 12) << " " << (h.Host.empty() ? "未知" : h.Host)
          << "\n";
    }
  }
  return 0;
}

int agentExec(Store& store, const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  agentArgs f = agentFlags("exec", words, true);
  if (f.err) return flagError(f, out, err);
  // Told to end (SIGTERM, or Ctrl-C where it was started by hand), the executor ends its
  // sandbox with the cancelled command and exits as a stopped agent.
  StopSignal stop;
  agent::LeasedRun run = HiveExec(stop.Context(), store, f.id);
  // Tested before the error, since a cancelled run may return one as well, and being told to stop
  // counts as success with 0.
  if (stop.Context().Err()) return 0;
  if (run.error) return fail(err, *run.error);
  return 0;
}

}  // namespace

// Parse stops at the first word that is no flag. That word is taken off and parsing starts again
// behind it, until nothing is left: for "a --json b" the first round yields a, and the second
// reads the flag and yields b. The first flag error ends the loop, and the words gathered so far
// are dropped.
base::Result<std::vector<std::string>> parseMixed(base::flag::FlagSet& fs, const std::vector<std::string>& words) {
  std::vector<std::string> pos;
  std::vector<std::string> rest = words;
  while (!rest.empty()) {
    if (auto ok = fs.Parse(rest); !ok) return ok.error();
    rest = fs.Args();
    if (rest.empty()) break;
    pos.push_back(rest.front());
    rest.erase(rest.begin());
  }
  return pos;
}

// The caller must test err before it uses id: on a flag error, on help and on a wrong number of
// words, id stays empty. The flag set lives only during this call, so values leave it through out
// and through the variables that extra binds.
agentArgs agentFlags(std::string_view sub, const std::vector<std::string>& words, bool needID,
                     const std::function<void(base::flag::FlagSet&)>& extra) {
  base::flag::FlagSet fs("agent " + std::string(sub), base::flag::ErrorPolicy::kContinueOnError);
  fs.SetOutput(discard());
  agentArgs out;
  fs.BoolVar(&out.json, "json", false, kJSONWords);
  if (extra) extra(fs);
  auto pos = parseMixed(fs, words);
  if (!pos) {
    // ErrHelp is passed on as it is, while other errors are replaced by the text flagFailure makes
    // from the flag set. Only the first kind fills help, and flagError tells the two apart by
    // that.
    out.err = pos.error().is(base::flag::ErrHelp) ? pos.error() : base::Error(flagFailure(fs));
    if (pos.error().is(base::flag::ErrHelp)) out.help = subUsage(sub, &fs);
    return out;
  }
  if (needID) {
    // Two IDs are refused like none, so no word is silently ignored.
    if (pos->size() != 1) {
      out.err = base::Error(fmt::format("用法：tembra agent {} <编号>", sub));
      return out;
    }
    out.id = pos->front();
  }
  return out;
}

int agentPrint(std::ostream& out, bool json, const std::string& message, const HiveStatus& st) {
  if (json) {
    // The JSON takes its message from the status itself, so the given one is put into a copy; st
    // stays untouched.
    HiveStatus shown = st;
    shown.Message = message;
    out << indented(shown.ToJSON());
    return 0;
  }
  out << st.ID << "：" << message << "\n";
  if (!st.Result.empty()) out << "结果：\n" << st.Result << "\n";
  return 0;
}

// This build runs on Linux only, so set-up always installs the sandbox's root file system.
int agentSetup(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  return HiveSetupCommand(store, args, out, err);
}

int cliAgent(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // The context lives as long as the command. The small struct below cancels it on each way out,
  // so the returns further down need no call of their own.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  struct onReturn {
    base::CancelFunc& f;
    ~onReturn() { f(); }
  } cancelled{cancel};
  if (args.empty() || args[0] == "help") {
    out << kAgentUsage;
    return 0;
  }
  const std::string& word = args[0];
  // args[0] exists, because the empty command line has returned above.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "run") return agentRun(ctx, store, rest, out, err);
  if (word == "list") return agentList(ctx, store, rest, out, err);
  if (word == "status") return agentStatus(ctx, store, rest, out, err);
  if (word == "resolve") return agentResolve(ctx, store, rest, out, err);
  if (word == "resume") return agentResume(ctx, store, rest, out, err);
  if (word == "stop") return agentStop(ctx, store, rest, out, err);
  if (word == "panel") return agentPanel(ctx, store, rest, out, err);
  // Has to stand before the plain "setup" below, which passes its words on to the installation. No
  // flag set is at hand for it here, so its help is the usage row alone.
  if (word == "setup" && std::any_of(rest.begin(), rest.end(), [](const std::string& w) {
        return w == "-h" || w == "-help" || w == "--h" || w == "--help";
      })) {
    out << subUsage("setup", nullptr);
    return 0;
  }
  if (word == "setup") return agentSetup(store, rest, out, err);
  if (word == "exec") return agentExec(store, rest, out, err);
  // A flag in first place, such as "--json panel", ends here too, because the first word must be a
  // sub-word.
  err << kAgentUsage;
  return 2;
}

}  // namespace client
