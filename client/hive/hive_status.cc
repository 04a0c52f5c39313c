/*
 * Turns what an agent leaves behind (its journal, lease, process marks and error file) into a
 * status for people, and acts on that status. HiveGet does the deriving and the rest leans on it:
 * the list calls it per folder, resuming calls it before and after a start, and the panel takes
 * its state and token count from it. The state is worked out anew on each call, and nothing here
 * stores it. Deciding a blocked step goes straight to the journal instead, so a later HiveGet sees
 * the answer there. The ToJSON methods then shape the results for output.
 */
#include "client/hive/hive_status.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "agent/cell/disk.h"
#include "agent/loop/panel.h"
#include "agent/loop/result.h"
#include "agent/store/lease.h"
#include "agent/tools/activity.h"
#include "base/fs.h"
#include "base/strings.h"
#include "client/agents/hive_agent.h"
#include "client/agents/hive_error.h"
#include "client/agents/hive_run.h"

namespace client {
namespace {

// Reads State and ErrorCode, so both must be set before the call. An unlisted error code gets the
// general "progress is saved" text, and a state not named here is worded as running. When a local
// executor and another machine's lease exist together, the other machine's wording wins.
std::string stateMessage(const HiveStatus& s, bool elsewhere) {
  if (s.State == "new") return "还没有开始。";
  if (s.State == "done") return "已完成。";
  if (s.State == "failed") {
    if (s.ErrorCode == "taken_over") return "已在另一台电脑上接着做，这里不再继续。";
    if (s.ErrorCode == "held_elsewhere") return "另一台电脑正在做这件事，稍后再试。";
    if (s.ErrorCode == "no_local_model") return std::string(kNoLocalModelText);
    return "运行中出了错。进度已保存，可以接着做。";
  }
  if (s.State == "paused") return "已暂停，进度已保存，可以接着做。";
  if (s.State == "blocked") return "有一步在中途被打断，它可能已经生效了。请选择：重试，或者跳过。";
  return elsewhere ? "正在运行（在另一台电脑上接着做）。" : "正在运行。";
}

// Chooses the advice from the cell alone: "process" gives skip, and every other value gives rerun.
// The reason code is fixed, whatever reason the journal entry carries.
HiveBlocked blockedFor(std::string_view cell) {
  HiveBlocked b{.ReasonCode = "command_cut_off", .Options = {"rerun", "skip"}};
  if (cell == "process") {
    // Commands ran with no isolation: the cut-off one may have acted outside.
    b.External = true;
    b.Recommended = "skip";
    b.RecommendedReason = "上一步在电脑断开时可能已经对外做了事（比如发了东西），再做一次有风险。";
  } else {
    b.Recommended = "rerun";
    b.RecommendedReason = "上一步在电脑断开时只可能改了它自己的文件，再做一次不会有坏处。";
  }
  return b;
}

}  // namespace

nlohmann::ordered_json HiveBlocked::ToJSON() const {
  return {{"reason_code", ReasonCode},
          {"options", Options},
          {"recommended", Recommended},
          {"recommended_reason", RecommendedReason},
          {"external", External}};
}

// An exit code of 0 is left out, so a reader tells a successful command from no command by the
// presence of last_command.
nlohmann::ordered_json HiveProgress::ToJSON() const {
  nlohmann::ordered_json j;
  j["steps"] = Steps;
  if (!Note.empty()) j["note"] = Note;
  if (!LastCommand.empty()) j["last_command"] = LastCommand;
  if (!LastOutput.empty()) j["last_output"] = LastOutput;
  if (LastExitCode != 0) j["last_exit_code"] = LastExitCode;
  return j;
}

// ordered_json keeps insertion order, so the order of these lines is the order of the output.
// Fields without a condition are present even when empty or zero; the others appear only when they
// hold something.
nlohmann::ordered_json HiveStatus::ToJSON() const {
  nlohmann::ordered_json j;
  j["id"] = ID;
  if (!Name.empty()) j["name"] = Name;
  j["task"] = Task;
  if (!ModelMode.empty()) j["model_mode"] = ModelMode;
  if (WakeMinutes != 0) j["wake_minutes"] = WakeMinutes;
  if (!FromMarket.empty()) j["from_market"] = FromMarket;
  if (!Cell.empty()) j["cell"] = Cell;
  j["state"] = State;
  j["message"] = Message;
  j["steps"] = Steps;
  j["tokens"] = Tokens;
  if (!Result.empty()) j["result"] = Result;
  if (!Finish.empty()) j["finish"] = Finish;
  if (Blocked) j["blocked"] = Blocked->ToJSON();
  if (!ErrorCode.empty()) j["error_code"] = ErrorCode;
  j["running_here"] = RunningHere;
  if (!RunningOn.empty()) j["running_on"] = RunningOn;
  if (LeaseUntil) j["lease_until"] = *LeaseUntil;
  j["created"] = Created;
  if (Progress) j["progress"] = Progress->ToJSON();
  if (!Unfinished.empty()) j["unfinished"] = Unfinished;
  return j;
}

nlohmann::ordered_json HivePanelItem::ToJSON() const {
  nlohmann::ordered_json j = {{"key", Key},           {"label", Label},     {"value", Value},
                              {"unit", Unit},         {"measured", Measured}, {"credits", Credits},
                              {"estimated", Estimated}};
  if (!Note.empty()) j["note"] = Note;
  return j;
}

nlohmann::ordered_json HivePanelStep::ToJSON() const {
  return {{"seq", Seq}, {"kind", Kind}, {"at", At}, {"host", Host}};
}

// "items" is an array even when empty, while "hosts" is missing altogether when there are no steps
// to show.
nlohmann::ordered_json HivePanel::ToJSON() const {
  nlohmann::ordered_json j;
  j["id"] = ID;
  j["state"] = State;
  j["items"] = nlohmann::ordered_json::array();
  for (const auto& i : Items) j["items"].push_back(i.ToJSON());
  if (!Hosts.empty()) {
    j["hosts"] = nlohmann::ordered_json::array();
    for (const auto& h : Hosts) j["hosts"].push_back(h.ToJSON());
  }
  j["notes"] = Notes;
  return j;
}

// Gathers all the evidence first, then picks one state from it, then words the message. A failure
// to open the agent, read its journal or read its lease is returned as an error and not as a
// state.
base::Result<HiveStatus> HiveGet(const base::Context& ctx, Store& store, std::string_view id) {
  auto sess = hiveOpen(ctx, store, id);
  if (!sess) return sess.error();
  auto sum = agent::Summarize(ctx, *sess->journal);
  if (!sum) return sum.error();
  agent::Lease lease(sess->store, sess->keys, sess->a.ID, sess->holder, agent::kDefaultLeaseTTL);
  auto held = lease.Current(ctx);
  if (!held) return held.error();

  const agent::Result& res = sum->Result;
  const HiveAgent& a = sess->a;
  HiveStatus s;
  s.ID = a.ID;
  s.Name = a.Name;
  s.Task = a.Task;
  s.ModelMode = a.ModelMode;
  s.WakeMinutes = a.WakeMinutes;
  s.FromMarket = a.FromMarket;
  s.Cell = a.Cell;
  s.Created = a.Created;
  s.Steps = res.Steps;
  s.Tokens = res.Tokens;

  const bool here = executorRunning(base::fs::Join(sess->dir, "run.pid"), a.ID) || runMarkHolder(sess->dir) > 0;
  // A lease counts only if it names a holder other than this machine and has not run out. This
  // machine's own lease is no proof of a run, since it can outlast the executor that took it.
  const bool elsewhere =
      !held->Holder.empty() && held->Holder != sess->holder && base::SystemClock().Now().Before(held->Until);
  if (elsewhere) {
    s.RunningOn = held->Holder;
    s.LeaseUntil = held->Until;
  }
  std::string code;
  // Only the first line is the code: "taken_over\nx\n" gives "taken_over". Without a newline, find
  // returns npos and substr takes the whole text. An unreadable file leaves the code empty, which
  // means no recorded failure.
  if (auto text = base::fs::ReadFile(base::fs::Join(sess->dir, "error.txt"))) {
    const std::string_view t = base::TrimSpace(*text);
    code = std::string(t.substr(0, t.find('\n')));
  }

  // The order decides which evidence wins. The journal's done or blocked comes first, so an error
  // file left by an earlier run cannot hide a result. A live run comes before the error code for
  // the same reason, and "new" remains only when the journal has no entries and no steps.
  if (res.Status == "done") {
    s.State = "done";
    s.Result = res.Text;
    s.Finish = res.Reason;
  } else if (res.Status == "blocked") {
    s.State = "blocked";
    s.Blocked = blockedFor(a.Cell);
  } else if (here || elsewhere) {
    s.State = "running";
  } else if (!code.empty()) {
    s.State = "failed";
    s.ErrorCode = code;
  } else if (res.Steps > 0 || !sum->Entries.empty()) {
    s.State = "paused";
  } else {
    s.State = "new";
  }
  s.RunningHere = here;
  // Must come after the state and error code are set, because the wording is chosen from them.
  s.Message = stateMessage(s, elsewhere);

  const agent::Activity act = agent::LastActivity(sum->Entries);
  // Progress is filled in even for an agent that has done nothing, which then serializes as just
  // {"steps":0}.
  HiveProgress p{.Steps = res.Steps, .Note = act.model};
  if (act.found) {
    p.LastCommand = act.command;
    p.LastOutput = act.output;
    p.LastExitCode = act.exitCode;
  }
  s.Progress = p;
  // Finish is set only for a done agent, so this replaces the plain "done" message when a limit
  // ended the work. The last model text stands in as the unfinished part.
  if (s.Finish == "max_steps" || s.Finish == "max_tokens") {
    s.Unfinished = act.model;
    s.Message = "已到单任务上限，没有做完。";
  }
  return s;
}

// One unreadable agent becomes a row of its own instead of failing the whole list; only a failure
// to open the folder is returned as an error.
base::Result<std::vector<HiveStatus>> HiveList(const base::Context& ctx, Store& store) {
  const std::string dir = base::fs::Join(base::fs::Join(store.Dir(), "hive"), "agents");
  std::vector<HiveStatus> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // The folder does not exist until there is an agent, so its absence is an empty list.
    if (errno == ENOENT) return out;
    return base::Errorf("open {}: {}", dir, std::strerror(errno));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    struct stat st {};
    // stat follows symbolic links, so a link to a directory is accepted. An entry that vanishes
    // between readdir and stat is skipped.
    if (!validID(name) || ::stat(base::fs::Join(dir, name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    names.push_back(name);
  }
  ::closedir(d);
  // readdir promises no order, so sorting keeps the rows steady between calls.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    auto s = HiveGet(ctx, store, name);
    if (s) {
      out.push_back(std::move(*s));
      continue;
    }
    HiveStatus bad;
    bad.ID = name;
    bad.State = "failed";
    bad.ErrorCode = "unreadable";
    bad.Message = "读不出这个智能体的记录：" + s.error().message();
    out.push_back(std::move(bad));
  }
  return out;
}

// Needs the journal to be blocked at this moment, so a second decision for the same step is
// refused once the first is recorded.
base::Result<void> HiveResolve(const base::Context& ctx, Store& store, std::string_view id, std::string_view decision) {
  if (decision != "rerun" && decision != "skip") {
    return hiveError("bad_decision", "选择只能是重试（rerun）或跳过（skip）。");
  }
  auto sess = hiveOpen(ctx, store, id);
  if (!sess) return sess.error();
  auto sum = agent::Summarize(ctx, *sess->journal);
  if (!sum) return sum.error();
  if (sum->Result.Status != "blocked") return hiveError("not_blocked", "这个智能体现在不需要你决定。");
  return agent::Resolve(ctx, *sess->journal, decision);
}

HiveResumed HiveResume(const base::Context& ctx, Store& store, std::string_view id) {
  auto s = HiveGet(ctx, store, id);
  if (!s) return {{}, s.error()};
  if (s->State == "done" || s->State == "running") return {*s, std::nullopt};
  if (s->State == "blocked") {
    return {*s, hiveErrorEn("not_blocked", "这个智能体在等你决定，先选择重试或跳过。",
                            "This agent is waiting for your decision; choose rerun or skip first.")};
  }
  if (auto ok = startExecutor()(store.Dir(), s->ID); !ok) return {*s, ok.error().wrap("starting the agent")};
  // Read again because the start may have changed the state. The executor may not have left a mark
  // yet, so "paused" or "new" can still come back after a successful start.
  auto again = HiveGet(ctx, store, id);
  if (!again) return {{}, again.error()};
  return {*again, std::nullopt};
}

base::Result<HivePanel> HivePanelFor(const base::Context& ctx, Store& store, std::string_view id, bool withHosts) {
  auto s = HiveGet(ctx, store, id);
  if (!s) return s.error();
  auto sess = hiveOpen(ctx, store, id);
  if (!sess) return sess.error();
  auto sum = agent::Summarize(ctx, *sess->journal);
  if (!sum) return sum.error();
  auto disk = agent::NewDisk(sess->store, sess->keys, base::fs::Join(sess->dir, "workspace"));
  if (!disk) return disk.error();
  auto bytes = (*disk)->SnapshotSize(ctx, sum->Snapshot);
  if (!bytes) return bytes.error();

  const auto& prices = hivePrices();
  const int64_t ns = sum->Stats.ToolTime.nanoseconds();
  // Whole seconds and the remainder are converted separately, so a large nanosecond count does not
  // lose its fraction in one double.
  const double seconds = double(ns / 1000'000'000) + double(ns % 1000'000'000) / 1e9;
  // Hundredths rounded half up on the whole nanoseconds: in doubles 1.235 s comes out as
  // 123.4999… hundredths and would round down.
  const double shown = double((std::max<int64_t>(ns, 0) + 5'000'000) / 10'000'000) / 100;
  HivePanel p;
  p.ID = s->ID;
  p.State = s->State;
  // Credits for time use the unrounded seconds, not the displayed figure. Storage is charged per
  // GiB for one day: 536870912 bytes is 0.5 of the unit price.
  p.Items = {
      {.Key = "cpu", .Label = "计算时间", .Value = shown, .Unit = "秒",
       .Measured = "wall", .Credits = seconds * prices.at("cpu_per_second"),
       .Note = "命令运行的墙钟时间，不是 CPU 时间；只算快照之后的部分"},
      {.Key = "storage", .Label = "存储", .Value = double(*bytes), .Unit = "字节", .Measured = "snapshot",
       .Credits = double(*bytes) / double(int64_t(1) << 30) * prices.at("storage_per_gib_day"),
       .Note = "当前工作区的大小，按一天计"},
      {.Key = "egress", .Label = "出网流量", .Value = 0, .Unit = "字节", .Measured = "none", .Credits = 0,
       .Note = "运行环境断网；出网功能还没有开放"},
      {.Key = "tokens", .Label = "模型令牌", .Value = double(s->Tokens), .Unit = "个", .Measured = "count",
       .Credits = double(s->Tokens) / 1000 * prices.at("tokens_per_1k"), .Note = "整个运行的总数"},
  };
  p.Notes = {"积分单价是占位值，等定价确定后替换；数字不是账单。"};
  if (withHosts) {
    for (const auto& h : agent::StepHosts(sum->Entries)) p.Hosts.push_back({h.Seq, h.Kind, h.At, h.Host});
  }
  return p;
}

}  // namespace client
