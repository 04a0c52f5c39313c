// One model split over three machines, each machine a network namespace of its own. Each
// case runs again under `unshare -rn`: that namespace is the controller's, with a bridge at
// 10.78.0.1/24; three children (`unshare -n` in the same user namespace) hold the nodes'
// namespaces at 10.78.0.2 to .4, each joined to the bridge by a veth pair, with no route
// beyond the bridge. Every node is a real `garnock serve` enrolled with the controller's
// join token, under a private mount that gives it its own /etc/machine-id, so the
// controller sees three machines; the head's real llama-server reaches the workers' real
// rpc-servers through the tunnels over the bridge.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/http/dial.h"
#include "base/http/tls_conn.h"
#include "base/proc.h"
#include "base/strings.h"
#include "pki/ca.h"
#include "pki/identity.h"
#include "pki/pki_testing.h"
#include "pki/verifier.h"
#include "testing/gateway_upstream/gateway.h"
#include "testing/test_model/real_llama.h"

#include "garnock_program.h"

namespace {

using garnocktest::program;
namespace gwu = standin::gateway_upstream;

constexpr const char* kInner = "TEMBRA_SPLIT_NETNS_INNER";
constexpr int kNodePort = 18101;
constexpr int kNodes = 3;
const std::string kChat = R"({"model":"tiny3","messages":[{"role":"user","content":"hi"}],"max_tokens":4})";

std::string readLink(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, size_t(n)) : "";
}

// Runs the case of the same name of SplitNetnsInner inside a new user and network namespace.
void inNamespaces() {
  auto probe = base::proc::Run(base::Background(), {.path = "/usr/bin/unshare",
                                                    .args = {"-rn", "/usr/sbin/ip", "link", "add", "b0", "type", "bridge"},
                                                    .output = base::proc::Output::kCombined});
  if (!probe.ok()) GTEST_SKIP() << "no user and network namespaces with a bridge here: " << probe.output;
  const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kSecond * 280);
  auto r = base::proc::Run(ctx, {.path = "/usr/bin/unshare",
                                 .args = {"-rn", readLink("/proc/self/exe"), "--gtest_filter=SplitNetnsInner." + name},
                                 .extraEnv = {std::string(kInner) + "=1"},
                                 .output = base::proc::Output::kCombined});
  cancel();
  EXPECT_TRUE(r.ok()) << r.output;
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

std::string sh(const std::string& script) {
  auto r = base::proc::Run(base::Background(), {.path = "/bin/sh",
                                                .args = {"-ec", "PATH=/usr/sbin:/usr/bin:/sbin:/bin; " + script},
                                                .output = base::proc::Output::kCombined});
  EXPECT_TRUE(r.ok()) << script << ": " << r.output;
  return r.output;
}

template <typename F>
bool eventually(F done, int seconds = 120) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// Packets this network namespace could not route anywhere: a dial to an address outside
// the test's namespaces fails for want of a route and is counted here.
int64_t outNoRoutes(const std::string& snmp) {
  std::vector<std::string> ip;
  for (std::string_view line : base::Split(snmp, "\n")) {
    if (line.starts_with("Ip: ")) ip.emplace_back(line);
  }
  if (ip.size() != 2) return -1;
  std::istringstream names(ip[0]), values(ip[1]);
  std::string n, v;
  while (names >> n && values >> v) {
    if (n == "OutNoRoutes") return std::stoll(v);
  }
  return -1;
}

// The threads of process `pid` (0 when it has gone or is a zombie).
int threadsOf(pid_t pid) {
  auto s = base::fs::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!s || s->find("\nState:\tZ") != std::string::npos) return 0;
  const size_t at = s->find("\nThreads:");
  return at == std::string::npos ? 0 : std::stoi(s->substr(at + 9));
}

// Opens `n` TCP connections to `addr` ("ip:port"), each from the next of `sources` in turn,
// and sends nothing on them; the descriptors of those that opened.
std::vector<int> idleConnections(const std::vector<std::string>& sources, const std::string& addr, int n) {
  std::string host, port;
  std::vector<int> fds;
  if (!base::http::SplitHostPort(addr, host, port)) return fds;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(uint16_t(std::stoi(port)));
  ::inet_pton(AF_INET, host.c_str(), &dst.sin_addr);
  for (int i = 0; i < n; i++) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, sources[size_t(i) % sources.size()].c_str(), &src.sin_addr);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
      fds.push_back(fd);
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  return fds;
}

