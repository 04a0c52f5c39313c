// The sharing manager's steps on a fake clock, with real child processes standing in for
// the node where the node's own work does not matter: the waits after every kind of
// failure, the per-GPU agents, the command line, install requests and leftover nodes.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "client/platform/failover.h"
#include "client/platform/platform.h"
#include "client/registry/registry.h"
#include "client/sharing/contrib.h"
#include "client/test_support/gateway_test_support.h"
#include "client/test_support/registry_rig.h"
#include "testing/fileserver/fileserver.h"
#include "testing/standin/seen_process.h"

namespace client {
namespace {

using nlohmann::json;

// Signal 0 delivers nothing and merely asks whether the pid can be signalled; a child that has
// ended but was not yet waited for still counts.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Polls `f` until it holds, for at most two minutes.
bool eventually(const std::function<bool()>& f) {
  // Measured on the real clock, because the awaited work runs on other threads while the fake
  // clock stands still.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A started shell command as a node stand-in, with its output in the log like a node's.
base::Result<std::shared_ptr<process>> shell(const std::string& script, const std::string& log) {
  // A script that begins with exec replaces the shell, so the process's pid is that of the command
  // itself and a signal to it reaches the command.
  return startNode(base::Background(), {"/bin/sh", "-c", script}, log);
}

class ManagerSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    auto gw = testing::StartGateway(tmp);
    ASSERT_TRUE(gw) << gw.error().message();
    gateway = std::move(*gw);
    data = tmp.Path("data");
    auto s = OpenStore(data, gateway.url);
    ASSERT_TRUE(s) << s.error().message();
    store = std::move(*s);
    ASSERT_TRUE(store->SetKey("sk-test"));
    consent(Consent{.Version = 2, .Share = true});
    platform = std::make_shared<Platform>(gateway.url, DefaultTransport(testing::Trusting({&gateway})));
    m = NewManager(*store, platform, data, "/bin/true");
    m->clock = &clock;
    m->Detect = [] { return std::vector<GPU>{{.Name = "RTX", .Vendor = "nvidia", .VRAMGiB = 24, .CC = "8.6", .Driver = 570}}; };
    m->GPUUse = [](int) { return GPUUse{.Known = true, .Attributed = true}; };
    m->Groups = [](const std::string&) { return std::vector<std::vector<int>>{}; };
    m->HostName = [] { return "box"; };
    m->Prep = [this](const base::Context&, const std::string& engine) -> base::Result<prepared> {
      // Counted before the error is returned, so a failed preparation counts as an attempt.
      ++preps;
      if (!prepError.empty()) return base::Error(prepError);
      return prepared{.engine = engine, .engineDir = data + "/llama/" + engine, .refModel = data + "/ref/r.gguf",
                      .ca = data + "/ca.pem", .controller = "https://ctl.example"};
    };
    m->Start = [this](const base::Context&, const std::vector<std::string>& args, const std::string& log) {
      // Recorded before the start can fail, so tests can time failed starts as well as good ones.
      started.push_back(args);
      // An agent's log is named like node-gpu1.log, so the path tells which of the two scripts to
      // run.
      const bool agent = log.find("node-gpu") != std::string::npos;
      const std::string& script = agent ? agentScript : nodeScript;
      if (script.empty()) return base::Result<std::shared_ptr<process>>(base::Error("cannot start"));
      return shell(script, log);
    };
    // An enrolled node needs no fresh token.
    ASSERT_TRUE(base::fs::WriteAtomic(data + "/node.identity.json", "{}"));
  }
  // Ends whatever nodes a test left running while the fixture members used by the hooks still
  // exist.
  void TearDown() override { m->Stop(); }

  // Replaces the whole consent: a field the caller leaves out goes back to its default instead of
  // keeping its earlier value.
  void consent(Consent c) {
    ASSERT_TRUE(store->Update([&](Config& cfg) { cfg.Consent = c; }));
  }
  void joinRoute(std::vector<std::string> tokens) {
    (void)testing::Call(gateway, "POST", "/standin/contribute",
                        {{"controller", "https://ctl.example"}, {"ca_pem", "PEM"}, {"tokens", tokens}});
  }
  // Steps once after the clock has moved by `d`.
  void stepAfter(base::Duration d) {
    clock.Advance(d);
    m->step(base::Background());
  }
  // Steps once the first node has ended.
  void stepAfterEnd() {
    ASSERT_TRUE(m->child);
    // Stepping before the process has ended would count as a node seen running, which resets the
    // back-off the tests measure.
    ASSERT_TRUE(m->child->waitEnd(base::kSecond * 60));
    m->step(base::Background());
  }
  // The whole seconds from now until the next start may be tried, found by stepping a
  // second at a time until `count` grows.
  int secondsUntil(const std::function<size_t()>& count, int limit = 400) {
    const size_t before = count();
    for (int s = 1; s <= limit; s++) {
      stepAfter(base::kSecond);
      if (count() > before) return s;
    }
    return -1;
  }

