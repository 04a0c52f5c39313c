#include "client/agents/hive_agent.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/cell/gvisor_cell.h"
#include "agent/store/keyring.h"
#include "agent/store/lease.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/strings.h"
#include "client/agents/hive_error.h"
#include "client/agents/hive_run.h"
#include "client/settings/write_file.h"
#include "client/system/childproc.h"

namespace client {
namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

nlohmann::ordered_json HiveAgent::ToJSON() const {
  nlohmann::ordered_json j;
  j["id"] = ID;
  if (!Name.empty()) j["name"] = Name;
  j["task"] = Task;
  if (!Template.empty()) j["template"] = Template;
  if (!FromMarket.empty()) j["from_market"] = FromMarket;
  j["model"] = Model;
  if (!ModelMode.empty()) j["model_mode"] = ModelMode;
  if (WakeMinutes != 0) j["wake_minutes"] = WakeMinutes;
  if (MaxSteps != 0) j["max_steps"] = MaxSteps;
  if (MaxTokens != 0) j["max_tokens"] = MaxTokens;
  j["cell"] = Cell;
  j["created"] = Created;
  return j;
}

void HiveAgent::ReadJSON(const base::json::Reader& r) {
  r.get("id", ID);
  r.get("name", Name);
  r.get("task", Task);
  r.get("template", Template);
  r.get("from_market", FromMarket);
  r.get("model", Model);
  r.get("model_mode", ModelMode);
  r.get("wake_minutes", WakeMinutes);
  r.get("max_steps", MaxSteps);
  r.get("max_tokens", MaxTokens);
  r.get("cell", Cell);
  r.get("created", Created);
}

std::string hiveAgentDir(const std::string& dataDir, std::string_view id) {
  return base::fs::Join(base::fs::Join(base::fs::Join(dataDir, "hive"), "agents"), id);
}

std::string hiveRootfs(const std::string& dataDir) {
  return base::fs::Join(base::fs::Join(dataDir, "hive"), "rootfs");
}

bool hiveRootfsReady(const std::string& dataDir) {
  auto text = base::fs::ReadFile(base::fs::Join(base::fs::Join(hiveRootfs(dataDir), "etc"), "hive-release"));
  if (!text) return false;
  const std::string_view first = std::string_view(*text).substr(0, text->find('\n'));
  return first.starts_with(kHiveRootfsRelease);
}

const std::map<std::string, double, std::less<>>& hivePrices() {
  static const std::map<std::string, double, std::less<>> prices = {
      {"cpu_per_second", 0.001},
      {"storage_per_gib_day", 0.01},
      {"egress_per_gib", 0.5},
      {"tokens_per_1k", 0.002},
  };
  return prices;
}

const std::map<std::string, std::string, std::less<>>& hiveTaskTemplates() {
  static const std::map<std::string, std::string, std::less<>> templates = {
      {"general", "{input}"},
      {"organize_photos",
       "请整理 input 文件夹里的照片：{input}。把整理好的结果放到 output 文件夹；拍糊的照片单独放在 output/模糊 "
       "里。最后用一段话说明做了什么。"},
      {"summarize_table",
       "请阅读 input 文件夹里的材料，汇总成一张表，保存为 output/汇总.csv。要求：{input}。最后用一句话说明表里有什么。"},
      {"convert_document", "请把 input 文件夹里的文档转换成可以编辑的格式，保存到 output 文件夹。要求：{input}。"},
      {"write_letter", "请帮我写一封信。要求：{input}。把成稿保存为 output/信.txt，并在回复里给出全文。"},
  };
  return templates;
}

int64_t hiveCreditTokens(double credits) {
  if (!(credits > 0)) return 0;
  // Both in millionths of a credit: 0.7 credits at 0.002 a thousand tokens is exactly
  // 350,000 tokens, not 349,999.
  const auto micro = [](double v) { return static_cast<int64_t>(std::llround(v * 1e6)); };
  const int64_t price = micro(hivePrices().at("tokens_per_1k"));
  if (price <= 0) return 0;
  const int64_t c = micro(std::min(credits, 1e12));
  // 1e12 credits are 1e18 millionths: times 1000 that leaves 64 bits.
  const __int128 tokens = static_cast<__int128>(c) * 1000 / price;
  return static_cast<int64_t>(std::clamp<__int128>(tokens, 1, std::numeric_limits<int64_t>::max()));
}

base::Result<void> validID(std::string_view id) {
  constexpr std::string_view prefix = "agent-";
  bool ok = id.size() == prefix.size() + 12 && id.starts_with(prefix);
  for (size_t i = prefix.size(); ok && i < id.size(); ++i) {
    const char c = id[i];
    ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  }
  if (!ok) return hiveError("bad_id", "这不是智能体的编号");
  return base::Ok();
}

base::Result<void> ensureMasterKey(const std::string& dataDir) {
  const std::string path = base::fs::Join(dataDir, "hive.key");
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    auto key = agent::ReadMasterKey(path);
    if (!key) return key.error();
    return base::Ok();
  }
  auto key = agent::GenerateMasterKey();
  if (!key) return key.error();
  return writeFileAtomic(path, *key + "\n", 0600);
}

