// A stop that stops: however an agent's run is ended ("agent stop", Ctrl-C on "agent run
// --wait", or its executor killed outright), the command stops writing into the workspace
// and none of its processes is left, in a gVisor cell of the real runsc (over a busybox
// root in the data folder) and in the process cell alike. The command appends to a file
// every 0.2 s.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent/cell/cell_testing.h"
#include "agent/cell/gvisor_cell.h"
#include "agent/store/lease.h"
#include "base/strings.h"
#include "client/agents/hive_error.h"
#include "client/agents/hive_rig_test.h"
#include "client/agents/hive_run.h"
#include "client/hive/cli_agent.h"
#include "client/hive/hive_status.h"

namespace client {
namespace {

using hiverig::ctx;
using hiverig::Hive;
using clock = std::chrono::steady_clock;

constexpr const char* kGrow = "while :; do echo x >> grow; sleep 0.2; done";

bool waitFor(const std::function<bool()>& done) {
  const auto until = clock::now() + std::chrono::seconds(120);  // a loaded machine starts runsc slowly
  while (clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int64_t sizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
}

// One process as /proc shows it; the start time tells a reused number apart.
struct proc {
  pid_t pid;
  std::string start;
  bool operator<(const proc& o) const { return pid < o.pid; }
};

// "state ppid ... starttime" of a live process, or nothing for one gone or a zombie.
std::optional<std::vector<std::string>> statFields(pid_t pid) {
  auto stat = base::fs::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  const size_t paren = stat->rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  // Split keeps views into its text, which must outlive the loop.
  const std::string rest = stat->substr(paren + 1);
  std::vector<std::string> fields;
  for (auto f : base::Split(base::TrimSpace(rest), " ")) fields.emplace_back(f);
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  return fields;
}

bool alive(const proc& p) {
  auto f = statFields(p.pid);
  return f && (*f)[19] == p.start;
}

// The processes of agents in this data folder and everything they started: runsc, its
// gofer and its sandbox name the folder's state root; a command of the process cell runs
// in a workspace of the folder.
std::set<proc> commandsOf(const std::string& dataDir) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::map<pid_t, std::string> starts;
  std::vector<pid_t> roots;
  DIR* d = ::opendir("/proc");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    const pid_t pid = pid_t(std::atoi(e->d_name));
    if (pid <= 0) continue;
    auto f = statFields(pid);
    if (!f) continue;
    starts[pid] = (*f)[19];
    children[pid_t(std::atoi((*f)[1].c_str()))].push_back(pid);
    const std::string line = base::fs::ReadFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
    const std::string program = line.substr(0, line.find('\0'));
    const std::string name = program.substr(program.rfind('/') + 1);
    char cwd[4096];
    const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), cwd, sizeof cwd - 1);
    const bool inside = n > 0 && std::string_view(cwd, size_t(n)).starts_with(dataDir + "/");
    if ((name.starts_with("runsc") && line.find(dataDir) != std::string::npos) || inside) roots.push_back(pid);
  }
  if (d) ::closedir(d);
  std::set<proc> out;
  while (!roots.empty()) {
    const pid_t pid = roots.back();
    roots.pop_back();
    if (!out.insert({pid, starts[pid]}).second) continue;
    for (pid_t c : children[pid]) roots.push_back(c);
  }
  return out;
}

// A data folder whose agents can run in gVisor cells of the real runsc.
struct GVisorHive : Hive {
  GVisorHive() {
    const std::string root = dir.Path("hive/rootfs");
    agent::cell_testing::makeBusyboxRoot(root);
    EXPECT_TRUE(base::fs::MkdirAll(root + "/etc"));
    EXPECT_TRUE(base::fs::WriteAtomic(root + "/etc/hive-release", "hive-rootfs 2026.11.27 amd64\n"));
    script({hiverig::shell(kGrow)});
  }

  std::string grow(const std::string& id) const { return agentFile(id, "workspace/grow"); }

  // Waits until the agent's command is writing, and returns its processes then.
  std::set<proc> writing(const std::string& id) {
    int64_t first = -1;
    EXPECT_TRUE(waitFor([&] {
      const int64_t n = sizeOf(grow(id));
      if (n > 0 && first < 0) first = n;
      return first > 0 && n > first;
    })) << "the command never wrote: " << read(agentFile(id, "executor.log"));
    auto procs = commandsOf(dir.path());
    EXPECT_FALSE(procs.empty()) << "no process runs the agent's command";
    return procs;
  }