// Waits until the far side has closed `want` of `fds`, then closes them all; how many it
// closed.
size_t awaitClosedByPeer(std::vector<int>& fds, size_t want) {
  size_t closed = 0;
  eventually([&] {
    for (int& fd : fds) {
      if (fd < 0) continue;
      pollfd p{fd, POLLIN, 0};
      char c;
      if (::poll(&p, 1, 0) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) {
        ::close(fd);
        fd = -1;
        closed++;
      }
    }
    return closed >= want;
  }, 60);
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  fds.clear();
  return closed;
}

class SplitNetnsInner : public ::testing::Test {
 public:
  struct machine {
    std::unique_ptr<base::proc::Process> holder;
    std::string pid, ip, link;  // link: the veth end on the bridge
    std::unique_ptr<program> node;
    std::string id;
  };

  void SetUp() override {
    if (!std::getenv(kInner)) GTEST_SKIP() << "runs inside the namespaces of SplitNetns only";
    testmodel::QuietThreads();
    sh("ip link set lo up && ip link add br0 type bridge && ip addr add 10.78.0.1/24 dev br0 && ip link set br0 up");
    const std::string own = readLink("/proc/self/ns/net");
    for (int i = 0; i < kNodes; i++) {
      machine& m = machines.emplace_back();
      auto child = base::proc::Start({.path = "/usr/bin/unshare", .args = {"-n", "sleep", "600"}});
      ASSERT_TRUE(child) << child.error().message();
      m.holder = std::move(*child);
      m.pid = std::to_string(m.holder->pid());
      ASSERT_TRUE(eventually([&] {
        const std::string l = readLink("/proc/" + m.pid + "/ns/net");
        return !l.empty() && l != own;
      }));
      m.ip = "10.78.0." + std::to_string(i + 2);
      m.link = "h" + std::to_string(i);
      sh("ip link add " + m.link + " type veth peer name e0 netns " + m.pid + " && ip link set " + m.link +
         " master br0 up");
      in(i, "ip link set lo up && ip addr add " + m.ip + "/24 dev e0 && ip link set e0 up");
      // Its own machine ID, so the controller tells the namespaces apart as machines.
      ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("machine-id-" + std::to_string(i)),
                                        base::HexEncode(base::crypto::SHA256("machine " + std::to_string(i))).substr(0, 32) + "\n",
                                        0644));
    }

    const std::string model = testmodel::MakeModel(dir.Path("tiny3.gguf"), 2048, 3, 6);
    ASSERT_FALSE(model.empty());
    auto bytes = base::fs::ReadFile(model);
    ASSERT_TRUE(bytes);
    nlohmann::json cat = nlohmann::json::array(
        {{{"name", "tiny3"}, {"file", model}, {"sha256", base::HexEncode(base::crypto::SHA256(*bytes))},
          {"size", bytes->size()}, {"vram_gib", 0}, {"cpu_ok", true}, {"replicas", 1}, {"split", 3}}});
    ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("cat.json"), cat.dump(), 0644));
    ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("tok"), "NODETOKEN\n", 0600));
    ctl = std::make_unique<program>(dir.path(), std::vector<std::string>{
        "controller", "-catalog", "cat.json", "-state", "s.json", "-tls-dir", "tls", "-join-tokens",
        "operator=OP,node=NODETOKEN", "-listen", "10.78.0.1:0"});
    const std::string addr = ctl->field("controller listening", "addr");
    ASSERT_TRUE(addr.starts_with("10.78.0.1:")) << ctl->output();
    ctlURL = "https://" + addr;
    auto ca = pki::LoadOrCreateCA(dir.Path("tls"));
    ASSERT_TRUE(ca) << ca.error().message();
    ca_ = *ca;

    for (int i = 0; i < kNodes; i++) {
      machine& m = machines[size_t(i)];
      m.node = std::make_unique<program>(
          dir.path(),
          std::vector<std::string>{"serve", "-engine", "cpu=" + testmodel::LlamaBin(), "-ref-model",
                                   testmodel::TestModel(), "-controller", ctlURL, "-ca", "tls/ca.pem", "-join-token",
                                   "@tok", "-key", "n" + std::to_string(i) + ".key", "-port", std::to_string(kNodePort),
                                   "-model-bench=false"},
          std::vector<std::string>{"/usr/bin/nsenter", "-t", m.pid, "-n", "/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                   "mount --bind \"$0\" /etc/machine-id && exec \"$@\"",
                                   dir.Path("machine-id-" + std::to_string(i))});
    }
    for (machine& m : machines) {
      m.id = m.node->field("INFO enrolled role=node", "id");
      ASSERT_EQ(m.id.size(), 32u) << m.node->output();
      ASSERT_TRUE(m.node->await("INFO registered node_id=" + m.id)) << m.node->output();
    }
  }

  // Runs `script` in machine i's network namespace.
  std::string in(int i, const std::string& script) {
    return sh("nsenter -t " + machines[size_t(i)].pid + " -n sh -ec '" + script + "'");
  }

  // Runs `fn` on a thread inside machine i's network namespace and waits for it.
  void onMachine(int i, const std::function<void()>& fn) {
    std::thread t([path = "/proc/" + machines[size_t(i)].pid + "/ns/net", &fn] {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      if (!entered) {
        ADD_FAILURE() << "cannot enter the namespace at " << path;
        return;
      }
      fn();
    });
    t.join();
  }

  // How often machine i's node has had its tunnels to workers ready, as a head.
  int headStarts(int i) {
    const std::string out = machines[size_t(i)].node->output(), line = "pipeline head: tunnels to workers ready";
    int n = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) n++;
    return n;
  }
  // The machine whose node heads the split; -1 while none does.
  int head() {
    for (int i = 0; i < kNodes; i++) {
      if (headStarts(i) > 0) return i;
    }
    return -1;
  }

  // A gateway's chat through the routing table to the head, called from the head's own
  // machine, where its node API listens; the answer's body, empty until one comes.
  std::string chatThroughHead(int h) {
    std::string answer;
    lastTry.clear();
    auto gateway = pki::testing::member(*ca_, "gateway");
    onMachine(h, [&] {
      gwu::Gateway gw(ctlURL, gateway->HTTPClient(pki::ExpectRole("controller")),
                      gateway->HTTPClient(pki::ExpectRole("node"), base::kSecond * 60), gateway->Self.ID);
      eventually([&] {
        auto rows = gw.Clusters(base::Background());
        lastTry = rows ? "no row of the head" : "routing table: " + rows.error().message();
        for (const gwu::Row& r : rows ? *rows : std::vector<gwu::Row>{}) {
          if (r.nodeID != machines[size_t(h)].id) continue;
          auto resp = gw.Send(base::Background(), r, {.body = kChat, .dataClass = "public"});
          auto body = resp ? resp->ReadAll() : base::Result<std::string>(resp.error());
          lastTry = r.url + ": " + (resp ? std::to_string(resp->status()) + " " : "") + (body ? *body : body.error().message());
          if (body && resp->status() == 200) answer = *body;
        }
        return !answer.empty();
      });
    });
    return answer;
  }

  std::string allOutput() {
    std::string out = "last chat: " + lastTry + "\ncontroller:\n" + ctl->output();
    for (machine& m : machines) out += "\n---- " + m.ip + " " + m.id + ":\n" + m.node->output();
    return out;
  }

  base::fs::TempDir dir;
  std::deque<machine> machines;  // references stay valid as it grows
  std::unique_ptr<program> ctl;
  std::string ctlURL, lastTry;
  std::shared_ptr<const pki::CA> ca_;
};