  base::fs::TempDir tmp;
  testing::Gateway gateway;
  std::string data;
  std::unique_ptr<Store> store;
  std::shared_ptr<Platform> platform;
  base::FakeClock clock;  // outlives the manager, whose tasks wait on it
  std::unique_ptr<Manager> m;
  int preps = 0;
  // "exit 3" ends as soon as it starts, and an empty script makes the start itself fail.
  std::string prepError, nodeScript = "exit 3", agentScript = "exec sleep 1000";
  std::vector<std::vector<std::string>> started;
};

// Start and end are seen in separate steps: one step starts the node, a later one notices the end
// and sets the wait, and the first step after the wait starts it again. The loop goes through this
// five times.
TEST_F(ManagerSteps, ANodeThatKeepsEndingWaitsLongerUntilOneRuns) {
  m->step(base::Background());
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(m->Status().State, "running");
  EXPECT_EQ(m->Status().Engine, "cuda");
  std::vector<int> waits;
  for (int i = 0; i < 5; i++) {
    stepAfterEnd();
    ASSERT_EQ(m->Status().State, "error");
    // Counts the ends noticed so far, so it is one ahead of the zero-based round.
    EXPECT_EQ(m->Status().Restarts, i + 1);
    if (i == 0) {
      EXPECT_EQ(m->Status().Detail, "节点停了（exit status 3），5 秒后重试");
    }
    waits.push_back(secondsUntil([&] { return started.size(); }));
  }
  // Each wait is three times the one before until 120, which then holds: 45 × 3 would be 135.
  EXPECT_EQ(waits, (std::vector<int>{5, 15, 45, 120, 120}));
  // What the first preparation returned is used again for the later starts.
  EXPECT_EQ(preps, 1) << "prepared once";

  // A node seen running resets the back-off; a kill is reported as the signal.
  nodeScript = "exec sleep 1000";
  // The process on hand still runs the old script, so this is the sixth quick end and it waits 120
  // again. The new script first runs at the start that follows.
  stepAfterEnd();
  ASSERT_EQ(secondsUntil([&] { return started.size(); }), 120);
  // Without this step nobody would have seen the node running, and the wait after the kill would
  // not be back at 5.
  m->step(base::Background());
  EXPECT_EQ(m->Status().State, "running");
  const pid_t pid = m->child->pid();
  EXPECT_EQ(*base::fs::ReadFile(data + "/node.pid"), std::to_string(pid));
  // The list of owned process ids holds the node's pid while it runs and is empty again once its
  // end has been noticed.
  EXPECT_EQ(getOwnedRoots(), std::vector<int>{pid});
  ::kill(pid, SIGKILL);
  stepAfterEnd();
  EXPECT_EQ(m->Status().Detail, "节点停了（signal: killed），5 秒后重试");
  // Five ends in the loop, one more of the old script and the kill make 7; resetting the back-off
  // leaves this count alone.
  EXPECT_EQ(m->Status().Restarts, 7);
  EXPECT_TRUE(getOwnedRoots().empty());
}

// Preparation and start have one back-off between them, which doubles, unlike the wait after a
// node that ended.
TEST_F(ManagerSteps, FailingPreparationAndStartsWait) {
  prepError = "准备 GPU 引擎失败：boom";
  m->step(base::Background());
  EXPECT_EQ(m->Status().State, "error");
  EXPECT_EQ(m->Status().Detail, prepError);
  std::vector<int> waits;
  // The first failure happened in the step above, so each entry is the distance from one failed
  // attempt to the next.
  for (int i = 0; i < 6; i++) waits.push_back(secondsUntil([&] { return size_t(preps); }));
  // Doubles from 15 up to 240; the next would be 480 and is held at 300.
  EXPECT_EQ(waits, (std::vector<int>{15, 30, 60, 120, 240, 300}));

  // The back-off carries over to the start failures: 2 × 300 stays 300.
  prepError.clear();
  nodeScript.clear();
  // The step that prepares also goes on to start, so the start failure is already in the status
  // when the preparation count grows.
  EXPECT_EQ(secondsUntil([&] { return size_t(preps); }), 300);
  EXPECT_EQ(m->Status().Detail, "cannot start");
  EXPECT_EQ(secondsUntil([&] { return started.size(); }), 300);
}

TEST_F(ManagerSteps, NoUsableGPUAndTheProcessorChoice) {
  m->Detect = [] { return std::vector<GPU>{}; };
  m->step(base::Background());
  EXPECT_EQ(m->Status().State, "no-gpu");
  EXPECT_EQ(m->Status().Detail, "没有找到这个客户端能用的 GPU（没有显卡的电脑可以在共享设置里改为共享处理器）");
  // Without a usable card the step ends before preparing, so nothing is fetched for a machine that
  // cannot share.
  EXPECT_EQ(preps, 0);

  consent(Consent{.Version = 2, .Share = true, .ShareCPU = true, .CPUThreads = 4});
  nodeScript = "exec sleep 1000";
  // The clock has not moved since the last step, so finding no GPU leaves no wait behind and the
  // new consent takes effect at once.
  m->step(base::Background());
  EXPECT_EQ(m->Status().State, "running");
  EXPECT_EQ(m->Status().Engine, "cpu");
  ASSERT_EQ(started.size(), 1u);
  const auto& a = started[0];
  // The thread count comes after the token in the command line, and with no memory, search or disk
  // setting nothing follows it.
  EXPECT_EQ(std::vector<std::string>(a.end() - 2, a.end()), (std::vector<std::string>{"-cpu-threads", "4"}));

  // Consent withdrawn, or an old consent: the node stops at the next step.
  consent(Consent{.Version = 1, .Share = true, .ShareCPU = true});
  // Taken before the step, as the manager holds no child to ask afterwards.
  const standin::SeenProcess node(m->child->pid());
  m->step(base::Background());
  EXPECT_EQ(m->Status().State, "off");
  EXPECT_FALSE(m->child);
  EXPECT_FALSE(base::fs::Exists(data + "/node.pid"));
  EXPECT_FALSE(node.Exists());
}

// Follows one node through the idle rule: it waits for the idle time, stops when a program uses
// the card, and then meets unreadable use both while stopped and while running.
TEST_F(ManagerSteps, TheIdleRuleHoldsAndStopsTheNode) {
  consent(Consent{.Version = 2, .Share = true, .IdleOnly = true, .IdleMinutes = 5});
  nodeScript = "exec sleep 1000";
  GPUUse use{.Known = true, .Attributed = true, .Pct = 0};
  // Captures `use` by reference, so assigning to it changes what the next reading returns.
  m->GPUUse = [&](int) { return use; };
  m->step(base::Background());
  EXPECT_EQ(m->Status().State, "waiting");
  EXPECT_EQ(m->Status().Detail, "显卡空闲满 5 分钟后才共享");
  // The idle time began at the first step, and exactly five minutes are enough.
  stepAfter(base::kMinute * 5);
  ASSERT_EQ(m->Status().State, "running");
  use = {.Known = true, .Attributed = true, .Pct = 20, .Who = "game"};
  stepAfter(base::kSecond * 6);
  EXPECT_EQ(m->Status().State, "waiting");
  EXPECT_EQ(m->Status().Detail, "显卡正在被你的程序使用（game 占 20%），空闲后才共享");
  // The node is stopped within the step that sees the card in use, not merely marked as waiting.
  EXPECT_FALSE(m->child);

  // Unreadable use: nothing starts, but a node that runs goes on.
  use = {};
  stepAfter(base::kMinute * 10);
  EXPECT_EQ(m->Status().Detail, "这台电脑的显卡暂时没法判断是否被你使用；在设置里选择“随时共享”后才会共享");
  use = {.Known = true, .Attributed = true};
  // The first of these two steps reads a free card and the second comes five minutes later, so a
  // full idle time has been seen before the node must run.
  stepAfter(base::kSecond * 6);
  stepAfter(base::kMinute * 5);
  ASSERT_EQ(m->Status().State, "running");
  use = {};
  stepAfter(base::kSecond * 6);
  EXPECT_EQ(m->Status().State, "running");
}

// Two cards give a first node for card 0 and one agent for card 1. The agent has its own key, log,
// pid file, token and waits, and its failures leave the first node and the status alone.
TEST_F(ManagerSteps, PerGPUAgentsStartWithFreshTokensAndWait) {
  joinRoute({"t1", "t2", "t3"});
  const std::string machine = tmp.Path("two-cards.json");
  ASSERT_TRUE(base::fs::WriteAtomic(machine, R"({"gpus": [
    {"name": "NVIDIA GeForce RTX 4090", "uuid": "GPU-a", "memory_mib": 24564, "compute_cap": "8.9", "driver": "550.1"},
    {"name": "NVIDIA GeForce RTX 4060", "uuid": "GPU-b", "memory_mib": 8188, "compute_cap": "8.9", "driver": "550.1"}]})"));
  ::setenv("NVIDIA_SMI_STANDIN", machine.c_str(), 1);
  m->MachineTools.nvidiaSMI = NVIDIA_SMI_STANDIN;
  m->Groups = [this](const std::string& split) { return m->splitRule(split); };
  nodeScript = "exec sleep 1000";
  m->step(base::Background());
  ASSERT_EQ(started.size(), 2u);
  auto has = [](const std::vector<std::string>& args, std::vector<std::string> run) {
    // Finds `run` as adjacent arguments in this order, so a flag counts only when its value
    // follows directly.
    return std::search(args.begin(), args.end(), run.begin(), run.end()) != args.end();
  };
  // The first node also gets a suffix, since the plan has more than one part.
  EXPECT_TRUE(has(started[0], {"-name", "box-gpu0"}));
  EXPECT_TRUE(has(started[0], {"-devices", "0"}));
  EXPECT_TRUE(has(started[1], {"-key", data + "/node-gpu1.key", "-name", "box-gpu1"}));
  EXPECT_TRUE(has(started[1], {"-devices", "1", "-join-token", "@" + data + "/join-gpu1.token"}));
  // The first node counts as enrolled and takes no token, which leaves the first one for the
  // agent.
  EXPECT_EQ(*base::fs::ReadFile(data + "/join-gpu1.token"), "t1");
  ASSERT_EQ(m->agents.size(), 1u);
  const pid_t agent = m->agents[0].pr->pid();
  EXPECT_EQ(*base::fs::ReadFile(data + "/node-gpu1.pid"), std::to_string(agent));
  // The first node's pid comes before the agent's.
  EXPECT_EQ(getOwnedRoots(), (std::vector<int>{m->child->pid(), agent}));