base::Result<std::string> newHiveID() {
  return "agent-" + base::HexEncode(base::crypto::RandomBytes(6));
}

base::Result<std::string> hiveTaskText(std::string_view templateKey, std::string_view task) {
  const std::string t = trimmed(task);
  if (t.empty()) return hiveError("no_task", "请用一句话描述要做的事。");
  if (templateKey.empty()) return t;
  auto it = hiveTaskTemplates().find(templateKey);
  if (it == hiveTaskTemplates().end()) return hiveError("no_template", "没有这个场景。");
  return replaceAll(it->second, "{input}", t);
}

base::Result<std::string> chooseCellFor(std::string_view os, std::string_view arch, bool runscFound,
                                        bool rootfsReady, bool vmAvailable, bool vmImageReady, bool unsafe) {
  if (unsafe) return std::string("process");
  if (os == "linux") {
    if (runscFound && rootfsReady) return std::string("gvisor");
    if (runscFound) return hiveError("no_rootfs", "还没有安装沙箱用的 Linux 环境（约 " HIVE_ROOTFS_SIZE "）。在 Bots 页面点“安装沙箱环境”，或运行 tembra agent setup 安装。");
    return hiveError("no_runsc", "没有找到 gVisor（runsc），还不能用安全沙箱运行智能体。");
  }
  if (os == "darwin") {
    if (arch != "arm64") return hiveError("not_supported", "Intel Mac 不支持本地 Bot 电脑（仅支持 Apple 芯片 Mac）。");
    if (!vmAvailable) return hiveError("no_vm", "没有找到本机虚拟机助手（tembra-vm）。");
    if (!vmImageReady) return hiveError("no_vm_image", "还没有下载本机 Linux 镜像。");
    return std::string("vm");
  }
  if (os == "windows") {
    if (arch != "amd64") {
      return hiveErrorEn("not_supported", "暂不支持这台 Windows 电脑的处理器架构。",
                         "This Windows computer's processor architecture is not supported yet.");
    }
    if (!vmAvailable) {
      return hiveError("wsl_feature_off",
                       "Windows 还没有开启“虚拟机平台”（WSL2）。需要管理员权限开启一次（可能需要重启电脑）。");
    }
    if (!vmImageReady) return hiveError("no_vm_image", "还没有下载 Windows WSL2 用的 Linux 镜像（wsl-root.tar.gz）。");
    return std::string("vm");
  }
  return hiveError("not_linux", "这台电脑不是 Linux，还不能用安全沙箱运行智能体。");
}