TEST_F(SplitNetnsInner, TheHeadAnswersThroughWorkersOnTwoOtherMachines) {
  ASSERT_TRUE(eventually([&] { return head() >= 0; })) << allOutput();
  const int h = head();
  std::vector<int> workers;
  for (int i = 0; i < kNodes; i++) {
    if (i != h) workers.push_back(i);
  }
  // Each machine registered its own address toward the controller for tunnels.
  for (int w : workers) {
    const machine& m = machines[size_t(w)];
    EXPECT_TRUE(m.node->await("INFO pipeline worker assignment accepted model=tiny3 head=" + machines[size_t(h)].id +
                              " listen=" + m.ip + ":" + std::to_string(kNodePort)))
        << m.node->output();
  }
  EXPECT_TRUE(ctl->await("INFO placed split model=tiny3 head=" + machines[size_t(h)].id)) << ctl->output();

  const std::string answer = chatThroughHead(h);
  ASSERT_NE(answer.find("\"model\":\"tiny3\""), std::string::npos) << answer << allOutput();

  // The head's engine has both workers' RPC servers as its devices, through its entrances;
  // each worker carried a tunnel from the head's machine to its own RPC server.
  const std::string children = sh("cat /proc/" + std::to_string(machines[size_t(h)].node->pid()) + "/task/*/children");
  std::string cmdline;
  for (std::string_view pid : base::Split(base::TrimSpace(children), " ")) {
    auto c = base::fs::ReadFile("/proc/" + std::string(pid) + "/cmdline");
    if (c && c->find("llama-server") != std::string::npos) cmdline = *c;
  }
  for (char& ch : cmdline) ch = ch == '\0' ? ' ' : ch;
  EXPECT_NE(cmdline.find(" --rpc 127.0.0.1:"), std::string::npos) << cmdline;
  EXPECT_EQ(base::Split(cmdline.substr(cmdline.find("--rpc ") + 6, cmdline.find(' ', cmdline.find("--rpc ") + 6) -
                                                                         cmdline.find("--rpc ") - 6),
                        ",")
                .size(),
            2u)
      << cmdline;
  for (int w : workers) {
    EXPECT_TRUE(machines[size_t(w)].node->await("INFO rpc tunnel open peer=" + machines[size_t(h)].id))
        << machines[size_t(w)].node->output();
    const std::string conns = in(w, "ss -Htn state established");
    EXPECT_NE(conns.find(machines[size_t(w)].ip + ":" + std::to_string(kNodePort)), std::string::npos) << conns;
    EXPECT_NE(conns.find(machines[size_t(h)].ip + ":"), std::string::npos) << conns;
    EXPECT_EQ(conns.find("127.0.0.1:" + std::to_string(kNodePort + 1000)), std::string::npos)
        << "the RPC server is not on the machine's own network: " << conns;
    const std::string listening = in(w, "ss -Hltn");
    EXPECT_EQ(listening.find(":" + std::to_string(kNodePort + 1000)), std::string::npos) << listening;
  }
  // Each worker's RPC server carries its tunnel on the loopback of a network of its own.
  for (int w : workers) {
    const std::string pid = sh("pgrep -x -P " + std::to_string(machines[size_t(w)].node->pid()) + " rpc-server");
    const std::string inside =
        sh("nsenter -t " + std::string(base::TrimSpace(pid)) + " -U -n --preserve-credentials ss -Htn state established");
    EXPECT_NE(inside.find("127.0.0.1:" + std::to_string(kNodePort + 1000)), std::string::npos) << inside;
  }

  // Another node's identity and a gateway's certificate are refused at a worker's tunnel.
  const machine& w = machines[size_t(workers[0])];
  for (const std::string role : {"node", "gateway"}) {
    auto stranger = pki::testing::member(*ca_, role);
    auto fd = base::http::DialTCP(base::Background(), w.ip + ":" + std::to_string(kNodePort), base::kSecond * 5,
                                  base::Duration());
    ASSERT_TRUE(fd) << fd.error().message();
    auto tls = base::http::TLSConn::Client(base::Background(), *fd, stranger->ClientConfig(pki::ExpectID("node", w.id)));
    if (tls) {
      char b[16];
      EXPECT_FALSE((*tls)->Read(b, sizeof b)) << "the tunnel carried bytes for a " << role;
    }
    EXPECT_TRUE(w.node->await("WARN rpc tunnel refused peer=" + stranger->Self.ID + " role=" + role +
                              " want_head=" + machines[size_t(h)].id))
        << w.node->output();
  }

  // Nothing left the namespaces: none routes beyond the bridge, and no dial found no route.
  EXPECT_EQ(outNoRoutes(*base::fs::ReadFile("/proc/self/net/snmp")), 0);
  for (int i = 0; i < kNodes; i++) {
    EXPECT_EQ(base::TrimSpace(in(i, "ip -4 route")),
              "10.78.0.0/24 dev e0 proto kernel scope link src " + machines[size_t(i)].ip);
    EXPECT_EQ(outNoRoutes(in(i, "cat /proc/net/snmp")), 0) << machines[size_t(i)].ip;
  }
}