  // The token goes 30 s after a start whose process still runs.
  clock.AwaitSleepers(2);
  clock.Advance(base::kSecond * 30);
  // The file is removed on another thread, so its absence has to be polled for.
  EXPECT_TRUE(eventually([&] { return !base::fs::Exists(data + "/join-gpu1.token"); }));
  EXPECT_TRUE(std::filesystem::exists(data + "/node-gpu1.log"));
  // Seen to end, then waited for.
  auto ended = [&] {
    // Looks the agent up again at each call, because a restart puts a new process in its place.
    ASSERT_TRUE(m->agents[0].pr->waitEnd(base::kSecond * 60));
    m->step(base::Background());
  };

  // An agent that ends after every start comes back every 5 seconds with a fresh token.
  auto agentStarts = [&] {
    size_t n = 0;
    // The first node's starts are in the same list, so the agent's are picked out by name.
    for (const auto& a : started) n += has(a, {"-name", "box-gpu1"});
    return n;
  };
  agentScript = "exit 3";
  ::kill(agent, SIGKILL);
  ended();
  // Stays at 5 for the second end as well, where the first node's wait would have grown to 15.
  EXPECT_EQ(secondsUntil(agentStarts), 5);
  EXPECT_EQ(*base::fs::ReadFile(data + "/join-gpu1.token"), "t2");
  ended();
  EXPECT_EQ(secondsUntil(agentStarts), 5);