  // Once `stop` has begun, the file stops growing within 2 s (it then holds still for
  // three of the command's periods), and neither the processes seen while it ran nor any
  // new one of an agent of this folder are left. `stop` runs beside the watch, so a stop
  // that takes its time to clear up after the kill is not counted against it.
  void stopsWriting(const std::string& id, const std::set<proc>& seen, const std::function<void()>& stop) {
    const auto since = clock::now();
    std::thread stopping(stop);
    const auto deadline = since + std::chrono::seconds(2);
    const auto still = std::chrono::milliseconds(600);
    int64_t size = sizeOf(grow(id));
    auto changed = since;
    std::string left;
    bool held = false;
    while (!held && clock::now() < deadline + still) {
      const int64_t n = sizeOf(grow(id));
      if (n != size) size = n, changed = clock::now();
      left.clear();
      for (const proc& p : seen) {
        if (alive(p)) left += " " + std::to_string(p.pid);
      }
      for (const proc& p : commandsOf(dir.path())) left += " " + std::to_string(p.pid);
      held = changed <= deadline && clock::now() - changed >= still && left.empty();
      if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stopping.join();
    EXPECT_TRUE(held) << "last grew " << std::chrono::duration<double>(changed - since).count()
                      << " s after the stop began; processes left:" << (left.empty() ? " none" : left);
  }

  // The sandboxes runsc still keeps under the agent's state root; none for another cell.
  std::string listed(const std::string& id) {
    if (!base::fs::Exists(agentFile(id, "state/state"))) return "";
    auto r = base::proc::Run(ctx(), {.path = "runsc",
                                     .args = {"--root", agentFile(id, "state/state"), "--rootless", "--ignore-cgroups",
                                              "list", "-quiet"}});
    return std::string(base::TrimSpace(r.output));
  }
};

// Each road in a gVisor cell, and in the process cell that "--unsafe-no-isolation" gives.
class HiveStopRoads : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!unsafe()) {
      if (auto trouble = agent::cell_testing::runscTrouble()) GTEST_SKIP() << *trouble;
    }
  }
  bool unsafe() const { return GetParam(); }
  std::string cell() const { return unsafe() ? "process" : "gvisor"; }
};

INSTANTIATE_TEST_SUITE_P(Cells, HiveStopRoads, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Process" : "GVisor"; });

TEST_P(HiveStopRoads, AgentStop) {
  GVisorHive h;
  auto started = HiveStartRun(*h.store, {.Task = "一直写", .Unsafe = unsafe()});
  ASSERT_FALSE(started.err) << started.err->message();
  const std::string id = started.agent.ID;
  ASSERT_EQ(started.agent.Cell, cell());
  const auto seen = h.writing(id);

  std::ostringstream out, err;
  h.stopsWriting(id, seen, [&] { EXPECT_EQ(cliAgent(*h.store, {"stop", id}, out, err), 0) << err.str(); });
  EXPECT_EQ(out.str(), id + "：已暂停，进度已保存，可以接着做。\n");
  EXPECT_EQ(h.waitExit(id).signal, SIGKILL);
  EXPECT_EQ(h.listed(id), "") << "the stop deletes the sandbox";
  EXPECT_FALSE(base::fs::Exists(h.agentFile(id, "run.pid")));
  EXPECT_EQ(HiveGet(ctx(), *h.store, id)->State, "paused");
}

// "agent run --wait" as a person starts it in a terminal: the built core, its output in
// `outFile`; gives the process and the new agent's ID.
std::pair<std::unique_ptr<base::proc::Process>, std::string> runAndWait(GVisorHive& h, bool unsafe,
                                                                         const std::string& outFile) {
  const int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  std::vector<std::string> args = {"-data", h.dir.path(), "agent", "run", "--wait", "一直写"};
  if (unsafe) args.push_back("--unsafe-no-isolation");
  auto cli = base::proc::Start({.path = CORE_PATH, .args = args, .output = base::proc::Output::kFile, .outputFd = fd});
  ::close(fd);
  EXPECT_TRUE(cli) << cli.error().message();
  if (!cli) return {};
  std::string id;
  EXPECT_TRUE(waitFor([&] {
    auto all = HiveList(ctx(), *h.store);
    if (all && !all->empty()) id = all->front().ID;
    return !id.empty();
  }));
  return {std::move(*cli), id};
}

// Ctrl-C reaches the terminal's foreground group: the command line, not runsc, which runs
// in a group of its own.
TEST_P(HiveStopRoads, InterruptOfRunAndWait) {
  GVisorHive h;
  const std::string outFile = h.dir.Path("wait.out");
  auto [cli, id] = runAndWait(h, unsafe(), outFile);
  ASSERT_TRUE(cli && !id.empty());
  const auto seen = h.writing(id);

  h.stopsWriting(id, seen, [&] { EXPECT_EQ(::kill(-cli->pid(), SIGINT), 0); });
  const base::proc::ExitStatus st = cli->Wait();
  EXPECT_EQ(st.code, 0) << h.read(outFile);
  EXPECT_EQ(h.listed(id), "");
  EXPECT_FALSE(base::fs::Exists(h.agentFile(id, "error.txt"))) << "a stop is no failure: " << h.read(h.agentFile(id, "error.txt"));
  auto status = HiveGet(ctx(), *h.store, id);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->State, "paused");
  EXPECT_EQ(h.read(outFile), "开始做：一直写（编号 " + id + "）\n" + id + "：" + status->Message + "\n");
  // The lease was given up as a stop gives it up: it lapsed a second ago.
  auto sess = hiveOpen(ctx(), *h.store, id);
  ASSERT_TRUE(sess);
  agent::Lease lease(sess->store, sess->keys, id, sess->holder, agent::kDefaultLeaseTTL);
  auto cur = lease.Current(ctx());
  ASSERT_TRUE(cur);
  EXPECT_TRUE(cur->Until.Before(base::SystemClock().Now()));
}