TEST_F(SplitNetnsInner, AWorkerCutOffIsReplannedAndTheModelAnswersAgain) {
  ASSERT_TRUE(eventually([&] { return head() >= 0; })) << allOutput();
  const int h = head();
  ASSERT_NE(chatThroughHead(h).find("\"model\":\"tiny3\""), std::string::npos) << allOutput();

  const int cut = (h + 1) % kNodes;
  std::vector<int> before;
  for (int i = 0; i < kNodes; i++) before.push_back(headStarts(i));
  sh("ip link set " + machines[size_t(cut)].link + " down");
  // Once the controller has not heard from it for a minute, the split is released whole.
  ASSERT_TRUE(eventually(
      [&] {
        return ctl->output().find("WARN assignment released model=tiny3 node=" + machines[size_t(cut)].id +
                                  " reason=\"node lost\"") != std::string::npos;
      },
      150))
      << allOutput();
  EXPECT_TRUE(ctl->await("reason=\"pipeline member " + machines[size_t(cut)].id + " failed\"")) << ctl->output();
  sh("ip link set " + machines[size_t(cut)].link + " up");

  // Back on the bridge, the three machines form the split anew, and it answers.
  ASSERT_TRUE(ctl->awaitCount("INFO placed split model=tiny3", 2)) << ctl->output();
  int again = -1;
  ASSERT_TRUE(eventually([&] {
    for (int i = 0; i < kNodes; i++) {
      if (headStarts(i) > before[size_t(i)]) again = i;
    }
    return again >= 0;
  }))
      << allOutput();
  EXPECT_NE(chatThroughHead(again).find("\"model\":\"tiny3\""), std::string::npos) << allOutput();
}