  // A start that keeps failing waits 10, 20, 40 … 300 seconds.
  agentScript.clear();
  ended();
  // The last process did start and end, so the first failing start still comes after the plain 5
  // seconds; the doubling begins from there.
  EXPECT_EQ(secondsUntil(agentStarts), 5);
  std::vector<int> waits;
  for (int i = 0; i < 7; i++) waits.push_back(secondsUntil(agentStarts));
  // 160 × 2 would be 320 and is held at 300.
  EXPECT_EQ(waits, (std::vector<int>{10, 20, 40, 80, 160, 300, 300}));
  EXPECT_EQ(m->Status().State, "running") << "an agent does not change the state";

  ::unsetenv("NVIDIA_SMI_STANDIN");
  // Called here so its results can be checked. TearDown calls it again, so a second Stop must do
  // no harm.
  m->Stop();
  EXPECT_TRUE(m->agents.empty());
  EXPECT_FALSE(base::fs::Exists(data + "/node.pid"));
  EXPECT_EQ(m->Status().State, "off");
}

TEST_F(ManagerSteps, TheJoinTokenMend) {
  // Takes away the fixture's sign of enrolment, so this start needs a token from the gateway.
  ASSERT_TRUE(base::fs::Remove(data + "/node.identity.json"));
  joinRoute({"fresh"});
  nodeScript = "exec sleep 1000";
  m->step(base::Background());
  ASSERT_EQ(started.size(), 1u);
  // With this consent no flag follows the token, so it is the last argument.
  EXPECT_EQ(started[0].back(), "@" + data + "/join.token");
  EXPECT_EQ(*base::fs::ReadFile(data + "/join.token"), "fresh");

  // Enrolled: a restart goes without any token.
  ASSERT_TRUE(base::fs::Remove(data + "/join.token"));
  // Plays the node's part: the file's presence is what marks it as enrolled.
  ASSERT_TRUE(base::fs::WriteAtomic(data + "/node.identity.json", "{}"));
  ::kill(m->child->pid(), SIGKILL);
  stepAfterEnd();
  ASSERT_EQ(secondsUntil([&] { return started.size(); }), 5);
  // The flag is added whenever the token file exists, so its absence also shows that no new token
  // was written.
  EXPECT_EQ(std::count(started[1].begin(), started[1].end(), "-join-token"), 0);
}