base::Result<HiveAgent> HiveNew(Store& store, const HiveStart& req) {
  auto task = hiveTaskText(req.Template, req.Task);
  if (!task) return task.error();
  // A Bot on the local engine needs no account: only the network's models are paid for.
  if (store.Key().empty() && trimmed(req.ModelMode) != "local") {
    return hiveError("not_signed_in", "还没有登录。先打开Tembra注册或登录。");
  }

  // On Linux only runsc and the root file system decide; the WSL and guest-image probes
  // serve other systems.
  const bool runsc = bool(base::proc::LookPath("runsc"));
  const bool rootfs = hiveRootfsReady(store.Dir());
  auto cell = chooseCellFor(kHiveSystem, kHiveProcessor, runsc, rootfs, false, false, req.Unsafe);
  if (!cell) return cell.error();

  if (auto ok = ensureMasterKey(store.Dir()); !ok) return ok.error().wrap("master key");
  auto id = newHiveID();
  if (!id) return id.error();

  HiveAgent a;
  a.ID = *id;
  a.Name = trimmed(req.Name);
  a.Task = *task;
  a.Template = req.Template;
  a.FromMarket = trimmed(req.FromMarket);
  const std::string mode = trimmed(req.ModelMode);
  a.ModelMode = mode == "local" || mode == "network" ? mode : "auto";
  a.WakeMinutes = std::max<int64_t>(0, req.WakeMinutes);
  a.MaxSteps = req.MaxSteps;
  a.MaxTokens = req.MaxTokens;
  a.Model = "auto";
  a.Cell = *cell;
  a.Created = base::SystemClock().Now();
  if (req.MaxCredits > 0) {
    const int64_t t = hiveCreditTokens(req.MaxCredits);
    if (a.MaxTokens < 1 || a.MaxTokens > t) a.MaxTokens = t;
  }

  const std::string dir = hiveAgentDir(store.Dir(), a.ID);
  if (auto ok = base::fs::MkdirAll(dir, 0700); !ok) return ok.error();
  if (auto ok = writeFileAtomic(base::fs::Join(dir, "agent.json"), base::json::Indented(a.ToJSON(), "  "), 0600);
      !ok) {
    return ok.error();
  }
  return a;
}

HiveStarted HiveStartRun(Store& store, const HiveStart& req) {
  auto a = HiveNew(store, req);
  if (!a) return {{}, a.error()};
  if (auto ok = startExecutor()(store.Dir(), a->ID); !ok) return {*a, ok.error().wrap("starting the agent")};
  return {*a, std::nullopt};
}