// "agent stop" from a second terminal reaches a run waiting in the first, which no
// "run.pid" names: it reports the stop only once the run and its sandbox are gone, and the
// waiting command ends as after Ctrl-C.
TEST_P(HiveStopRoads, StopFromAnotherProcessEndsAWaitingRun) {
  GVisorHive h;
  const std::string outFile = h.dir.Path("wait.out");
  auto [cli, id] = runAndWait(h, unsafe(), outFile);
  ASSERT_TRUE(cli && !id.empty());
  const auto seen = h.writing(id);
  EXPECT_FALSE(base::fs::Exists(h.agentFile(id, "run.pid")));
  EXPECT_EQ(HiveGet(ctx(), *h.store, id)->State, "running");

  h.stopsWriting(id, seen, [&] {
    auto r = base::proc::Run(ctx(), {.path = CORE_PATH, .args = {"-data", h.dir.path(), "agent", "stop", id}});
    EXPECT_EQ(r.status.code, 0) << r.output;
    EXPECT_EQ(r.output, id + "：已暂停，进度已保存，可以接着做。\n");
    // Said only once the run had ended: nothing of the agent is left at that moment.
    EXPECT_TRUE(commandsOf(h.dir.path()).empty());
    EXPECT_EQ(h.listed(id), "");
  });
  const base::proc::ExitStatus st = cli->Wait();
  EXPECT_EQ(st.code, 0) << h.read(outFile);
  EXPECT_EQ(h.read(outFile), "开始做：一直写（编号 " + id + "）\n" + id + "：已暂停，进度已保存，可以接着做。\n");
  EXPECT_EQ(HiveGet(ctx(), *h.store, id)->State, "paused");
  EXPECT_EQ(runMarkHolder(hiveAgentDir(h.dir.path(), id)), 0);
}

TEST_P(HiveStopRoads, ExecutorKilled) {
  GVisorHive h;
  auto started = HiveStartRun(*h.store, {.Task = "一直写", .Unsafe = unsafe()});
  ASSERT_FALSE(started.err) << started.err->message();
  const std::string id = started.agent.ID;
  const auto seen = h.writing(id);
  const int64_t pid = readPid(h.agentFile(id, "run.pid"));
  ASSERT_GT(pid, 0);

  h.stopsWriting(id, seen, [&] { EXPECT_EQ(::kill(pid_t(pid), SIGKILL), 0); });
  EXPECT_EQ(h.waitExit(id).signal, SIGKILL);
  EXPECT_FALSE(base::fs::Exists(h.agentFile(id, "run.pid")));
  // The stopped container stays under the state root until a stop or the next run's
  // reset deletes it.
  ASSERT_TRUE(HiveStop(ctx(), *h.store, id));
  EXPECT_EQ(h.listed(id), "");
}