TEST(NodeName, FromTheHostName) {
  // Just two letters are left of this name, too few to use. The hash is taken over the host name
  // as given, dashes included, and cut to six hex digits.
  const std::string hashed = "pc-" + base::HexEncode(base::crypto::SHA256("--a-b--")).substr(0, 6);
  struct Case {
    // Capitals are lowered, other characters dropped and runs of dashes folded to one. "a--b--c"
    // just reaches the three letters or digits needed, while a name without ASCII letters or
    // digits is hashed.
    std::string host, want;
  } cases[] = {{"My_Laptop", "mylaptop"}, {"--a-b--", hashed}, {"Box-1.local", "box-1local"},
               {"a--b--c", "a-b-c"},      {"开发机", "pc-" + base::HexEncode(base::crypto::SHA256("开发机")).substr(0, 6)},
               {"", "pc-" + base::HexEncode(base::crypto::SHA256("")).substr(0, 6)}};
  for (const Case& c : cases) EXPECT_EQ(nodeNameFor(c.host), c.want) << c.host;
  const std::string pc = nodeNameFor("PC");
  // Two letters are too few, so the name is "pc-" and six hex digits, 3 + 6 = 9 characters.
  EXPECT_TRUE(pc.starts_with("pc-") && pc.size() == 9 && pc.find_first_not_of("0123456789abcdef", 3) == std::string::npos)
      << pc;
}

TEST(NodeArgs, NumbersAndFronts) {
  struct Case {
    double v;
    std::string want;
  } numbers[] = {{7.5, "7.5"}, {12, "12"}, {0.1, "0.1"}, {1e-7, "0.0000001"}, {2e21, "2000000000000000000000"}};
  // Written without an exponent at both ends of the scale: 1e-7 gets its zeros after the point and
  // 2e21 its zeros before it.
  for (const Case& c : numbers) EXPECT_EQ(plainNumber(c.v), c.want);
  // Works from the built-in list itself, so the checks hold for whatever list the build sets.
  const std::string fronts = GARNOCK_FRONTS;
  const std::string first = fronts.substr(0, fronts.find(','));
  const std::string host = first.substr(0, first.rfind(':'));
  // An address without a port means 443 for https, so it matches just when the first entry has
  // that port.
  EXPECT_EQ(frontsSeedFor("https://" + host), first.ends_with(":443") ? fronts : "");
  EXPECT_EQ(frontsSeedFor("https://" + first + "/"), fronts);
  // The host and port match here; the scheme alone rules it out.
  EXPECT_EQ(frontsSeedFor("http://" + first), "");
  EXPECT_EQ(frontsSeedFor("https://ctl.example"), "");
  EXPECT_EQ(trimSpace(" \t42\r\n"), "42");
}

// Compares the whole argument list, so a flag that moves, doubles or disappears fails the test.
// The first call turns on nearly every option and the second turns them off.
TEST_F(ManagerSteps, TheCommandLineInOrder) {
  prepared p{.engine = "cuda", .engineDir = "E", .refModel = "R", .ca = "C", .controller = "https://ctl.example",
             .sdDir = "S"};
  Config cfg;
  cfg.Consent = Consent{.Version = 2, .Share = true, .ShareVRAMGiB = 7.5, .MaxDiskGiB = 12, .ShareSearch = true,
                        .CPUThreads = 3};
  // The file's presence is enough to add -join-token; its content is not looked at here.
  ASSERT_TRUE(base::fs::WriteAtomic(data + "/join-gpu2.token", "t"));
  const std::string d = data;
  // Index 2 names the key, the token and the node, while -devices lists both cards of the part.
  // CPUThreads is 3 but yields no flag, because the engine is cuda.
  EXPECT_EQ(m->nodeArgsFor(p, 4000, agentSpec{.Index = 2, .Devices = {2, 3}, .Total = 3}, cfg),
            (std::vector<std::string>{"serve", "-controller", "https://ctl.example", "-ca", "C", "-relay", "auto", "-key",
                                      d + "/node-gpu2.key", "-name", "box-gpu2", "-port", "4000", "-model-dir",
                                      d + "/models", "-engine", "cuda=E", "-ref-model", "R", "-engine", "sd=sdcpp:S",
                                      "-install-requests", d + "/requests", "-devices", "2,3", "-join-token",
                                      "@" + d + "/join-gpu2.token", "-share-vram-gib", "7.5", "-search",
                                      "-max-model-disk-gib", "12"}));
  cfg.Consent->ShareVRAMGiB = 0;
  cfg.Consent->MaxDiskGiB = 0;
  cfg.Consent->ShareSearch = false;
  cfg.NodeName = "named";
  p.sdDir.clear();
  // A default agentSpec is the single unsplit node: key without a number, name without a suffix
  // and no -devices.
  EXPECT_EQ(m->nodeArgsFor(p, 4000, agentSpec{}, cfg),
            (std::vector<std::string>{"serve", "-controller", "https://ctl.example", "-ca", "C", "-relay", "auto", "-key",
                                      d + "/node.key", "-name", "named", "-port", "4000", "-model-dir", d + "/models",
                                      "-engine", "cuda=E", "-ref-model", "R"}));
  // There are no described engines to write, and so no file for the flag to point to.
  EXPECT_FALSE(base::fs::Exists(d + "/engine-specs.json"));
}