// Strangers on another machine open 2,000 connections to a worker's tunnel port and send
// nothing; a local user opens 1,500 to the head's entrance. Neither node gains more than
// a few threads, each closes every such connection by itself, and the split answers.
TEST_F(SplitNetnsInner, IdleConnectionsLeaveTheNodesBoundedAndTheSplitAnswering) {
  ASSERT_TRUE(eventually([&] { return head() >= 0; })) << allOutput();
  const int h = head();
  ASSERT_NE(chatThroughHead(h).find("\"model\":\"tiny3\""), std::string::npos) << allOutput();
  const machine& w = machines[size_t((h + 1) % kNodes)];
  ASSERT_TRUE(w.node->await("INFO rpc tunnel open peer=" + machines[size_t(h)].id)) << w.node->output();

  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_GE(files.rlim_cur, rlim_t(4096));
  // The strangers come from forty addresses of the controller's machine, so the bound on
  // all waiting connections is met as well as the one on each address.
  std::vector<std::string> sources;
  for (int i = 100; i < 140; i++) {
    sources.push_back("10.78.0." + std::to_string(i));
    sh("ip addr add " + sources.back() + "/24 dev br0");
  }
  const int workerBefore = threadsOf(w.node->pid());
  std::vector<int> idle = idleConnections(sources, w.ip + ":" + std::to_string(kNodePort), 2000);
  EXPECT_EQ(idle.size(), 2000u);
  const int workerDuring = threadsOf(w.node->pid());
  EXPECT_GT(workerDuring, 0) << w.node->output();
  EXPECT_LE(workerDuring, workerBefore + 2) << "threads before: " << workerBefore;
  EXPECT_EQ(awaitClosedByPeer(idle, idle.size()), 2000u) << "each at once or at its deadline";
  EXPECT_GT(threadsOf(w.node->pid()), 0) << "the worker still runs: " << w.node->output();

  // As a service manager's task limit would, where this machine lets a test make a pids
  // group: the worker may start one thread more than it runs, so most of the head's extra
  // tunnels below find none, and each such tunnel alone is dropped.
  struct taskLimit {
    std::string group;
    pid_t pid = 0;
    bool put(pid_t p) {
      group = "/sys/fs/cgroup/pids/tembra-tunnel-" + std::to_string(::getpid());
      if (::mkdir(group.c_str(), 0755) != 0) return false;
      pid = p;
      std::ofstream(group + "/cgroup.procs") << p << "\n";
      std::string current;
      std::ifstream(group + "/pids.current") >> current;
      std::ofstream(group + "/pids.max") << std::stoi(current.empty() ? "0" : current) + 1 << "\n";
      return true;
    }
    ~taskLimit() {
      if (pid == 0) return;
      std::ofstream("/sys/fs/cgroup/pids/cgroup.procs") << pid << "\n";
      ::rmdir(group.c_str());
    }
  } limit;
  const bool limited = limit.put(w.node->pid());

  // The head's entrances are on its own loopback: as a local user would, from that machine.
  auto cmdline = base::fs::ReadFile("/proc/" + std::to_string(machines[size_t(h)].node->pid()) + "/task/" +
                                    std::to_string(machines[size_t(h)].node->pid()) + "/children");
  std::vector<std::string> entrances;  // one per worker
  for (std::string_view pid : base::Split(base::TrimSpace(cmdline ? *cmdline : ""), " ")) {
    auto c = base::fs::ReadFile("/proc/" + std::string(pid) + "/cmdline");
    const size_t at = c ? c->find(std::string("--rpc\0", 6)) : std::string::npos;
    if (at == std::string::npos) continue;
    const std::string list = c->substr(at + 6, c->find('\0', at + 6) - at - 6);
    for (std::string_view e : base::Split(list, ",")) entrances.emplace_back(e);
  }
  ASSERT_EQ(entrances.size(), 2u);
  const pid_t headPID = machines[size_t(h)].node->pid();
  for (const std::string& entrance : entrances) {
    SCOPED_TRACE(entrance);
    ASSERT_TRUE(entrance.starts_with("127.0.0.1:")) << entrance;
    const int headBefore = threadsOf(headPID);
    int headDuring = 0;
    size_t local = 0, closed = 0;
    onMachine(h, [&] {
      std::vector<int> fds = idleConnections({"127.0.0.1"}, entrance, 1500);
      local = fds.size();
      headDuring = threadsOf(headPID);
      // Those the entrance took went through to the worker as the head's tunnels, up to
      // their bound (the engine's own is one); it closes the rest. Closing ours ends them.
      closed = awaitClosedByPeer(fds, fds.size() - 7);
    });
    EXPECT_EQ(local, 1500u);
    EXPECT_GE(closed, 1500u - 7) << "the entrance closes what it cannot take";
    // Two diallers and two threads for each of eight tunnels.
    EXPECT_LE(headDuring, headBefore + 2 + 2 * 8) << "threads before: " << headBefore;
  }

  EXPECT_NE(chatThroughHead(h).find("\"model\":\"tiny3\""), std::string::npos) << allOutput();
  for (const machine& m : machines) {
    EXPECT_EQ(m.node->output().find("terminate called"), std::string::npos) << m.node->output();
  }
  EXPECT_EQ(ctl->output().find("WARN assignment released"), std::string::npos) << ctl->output();
  if (limited) {
    EXPECT_NE(w.node->output().find("WARN rpc tunnel dropped err=\"Resource temporarily unavailable\""), std::string::npos)
        << w.node->output();
  }
}

TEST(SplitNetns, TheHeadAnswersThroughWorkersOnTwoOtherMachines) { inNamespaces(); }
TEST(SplitNetns, AWorkerCutOffIsReplannedAndTheModelAnswersAgain) { inNamespaces(); }
TEST(SplitNetns, IdleConnectionsLeaveTheNodesBoundedAndTheSplitAnswering) { inNamespaces(); }

}  // namespace