// What a stop cannot clear it says: a sandbox that survives runsc's kill and delete (the
// stand-in's "survive") leaves the agent's stop with sandbox_left, and the next stop
// clears it.
TEST(HiveStop, SaysWhenTheSandboxCannotBeCleared) {
  Hive h;
  ASSERT_TRUE(base::fs::MkdirAll(h.dir.Path("hive/rootfs/etc")));
  ASSERT_TRUE(base::fs::WriteAtomic(h.dir.Path("hive/rootfs/etc/hive-release"), "hive-rootfs 2026.11.27 amd64\n"));
  hiverig::PathWith path(true);
  auto a = HiveNew(*h.store, {.Task = "t"});
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_EQ(a->Cell, "gvisor");
  auto cell = hiveGVisorCell(*h.store, hiveAgentDir(h.dir.path(), a->ID));
  ASSERT_TRUE(cell);
  // A sandbox as a killed executor leaves it: running, recorded, its bundle in place.
  const std::string sandbox = "agent-1-1", bundle = (*cell)->StateDir + "/bundles/" + sandbox;
  ASSERT_TRUE(base::fs::MkdirAll(bundle));
  ASSERT_TRUE(base::fs::MkdirAll((*cell)->Workspace));
  ASSERT_TRUE(base::fs::WriteAtomic(bundle + "/config.json", *(*cell)->spec("sleep 600")));
  ASSERT_TRUE(base::fs::MkdirAll((*cell)->StateDir + "/state"));
  std::vector<std::string> args = (*cell)->globalArgs((*cell)->StateDir + "/state");
  for (const char* w : {"run", "--bundle"}) args.push_back(w);
  args.push_back(bundle);
  args.push_back(sandbox);
  auto left = base::proc::Start({.path = "runsc", .args = args, .output = base::proc::Output::kNull});
  ASSERT_TRUE(left) << left.error().message();
  (*cell)->record(sandbox, (*left)->pid());
  ASSERT_TRUE(waitFor([&] { return base::fs::Exists((*cell)->StateDir + "/state/" + sandbox); }));

  ::setenv("RUNSC_STANDIN_FAULT", "survive", 1);
  auto stopped = HiveStop(ctx(), *h.store, a->ID);
  ::unsetenv("RUNSC_STANDIN_FAULT");
  ASSERT_FALSE(stopped);
  auto e = AsHiveError(stopped.error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, "sandbox_left");
  EXPECT_EQ(e->Message, "智能体停下了，但它的沙箱没能清理干净。再停一次试试。");

  ASSERT_TRUE(HiveStop(ctx(), *h.store, a->ID));
  EXPECT_EQ((*left)->Wait().code, 128 + SIGKILL) << "the sandbox was ended";
  EXPECT_FALSE(base::fs::Exists((*cell)->StateDir + "/state/" + sandbox)) << "and deleted";
  EXPECT_FALSE(base::fs::Exists(bundle));
  EXPECT_TRUE((*cell)->recorded().empty());
}

// With the core that started it gone, nobody waits for a killed executor: the status
// reader clears the number it left, and keeps a live executor's.
TEST(HiveStop, StatusClearsTheNumberOfAGoneExecutor) {
  Hive h;
  auto a = HiveNew(*h.store, {.Task = "t", .Unsafe = true});
  ASSERT_TRUE(a);
  const std::string pidFile = h.agentFile(a->ID, "run.pid");
  auto gone = base::proc::Start({.path = "true"});
  ASSERT_TRUE(gone);
  const pid_t goneID = (*gone)->pid();
  (*gone)->Wait();
  ASSERT_TRUE(base::fs::WriteAtomic(pidFile, std::to_string(goneID) + "\n"));
  EXPECT_EQ(HiveGet(ctx(), *h.store, a->ID)->State, "new");
  EXPECT_FALSE(base::fs::Exists(pidFile));

  auto executor = base::proc::Start(
      {.path = "bash", .args = {"-c", "read x", "agent", "exec", a->ID}, .input = base::proc::Input::kPipe});
  ASSERT_TRUE(executor);
  ASSERT_TRUE(base::fs::WriteAtomic(pidFile, std::to_string((*executor)->pid()) + "\n"));
  EXPECT_EQ(HiveGet(ctx(), *h.store, a->ID)->State, "running");
  EXPECT_TRUE(base::fs::Exists(pidFile));
  (void)(*executor)->Kill();
}

}  // namespace
}  // namespace client