TEST(NodeLog, MovedAsideOver8MiB) {
  base::fs::TempDir tmp;
  const std::string log = tmp.Path("node.log");
  // Exactly 8 MiB is not yet over the limit, so opening the log leaves it in place.
  ASSERT_TRUE(base::fs::WriteAtomic(log, std::string(8 << 20, 'a')));
  auto fd = openLog(log);
  ASSERT_TRUE(fd);
  ::close(*fd);
  EXPECT_FALSE(base::fs::Exists(log + ".1"));
  // 9 MiB is over it: the old content goes to node.log.1 and the new log begins empty.
  ASSERT_TRUE(base::fs::WriteAtomic(log, std::string(9 << 20, 'b')));
  fd = openLog(log);
  ASSERT_TRUE(fd);
  ASSERT_EQ(::write(*fd, "new\n", 4), 4);
  ::close(*fd);
  EXPECT_EQ(std::filesystem::file_size(log + ".1"), size_t(9 << 20));
  EXPECT_EQ(*base::fs::ReadFile(log), "new\n");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // Readable and writable by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ManagerSteps, LeftoverNodesEndOnlyWhenTheyAreNodes) {
  // A copy of sleep named like the node program, and sleep itself.
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("garnock"), *base::fs::ReadFile("/bin/sleep"), 0755));
  auto node = base::proc::Start({.path = tmp.Path("garnock"), .args = {"1000"}});
  auto other = base::proc::Start({.path = "sleep", .args = {"1000"}});
  auto agent = base::proc::Start({.path = tmp.Path("garnock"), .args = {"1000"}});
  ASSERT_TRUE(node && other && agent);
  // Ends in a newline, so reading the pid has to put up with white space around the number.
  ASSERT_TRUE(base::fs::WriteAtomic(data + "/node.pid", std::to_string((*node)->pid()) + "\n"));
  // Names a running process that is not a node, as happens when the system gives an old pid to
  // another program.
  ASSERT_TRUE(base::fs::WriteAtomic(data + "/node-gpu1.pid", std::to_string((*other)->pid())));
  ASSERT_TRUE(base::fs::WriteAtomic(data + "/node-gpu2.pid", std::to_string((*agent)->pid())));
  ASSERT_TRUE(base::fs::WriteAtomic(data + "/node-gpu3.pid", "nonsense"));
  m->killStale();
  m->killStaleAgents();
  // Wait collects the ended child and tells which signal ended it.
  EXPECT_EQ((*node)->Wait().signal, SIGKILL);
  EXPECT_EQ((*agent)->Wait().signal, SIGKILL);
  EXPECT_TRUE(alive((*other)->pid()));
  // The pid files go in all four cases, also where nothing was killed or no pid could be read.
  for (const char* f : {"node.pid", "node-gpu1.pid", "node-gpu2.pid", "node-gpu3.pid"}) {
    EXPECT_FALSE(base::fs::Exists(data + "/" + f)) << f;
  }
}