base::Result<void> spawnExecutor(const std::string& dataDir, const std::string& id, const std::string& program,
                                 std::function<void(base::proc::ExitStatus)> onExit) {
  std::string exe = program;
  if (exe == kSelfExe) {
    char buf[4096];
    const ssize_t n = ::readlink(kSelfExe, buf, sizeof buf - 1);
    if (n <= 0) return base::Errorf("the program's own path: {}", std::strerror(errno));
    exe.assign(buf, size_t(n));
  }
  base::proc::Command cmd{.path = exe, .args = {"-data", dataDir, "agent", "exec", id}};
  hideWindow(cmd);
  const std::string dir = hiveAgentDir(dataDir, id);
  const int log = ::open(base::fs::Join(dir, "executor.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  cmd.output = log >= 0 ? base::proc::Output::kFile : base::proc::Output::kNull;
  cmd.outputFd = log;
  auto child = base::proc::Start(cmd);
  if (log >= 0) ::close(log);
  if (!child) return child.error();
  const pid_t pid = (*child)->pid();
  const std::string pidPath = base::fs::Join(dir, "run.pid");
  auto written = writeFileAtomic(pidPath, std::to_string(pid) + "\n", 0600);
  // Only this task keeps a handle on the child: it collects the exit and clears "run.pid"
  // while the file still names this child, so the number is never left to be reused.
  std::thread([proc = std::move(*child), pidPath, pid, onExit = std::move(onExit)]() mutable {
    const base::proc::ExitStatus st = proc->Wait();
    if (readPid(pidPath) == pid) (void)base::fs::Remove(pidPath);
    if (onExit) onExit(st);
  }).detach();
  return written;
}

int64_t readPid(const std::string& path) {
  auto text = base::fs::ReadFile(path);
  if (!text) return 0;
  const std::string_view t = base::TrimSpace(*text);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return 0;
  return n;
}

bool processAlive(int64_t pid, std::string_view id) {
  if (pid <= 0) return false;
  const std::string proc = "/proc/" + std::to_string(pid);
  auto stat = base::fs::ReadFile(proc + "/stat");
  if (!stat) return false;
  const size_t paren = stat->rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat->size() || (*stat)[paren + 2] == 'Z') return false;
  auto cmdline = base::fs::ReadFile(proc + "/cmdline");
  if (!cmdline) return false;
  // A child started a moment ago can be inside exec, where the kernel shows no command line
  // yet (its starter resumes before the new program's arguments are in place). Such a
  // process is taken as the executor it is becoming; a kernel thread, which never has a
  // command line, is not.
  if (cmdline->empty()) {
    std::vector<std::string_view> fields;
    for (std::string_view rest = std::string_view(*stat).substr(paren + 2); !rest.empty();) {
      const size_t sp = rest.find(' ');
      fields.push_back(rest.substr(0, sp));
      rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    }
    constexpr unsigned long kKernelThread = 0x00200000;  // PF_KTHREAD
    unsigned long flags = 0;
    if (fields.size() <= 6 || std::from_chars(fields[6].data(), fields[6].data() + fields[6].size(), flags).ec != std::errc())
      return false;
    return (flags & kKernelThread) == 0;
  }
  std::vector<std::string_view> words;
  for (std::string_view rest = *cmdline; !rest.empty();) {
    const size_t z = rest.find('\0');
    words.push_back(rest.substr(0, z));
    rest = z == std::string_view::npos ? std::string_view() : rest.substr(z + 1);
  }
  for (size_t i = 0; i + 2 < words.size(); ++i) {
    if (words[i] == "agent" && words[i + 1] == "exec" && words[i + 2] == id) return true;
  }
  return false;
}

// Kills the agent's executor and waits until it has ended, so that nothing of the old run
// still writes when the lease is given up. The executor is seldom our own child (an earlier
// core may have started it), so the end is watched through a process descriptor, opened
// before the check so that a reused process id cannot be the one killed.
void killAndWait(pid_t pid, std::string_view id) {
  const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;  // gone already
  if (processAlive(pid, id)) {
    killTree(pid);
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    // A killed process ends at once; the bound only keeps a stuck kernel from holding stop.
    while (::poll(&p, 1, 10000) < 0 && errno == EINTR) {
    }
  }
  ::close(fd);
}

namespace {

std::string runMarkPath(const std::string& agentDir) { return base::fs::Join(agentDir, "run.lock"); }

// Waits until the process behind `pidFd` has ended, at most `ms` milliseconds.
bool endedWithin(int pidFd, int ms) {
  pollfd p{.fd = pidFd, .events = POLLIN, .revents = 0};
  int n;
  while ((n = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {
  }
  return n > 0;
}

int pidfdSignal(int pidFd, int sig) { return int(::syscall(SYS_pidfd_send_signal, pidFd, sig, nullptr, 0)); }

// Asks the run that holds the agent's mark to stop as Ctrl-C would, so that it ends its
// sandbox with the cancelled command and gives up its lease, and waits until its process
// has ended; one that does not end in time is killed.
void stopMarkedRun(const std::string& agentDir) {
  const pid_t pid = runMarkHolder(agentDir);
  if (pid <= 0 || pid == ::getpid()) return;
  const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;  // gone already
  // The number was read before the descriptor was opened: only while the mark is still
  // held under that number is the descriptor the run's and not a reused number's.
  if (runMarkHolder(agentDir) == pid && pidfdSignal(fd, SIGTERM) == 0) {
    // Ending a sandbox takes runsc a few seconds on a loaded machine.
    if (!endedWithin(fd, 60000) && pidfdSignal(fd, SIGKILL) == 0) (void)endedWithin(fd, 10000);
  }
  ::close(fd);
}

}  // namespace

int markRun(const std::string& agentDir) {
  const int fd = ::open(runMarkPath(agentDir).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  // A stopper's look holds the lock for a moment; another run's hold lasts, and the lease
  // decides between the two runs, so this one goes on unmarked.
  bool held = false;
  for (int i = 0; i < 100 && !(held = ::flock(fd, LOCK_EX | LOCK_NB) == 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (!held || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void unmarkRun(int fd) {
  if (fd >= 0) ::close(fd);
}

pid_t runMarkHolder(const std::string& agentDir) {
  const int fd = ::open(runMarkPath(agentDir).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  pid_t pid = 0;
  // The holder writes its number just after taking the lock.
  for (int i = 0; i < 100 && pid == 0; ++i) {
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0 || errno != EWOULDBLOCK) break;  // nobody holds it
    char buf[24];
    const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    const std::string_view t = base::TrimSpace(std::string_view(buf, n > 0 ? size_t(n) : 0));
    int64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec == std::errc() && end == t.data() + t.size() && v > 0 && v <= std::numeric_limits<pid_t>::max()) {
      pid = pid_t(v);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ::close(fd);
  return pid;
}

bool processAliveFile(const std::string& path, std::string_view id) {
  const int64_t pid = readPid(path);
  return pid > 0 && processAlive(pid, id);
}

bool executorRunning(const std::string& path, std::string_view id) {
  const int64_t pid = readPid(path);
  if (pid > 0 && processAlive(pid, id)) return true;
  // Read again just before: a start that wrote its number meanwhile keeps it.
  if (base::fs::Exists(path) && readPid(path) == pid) (void)base::fs::Remove(path);
  return false;
}

base::Result<void> HiveStop(const base::Context& ctx, Store& store, std::string_view id) {
  auto sess = hiveOpen(ctx, store, id);
  if (!sess) return sess.error();
  const std::string pidPath = base::fs::Join(sess->dir, "run.pid");
  if (const int64_t pid = readPid(pidPath); pid > 0) killAndWait(pid_t(pid), sess->a.ID);
  (void)base::fs::Remove(pidPath);
  // A run no "run.pid" names ("agent run --wait" in a terminal, or an executor whose
  // number was lost) still holds the run mark.
  stopMarkedRun(sess->dir);
  // The killed executor's runsc dies with it and takes its sandbox along, but the container
  // stays under the state root until it is deleted, and a sandbox that outlived its runsc
  // would go on writing into the workspace of an agent shown as paused.
  std::optional<base::Error> left;
  if (sess->a.Cell == "gvisor") {
    auto cell = hiveGVisorCell(store, sess->dir);
    if (cell) {
      if (auto ok = (*cell)->Reset(ctx); !ok) left = ok.error();
    } else {
      left = cell.error();
    }
  }
  hiveReleaseLease(ctx, *sess);
  if (left) {
    base::log::Warn("the agent's sandbox was not cleared", {{"agent", sess->a.ID}, {"err", *left}});
    return hiveErrorEn("sandbox_left", "智能体停下了，但它的沙箱没能清理干净。再停一次试试。",
                       "The agent has stopped, but its sandbox could not be cleared. Try stopping it again.");
  }
  return base::Ok();
}

StartExecutorFunc& startExecutor() {
  static StartExecutorFunc f = [](const std::string& dataDir, const std::string& id) {
    return spawnExecutor(dataDir, id);
  };
  return f;
}

NewHiveModelFunc& newHiveModel() {
  static NewHiveModelFunc f = hiveModel;
  return f;
}

NewHiveVMCellFunc& newHiveVMCell() {
  static NewHiveVMCellFunc f = [](const base::Context&, Store&,
                                  const std::string&) -> base::Result<std::shared_ptr<agent::Cell>> {
    return base::Error("this program has no local VM for agents");
  };
  return f;
}

}  // namespace client