// Serving one's own models needs no consent to share. The test offers them without it, changes the
// offer, and then removes the models, which leaves the manager with nothing to run.
TEST_F(ManagerSteps, OwnModelsAloneRunOneNode) {
  consent(Consent{});
  const std::string gguf = data + "/m.gguf";
  // Of the three names in OwnModels below just "mine" can be offered: "pic" has an image part and
  // "gone" is not among the local models.
  std::vector<LocalModel> models = {{.Name = "mine", .File = gguf, .SHA256 = std::string(64, 'a')},
                                    {.Name = "pic", .File = data + "/p.gguf", .SHA256 = "x", .MMProj = "mm"}};
  m->LocalModels = [&] { return models; };
  ASSERT_TRUE(store->Update([](Config& c) {
    c.OwnModels = {"mine", "pic", "gone"};
    c.SharedModels = {"mine"};
    c.ModelDiscounts = {{"mine", 0.5}};
  }));
  EXPECT_TRUE(m->ownOnly(store->Get()));
  // Two groups would normally add an agent for the second; own-only mode must ignore them.
  m->Groups = [](const std::string&) { return std::vector<std::vector<int>>{{0}, {1}}; };
  nodeScript = "exec sleep 1000";
  ASSERT_TRUE(base::fs::WriteAtomic(data + "/join.token", "t"));
  m->step(base::Background());
  EXPECT_EQ(m->Status().State, "own");
  ASSERT_EQ(started.size(), 1u) << "no agents";
  // Own-only mode returns early when building the command line, so neither devices nor consent
  // flags come between these arguments.
  EXPECT_EQ(std::vector<std::string>(started[0].end() - 5, started[0].end()),
            (std::vector<std::string>{"-own-models", data + "/own-models.json", "-own-only", "-join-token",
                                      "@" + data + "/join.token"}));
  EXPECT_EQ(*base::fs::ReadFile(data + "/own-models.json"),
            "[\n  {\n    \"name\": \"mine\",\n    \"path\": \"" + gguf + "\",\n    \"sha256\": \"" +
                std::string(64, 'a') + "\",\n    \"discount\": 0.5\n  }\n]")
      << "shared only with consent to share";
  // The same offer again must not disturb a running node.
  m->step(base::Background());
  EXPECT_EQ(started.size(), 1u) << "unchanged offer";

  // A changed offer restarts the node; a deleted model ends own-only mode.
  const standin::SeenProcess node(m->child->pid());
  // A new hash changes the offer although the name and the path stay the same.
  models[0].SHA256 = std::string(64, 'b');
  m->step(base::Background());
  // The step that sees the change just stops the node; starting it again is left to a later one.
  EXPECT_FALSE(m->child);
  EXPECT_FALSE(node.Exists());
  models.clear();
  EXPECT_FALSE(m->ownOnly(store->Get()));
  m->step(base::Background());
  EXPECT_EQ(m->Status().State, "off");
}

TEST(OwnModels, WhyNot) {
  struct Case {
    LocalModel m;
    // Empty for a model that can be offered, otherwise the reason shown to the user.
    std::string want;
  } cases[] = {
      {{.Name = "a", .File = "a.GGUF", .SHA256 = "h"}, ""},
      {{.Name = "a", .File = "a.bin", .SHA256 = "h"}, "只支持 GGUF 模型"},
      {{.Name = "a", .File = "a.gguf", .SHA256 = "h", .Engine = "mlx"}, "只支持 GGUF 模型"},
      {{.Name = "a", .File = "a.gguf", .SHA256 = "h", .MMProj = "p"}, "带图像的模型暂不支持"},
      {{.Name = "ns/a", .File = "a.gguf", .SHA256 = "h"}, "模型名只能用小写字母、数字和 . _ : -"},
      {{.Name = std::string(65, 'a'), .File = "a.gguf", .SHA256 = "h"}, "模型名只能用小写字母、数字和 . _ : -"},
      {{.Name = "-a", .File = "a.gguf", .SHA256 = "h"}, "模型名只能用小写字母、数字和 . _ : -"},
      {{.Name = "q:7b_x.y-z", .File = "a.gguf"}, "正在计算文件校验值，稍后再试"},
  };
  // Each refused case breaks a single rule, so the expected reason does not depend on the order of
  // the checks. The ending may be in capitals, as "a.GGUF" shows.
  for (const Case& c : cases) EXPECT_EQ(ownWhyNot(c.m), c.want) << c.m.Name;
}

// The split rule over the machine profile of the nvidia-smi stand-in.
TEST_F(ManagerSteps, TheSplitRule) {
  auto cards = [](std::vector<int> gib) {
    json gpus = json::array();
    for (size_t i = 0; i < gib.size(); i++) {
      gpus.push_back({{"name", "NVIDIA RTX"}, {"uuid", "GPU-" + std::to_string(i)}, {"memory_mib", gib[i] * 1024},
                      {"compute_cap", "8.6"}, {"driver", "570.1"}});
    }
    return json{{"gpus", gpus}};
  };
  // Two cards of another maker, which nvidia-smi does not report.
  const std::string other = tmp.Path("amd");
  for (const char* card : {"card0", "card1"}) {
    const std::string dev = other + "/sys/class/drm/" + card + "/device";
    ASSERT_TRUE(base::fs::MkdirAll(dev));
    ASSERT_TRUE(base::fs::WriteAtomic(dev + "/vendor", "0x1002\n"));
    ASSERT_TRUE(base::fs::WriteAtomic(dev + "/device", "0x73bf\n"));
    // In bytes: 16 × 1024 × 1024 × 1024, so both cards are large and their size is not what
    // prevents the split.
    ASSERT_TRUE(base::fs::WriteAtomic(dev + "/mem_info_vram_total", "17179869184\n"));
  }
  struct Case {
    std::string name;
    json machine;
    std::string split;
    // Empty means one node without a device list. Cards keep their own numbers: of 24, 2 and 8 GiB
    // the middle one is left out, giving {0} and {2}. With 24 and 2 a single card is left, so
    // there is nothing to split.
    std::vector<std::vector<int>> want;
    std::string root = "/";
  } cases[] = {
      {"24 and 8", cards({24, 8}), "", {{0}, {1}}},
      {"asked for one", cards({24, 8}), "one", {}},
      {"a small card", cards({24, 2, 8}), "", {{0}, {2}}},
      {"one big enough", cards({24, 2}), "", {}},
      {"twenty", cards(std::vector<int>(20, 16)), "", {}},
      {"another maker", json{{"fail", true}}, "", {}, other},
  };
  // Twenty equal cards give sixteen groups, 0 to 15; the last four get none.
  for (int i = 0; i < 16; i++) cases[4].want.push_back({i});
  for (Case& c : cases) {
    const std::string file = tmp.Path("machine-" + std::to_string(&c - cases) + ".json");
    ASSERT_TRUE(base::fs::WriteAtomic(file, c.machine.dump()));
    ::setenv("NVIDIA_SMI_STANDIN", file.c_str(), 1);
    // A new manager for each case, so nothing learned about one machine carries over to the next.
    auto fresh = NewManager(*store, platform, data, "/bin/true");
    fresh->MachineTools.nvidiaSMI = NVIDIA_SMI_STANDIN;
    fresh->MachineTools.root = c.root;
    ASSERT_TRUE(store->Update([&](Config& cfg) { cfg.GPUSplit = c.split; }));
    std::vector<std::vector<int>> got;
    for (const agentSpec& s : fresh->plan()) {
      // Total is the number of groups, or 1 for the unsplit plan, whose single part has no devices
      // and so adds nothing to `got`.
      EXPECT_EQ(s.Total, int(std::max<size_t>(c.want.size(), 1))) << c.name;
      if (!s.Devices.empty()) got.push_back(s.Devices);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  ::unsetenv("NVIDIA_SMI_STANDIN");
}

// Install requests against a signed registry that lists one described engine whose
// build is missing, so its install fails.
TEST_F(ManagerSteps, InstallRequestsAreAnsweredOnce) {
  standin::FileServer server({.tls = true});
  const json engine = {{"id", "x"}, {"version", "1.0"}, {"roles", {"chat"}}, {"exe", "srv"},
                       {"args", {"--port", "{port}"}}};
  auto reg = testing::SignedRegistry(server, {{"serial", 1}, {"runtimes", json::object()}, {"engines", {engine}}}, data);
  // Fetches the signed registry first, so the step below can describe engine x to the node.
  ASSERT_TRUE(reg->Refresh(base::Background()));
  m->Registry = reg;

  ASSERT_TRUE(base::fs::MkdirAll(data + "/requests"));
  // One request the registry can describe, one it does not list, and one for the picture engine.
  for (const char* f : {"need-engine-x", "need-engine-y", "need-sdcpp"}) {
    ASSERT_TRUE(base::fs::WriteAtomic(data + "/requests/" + f, ""));
  }
  nodeScript = "exec sleep 1000";
  // Also prepares, which both install calls depend on: without a prepared engine they return and
  // leave the requests alone.
  m->step(base::Background());
  ASSERT_EQ(m->Status().State, "running");
  const auto& args = started[0];
  const std::string d = data;
  // The fixture prepares no picture engine, so -install-requests comes from the described engines
  // here.
  const std::vector<std::string> want = {"-engine-specs", d + "/engine-specs.json", "-engine-root", d + "/engines",
                                         "-install-requests", d + "/requests"};
  EXPECT_NE(std::search(args.begin(), args.end(), want.begin(), want.end()), args.end());
  // Read back with the parser for such files, so a key written under a wrong name would show.
  auto specs = fit::ParseEngineSpecs(*base::fs::ReadFile(d + "/engine-specs.json"));
  ASSERT_TRUE(specs) << specs.error().message();
  EXPECT_EQ(specs->at("x").Exe, "srv");

  m->installDescribed(base::Background());
  EXPECT_FALSE(base::fs::Exists(d + "/requests/need-engine-x"));
  auto failed = base::fs::ReadFile(d + "/requests/failed-engine-x");
  // The request is gone and the reason lies beside it, which is how a node learns that its install
  // failed.
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find("x"), std::string::npos) << *failed;
  EXPECT_TRUE(base::fs::Exists(d + "/requests/need-engine-y")) << "unlisted: unanswered";
  m->installRequested(base::Background());
  EXPECT_TRUE(base::fs::Exists(d + "/requests/need-sdcpp")) << "no picture-engine build for the class";
  EXPECT_FALSE(base::fs::Exists(d + "/requests/failed-sdcpp"));
}

}  // namespace
}  // namespace client
