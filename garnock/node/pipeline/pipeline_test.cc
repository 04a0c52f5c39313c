#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/crypto/ed25519.h"
#include "base/fs.h"
#include "base/http/dial.h"
#include "base/log.h"
#include "base/private_net.h"
#include "base/proc.h"
#include "garnock/node/engines/llama_launch.h"
#include "garnock/node/pipeline/rpc_server.h"
#include "garnock/node/pipeline/tunnel.h"
#include "pki/ca.h"
#include "pki/identity.h"
#include "testing/http_probe/other_user.h"
#include "testing/standin/free_port.h"
#include "testing/standin/log_capture.h"

namespace garnock {
namespace {

using standin::LogCapture;

template <typename F>
bool eventually(F f) {
  for (int i = 0; i < 3000; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A port the child binds itself: one a parallel test's port-0 listener cannot be given.
int freePort() { return standin::FreePort(); }

// A build folder holding the echo under `name`.
struct EchoBuild {
  base::fs::TempDir dir;
  explicit EchoBuild(const std::string& name = "rpc-server", const std::string& mode = "") {
    if (::symlink(RPC_ECHO_STANDIN, base::fs::Join(dir.path(), name).c_str()) != 0) abort();
    if (!mode.empty()) std::ofstream(base::fs::Join(dir.path(), "rpc-server.mode")) << mode;
  }
  std::string args() { return readFile(base::fs::Join(dir.path(), "rpc-server.args")); }
  // Connections the echo accepted, health checks included.
  size_t conns() {
    std::string s = readFile(base::fs::Join(dir.path(), "rpc-server.conns"));
    return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
  }
};

TEST(RPCServer, ArgsAndKey) {
  struct Case {
    int port;
    std::string device;
    bool cache;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<Case>{
           {19101, "CUDA0", true, {"-H", "127.0.0.1", "-p", "19101", "-d", "CUDA0", "-c"}},
           {20101, "", false, {"-H", "127.0.0.1", "-p", "20101"}},
           {20101, "", true, {"-H", "127.0.0.1", "-p", "20101", "-c"}},
       }) {
    EXPECT_EQ(rpcServerArgs(c.port, c.device, c.cache), c.want);
  }

  EXPECT_EQ(assignmentKey(nullptr), "");
  Assignment a{.Model = "m", .Engine = "b1"};
  a.Role = "head";
  a.RPC = {{.NodeID = "w1", .Addr = "10.0.0.2:19101", .Epoch = 7}, {.NodeID = "w2", .Addr = "10.0.0.3:19101", .Epoch = 9}};
  EXPECT_EQ(assignmentKey(&a), "m|b1|head||w1@10.0.0.2:19101#7|w2@10.0.0.3:19101#9");
  Assignment restarted = a;
  restarted.RPC[1].Epoch = 10;
  Assignment moved = a;
  moved.RPC[0].Addr = "10.0.0.4:19101";
  EXPECT_NE(assignmentKey(&restarted), assignmentKey(&a));
  EXPECT_NE(assignmentKey(&moved), assignmentKey(&a));
}

TEST(RPCServer, StartAndHealth) {
  {  // the echo listens: healthy, arguments as given, epoch stored
    EchoBuild b;
    std::atomic<int64_t> epoch{0};
    int port = freePort();
    auto p = startRPCServer(b.dir.path(), port, "CUDA0", true, epoch);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_GT(epoch.load(), 0);
    EXPECT_TRUE(eventually([&] { return workerHealthy("127.0.0.1:" + std::to_string(port), p->get()); }));
    EXPECT_EQ(b.args(), "-H\n127.0.0.1\n-p\n" + std::to_string(port) + "\n-d\nCUDA0\n-c\n-t\n" +
                            std::to_string(cpuLimit()) + "\n")
        << "the node's threads, and no \"--poll\", which this server does not take";
    (*p)->Kill();
  }
  {  // ggml-rpc-server wins over rpc-server when both are there
    EchoBuild b("ggml-rpc-server");
    std::ofstream(base::fs::Join(b.dir.path(), "rpc-server")) << "not a program";
    std::atomic<int64_t> epoch{0};
    auto p = startRPCServer(b.dir.path(), freePort(), "", false, epoch);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_TRUE(eventually([&] { return !b.args().empty(); }));
  }
  {  // a server that exits at once is not healthy
    EchoBuild b("rpc-server", "exit");
    std::atomic<int64_t> epoch{0};
    int port = freePort();
    auto p = startRPCServer(b.dir.path(), port, "", false, epoch);
    ASSERT_TRUE(p);
    EXPECT_TRUE(eventually([&] { return (*p)->Exited(); }));
    EXPECT_FALSE(workerHealthy("127.0.0.1:" + std::to_string(port), p->get()));
  }
  {  // running but not listening, no tunnel: not healthy
    EchoBuild b("rpc-server", "no-listen");
    std::atomic<int64_t> epoch{0};
    int port = freePort();
    auto p = startRPCServer(b.dir.path(), port, "", false, epoch);
    ASSERT_TRUE(p);
    EXPECT_TRUE(eventually([&] { return !b.args().empty(); }));
    EXPECT_FALSE(workerHealthy("127.0.0.1:" + std::to_string(port), p->get()));
    (*p)->Kill();
  }
  {  // no program at all
    base::fs::TempDir empty;
    std::atomic<int64_t> epoch{0};
    auto p = startRPCServer(empty.path(), freePort(), "", false, epoch);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message().rfind("rpc server: ", 0), 0u) << p.error().message();
    EXPECT_EQ(epoch.load(), 0);
  }
}

struct Nodes {
  base::fs::TempDir dir;
  std::shared_ptr<const pki::CA> ca = *pki::LoadOrCreateCA(dir.path() + "/ca");
  std::shared_ptr<pki::Identity> head = identity("node"), worker = identity("node"), other = identity("node"),
                                 gateway = identity("gateway");
  std::shared_ptr<pki::Identity> identity(const std::string& role) {
    std::string key = base::crypto::Ed25519GenerateKey();
    auto pem = ca->Issue(base::crypto::Ed25519PublicOf(key), role, base::kHour);
    if (!pem) abort();
    return *pki::NewIdentity(key, *pem, ca->PEM);
  }
};

// Writes `msg` to `addr` and reads back as many bytes; empty when the connection ends first.
std::string roundTrip(const std::string& addr, const std::string& msg) {
  auto fd = base::http::DialTCP(base::Background(), addr, base::kSecond * 10, base::Duration());
  if (!fd) return "";
  timeval tv{30, 0};
  ::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::send(*fd, msg.data(), msg.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  while (got.size() < msg.size()) {
    ssize_t n = ::recv(*fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(*fd);
  return got;
}

TEST(Tunnel, AcceptedConnectionsSendAtOnce) {
  auto l = tcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  auto dialed = base::http::DialTCP(base::Background(), (*l)->Addr(), base::kSecond * 10, base::Duration());
  ASSERT_TRUE(dialed);
  auto accepted = (*l)->Accept();
  ASSERT_TRUE(accepted);
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(::getsockopt(*accepted, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_EQ(on, 1) << "Nagle's rule holds small replies back";
  ::close(*accepted);
  ::close(*dialed);
}

TEST(Tunnel, HeadThroughWorkerToRPCServer) {
  LogCapture log;
  Nodes n;
  EchoBuild b;
  std::atomic<int64_t> epoch{0};
  int rpcPort = freePort();
  auto proc = startRPCServer(b.dir.path(), rpcPort, "", false, epoch);
  ASSERT_TRUE(proc);
  ASSERT_TRUE(eventually([&] { return tcpUp("127.0.0.1:" + std::to_string(rpcPort)); }));
  ASSERT_TRUE(eventually([&] { return b.conns() == 1; }));

  auto l = tcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::thread serving([&] { serveTunnel(n.worker, **l, n.head->Self.ID, "127.0.0.1:" + std::to_string(rpcPort)); });

  RPCPeer peer{.NodeID = n.worker->Self.ID, .Addr = (*l)->Addr(), .Epoch = epoch.load()};
  auto t = dialTunnelsWithDrop(n.head, {peer, peer});
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_EQ(t->addrs.size(), 2u);
  EXPECT_NE(t->addrs[0], t->addrs[1]);

  // Bytes cross both ways, through each entrance, and a large write arrives whole.
  EXPECT_EQ(roundTrip(t->addrs[0], "hello rpc"), "hello rpc");
  std::string big(1 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 977) big[i] = static_cast<char>('a' + i % 26);
  EXPECT_EQ(roundTrip(t->addrs[1], big), big);
  EXPECT_TRUE(eventually([&] { return b.conns() == 3; })) << b.conns();

  // A tunnel counts while it is spliced. The last one's ends close a moment after its
  // answer, so the count is first seen at 0: 1 is then this one.
  ASSERT_TRUE(eventually([&] { return activeTunnels.load() == 0; }));
  {
    auto fd = base::http::DialTCP(base::Background(), t->addrs[0], base::kSecond * 10, base::Duration());
    ASSERT_TRUE(fd);
    EXPECT_TRUE(eventually([&] { return activeTunnels.load() == 1; }));
    ::close(*fd);
    EXPECT_TRUE(eventually([&] { return activeTunnels.load() == 0; }));
  }
  ASSERT_TRUE(eventually([&] { return b.conns() == 4; }));

  // Another node, and a gateway, are refused before the RPC server sees anything.
  for (const auto& who : {n.other, n.gateway}) {
    auto wrong = dialTunnelsWithDrop(who, {peer});
    ASSERT_TRUE(wrong);
    EXPECT_EQ(roundTrip(wrong->addrs[0], "sneak"), "");
    wrong->close();
  }
  EXPECT_TRUE(eventually([&] {
    std::string s = log.text();
    size_t first = s.find("rpc tunnel refused");
    return first != std::string::npos && s.find("rpc tunnel refused", first + 1) != std::string::npos;
  })) << log.text();
  EXPECT_NE(log.text().find(n.other->Self.ID), std::string::npos);
  EXPECT_NE(log.text().find("want_head=" + n.head->Self.ID), std::string::npos) << log.text();
  EXPECT_EQ(b.conns(), 4u);

  // A worker that is not the one named: the head's check fails, the entrance stays open.
  RPCPeer impostor = peer;
  impostor.NodeID = n.other->Self.ID;
  auto bad = dialTunnelsWithDrop(n.head, {impostor});
  ASSERT_TRUE(bad);
  EXPECT_EQ(roundTrip(bad->addrs[0], "x"), "");
  EXPECT_TRUE(eventually([&] { return log.text().find("rpc tunnel to worker failed") != std::string::npos; }));
  EXPECT_TRUE(tcpUp(bad->addrs[0]));
  bad->close();

  // Closing the entrances stops new connections; closing the listener ends serveTunnel.
  t->close();
  EXPECT_TRUE(eventually([&] { return !tcpUp(t->addrs[0]) && !tcpUp(t->addrs[1]); }));
  (*l)->Close();
  serving.join();
  (*proc)->Kill();
}

// A connection to `addr` from the loopback address `from` (any of 127/8 is this machine).
int connectFrom(const std::string& from, const std::string& addr) {
  std::string host, port;
  if (!base::http::SplitHostPort(addr, host, port)) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{}, dst{};
  src.sin_family = dst.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  ::inet_pton(AF_INET, host.c_str(), &dst.sin_addr);
  dst.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the far side has closed `fd`, waiting up to `ms` for it to.
bool closedByPeer(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

int threadsNow() {
  std::string s = readFile("/proc/self/status");
  size_t at = s.find("\nThreads:");
  return at == std::string::npos ? -1 : std::stoi(s.substr(at + 9));
}

// Strangers who connect and send nothing cost the worker a socket each, never a thread;
// past the bounds, per source and in all, they are closed at once, and a head that comes
// once they are gone still gets its tunnel.
TEST(Tunnel, WaitingHandshakesAreBoundedPerPeerAndInAll) {
  Nodes n;
  EchoBuild b;
  std::atomic<int64_t> epoch{0};
  int rpcPort = freePort();
  auto proc = startRPCServer(b.dir.path(), rpcPort, "", false, epoch);
  ASSERT_TRUE(proc);
  ASSERT_TRUE(eventually([&] { return tcpUp("127.0.0.1:" + std::to_string(rpcPort)); }));
  auto l = tcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  const tunnelLimits lim{.pending = 4, .pendingPerPeer = 2, .firstByte = base::kMinute, .handshake = base::kMinute};
  std::thread serving(
      [&] { serveTunnel(n.worker, **l, n.head->Self.ID, "127.0.0.1:" + std::to_string(rpcPort), lim); });
  const std::string addr = (*l)->Addr();

  std::vector<int> held;
  for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3"}) {
    held.push_back(connectFrom(from, addr));
    ASSERT_GE(held.back(), 0);
  }
  struct refused {
    const char* name;
    const char* from;
  };
  for (const refused& r : {refused{"a third from one peer", "127.0.0.2"}, refused{"a fifth in all", "127.0.0.4"}}) {
    SCOPED_TRACE(r.name);
    const int fd = connectFrom(r.from, addr);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(closedByPeer(fd, 10'000)) << "closed at once";
    ::close(fd);
  }
  for (int fd : held) EXPECT_FALSE(closedByPeer(fd, 0)) << "the first four wait for their deadline";
  const int threadsBefore = threadsNow();

  // Many more cost nothing but the moment it takes to close them.
  for (int i = 0; i < 200; i++) {
    const int fd = connectFrom("127.0.0." + std::to_string(10 + i % 100), addr);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(closedByPeer(fd, 10'000));
    ::close(fd);
  }
  EXPECT_LE(threadsNow(), threadsBefore) << "the handshakes wait on the serving thread alone";

  for (int fd : held) ::close(fd);
  RPCPeer peer{.NodeID = n.worker->Self.ID, .Addr = addr, .Epoch = epoch.load()};
  auto t = dialTunnelsWithDrop(n.head, {peer});
  ASSERT_TRUE(t) << t.error().message();
  // The worker may still be in the accept loop that took the last strangers when the
  // head's connection arrives, so it meets the bound before the closes above are seen;
  // each connection to the entrance dials anew, and one soon gets through.
  EXPECT_TRUE(eventually([&] { return roundTrip(t->addrs[0], "hello rpc") == "hello rpc"; }));
  t->close();
  (*l)->Close();
  serving.join();
  (*proc)->Kill();
}

// A peer that has sent nothing is closed long before one that has begun its handshake,
// which is closed in turn once the handshake's own time is up.
TEST(Tunnel, SilentPeersMeetTheShorterDeadline) {
  Nodes n;
  auto l = tcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  const tunnelLimits lim{.firstByte = base::kMillisecond * 200, .handshake = base::kSecond * 4};
  std::thread serving([&] { serveTunnel(n.worker, **l, n.head->Self.ID, "127.0.0.1:1", lim); });
  const int silent = connectFrom("127.0.0.2", (*l)->Addr());
  const int begun = connectFrom("127.0.0.3", (*l)->Addr());
  ASSERT_GE(silent, 0);
  ASSERT_GE(begun, 0);
  // A TLS record header announcing a ClientHello that never comes whole.
  const std::string part("\x16\x03\x01\x02\x00\x01\x00", 7);
  ASSERT_EQ(::send(begun, part.data(), part.size(), MSG_NOSIGNAL), ssize_t(part.size()));
  EXPECT_TRUE(closedByPeer(silent, 10'000));
  EXPECT_FALSE(closedByPeer(begun, 0)) << "a handshake under way has the longer deadline";
  EXPECT_TRUE(closedByPeer(begun, 20'000));
  ::close(silent);
  ::close(begun);
  (*l)->Close();
  serving.join();
}

// Local connections to a head's entrance wait in a bounded queue for its few diallers;
// the rest are closed at once, and none has a thread of its own.
TEST(Tunnel, AHeadEntranceQueuesBoundedConnections) {
  LogCapture log;
  Nodes n;
  // A worker that takes the TCP connection and never answers the handshake.
  auto mute = tcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(mute);
  RPCPeer peer{.NodeID = n.worker->Self.ID, .Addr = (*mute)->Addr(), .Epoch = 1};
  const tunnelLimits lim{.pending = 4, .dialers = 1, .handshake = base::kMinute};
  auto t = dialTunnelsWithDrop(n.head, {peer}, lim);
  ASSERT_TRUE(t) << t.error().message();
  std::vector<int> fds{connectFrom("127.0.0.1", t->addrs[0])};
  ASSERT_GE(fds[0], 0);
  int dialled = -1;  // the dialler's connection, once it has taken the first
  ASSERT_TRUE(eventually([&] { return (dialled = *(*mute)->AcceptReady()) >= 0; }));
  const int threadsBefore = threadsNow();
  for (int i = 1; i < 60; i++) {
    fds.push_back(connectFrom("127.0.0.1", t->addrs[0]));
    ASSERT_GE(fds.back(), 0);
  }
  for (size_t i = 1; i < fds.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(closedByPeer(fds[i], i < 5 ? 0 : 10'000), i >= 5) << "four wait, the rest are closed at once";
  }
  EXPECT_LE(threadsNow(), threadsBefore) << "the one dialler, already there";
  t->close();
  for (size_t i = 1; i < 5; i++) EXPECT_TRUE(closedByPeer(fds[i], 10'000)) << "closing the entrance closes the queue";
  ::close(dialled);
  EXPECT_TRUE(closedByPeer(fds[0], 10'000)) << "a failed handshake closes the local connection";
  EXPECT_TRUE(eventually([&] { return log.text().find("rpc tunnel to worker failed") != std::string::npos; }));
  for (int fd : fds) ::close(fd);
  (*mute)->Close();
}

// The entrance speaks to the worker as this node, so only this user's programs get in:
// another user's connection is closed before any dial, and the worker sees nothing.
TEST(Tunnel, EntranceTakesOnlyTheNodesOwnUser) {
  if (!standin::CanActAsAnotherUser()) GTEST_SKIP() << "needs root and setpriv";
  LogCapture log;
  Nodes n;
  EchoBuild b;
  std::atomic<int64_t> epoch{0};
  int rpcPort = freePort();
  auto proc = startRPCServer(b.dir.path(), rpcPort, "", false, epoch);
  ASSERT_TRUE(proc);
  ASSERT_TRUE(eventually([&] { return tcpUp("127.0.0.1:" + std::to_string(rpcPort)); }));
  ASSERT_TRUE(eventually([&] { return b.conns() == 1; }));
  auto l = tcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::thread serving([&] { serveTunnel(n.worker, **l, n.head->Self.ID, "127.0.0.1:" + std::to_string(rpcPort)); });
  auto t = dialTunnelsWithDrop(n.head, {{.NodeID = n.worker->Self.ID, .Addr = (*l)->Addr()}});
  ASSERT_TRUE(t) << t.error().message();

  auto r = standin::CallAsAnotherUser("GET", "http://" + t->addrs[0] + "/");
  EXPECT_FALSE(r) << "another user's program got an answer through the entrance";
  EXPECT_TRUE(eventually([&] { return log.text().find("rpc tunnel entrance refused") != std::string::npos; }))
      << log.text();
  EXPECT_EQ(b.conns(), 1u) << "the worker saw nothing of it";
  EXPECT_EQ(roundTrip(t->addrs[0], "hello rpc"), "hello rpc") << "the node's own user still passes";

  t->close();
  (*l)->Close();
  serving.join();
  (*proc)->Kill();
}

// The RPC server takes no key. In a network of its own only the node's user reaches it,
// through the tunnels and the health rule; at its port on this machine's loopback there
// is nothing, for any user, and another user cannot enter its network.
TEST(RPCServer, InANetworkOfItsOwnOnlyTheNodesUserReachesIt) {
  auto net = base::PrivateNet::Open();
  if (!net && net.error().is(base::ErrNoPrivateNet)) GTEST_SKIP() << net.error().message();
  ASSERT_TRUE(net) << net.error().message();
  Nodes n;
  EchoBuild b;
  std::atomic<int64_t> epoch{0};
  const int rpcPort = freePort();
  const std::string addr = "127.0.0.1:" + std::to_string(rpcPort);
  auto proc = startRPCServer(b.dir.path(), rpcPort, "", false, epoch, net->get());
  ASSERT_TRUE(proc) << proc.error().message();
  const tunnelTarget inside(addr, *net);
  ASSERT_TRUE(eventually([&] { return workerHealthy(inside, proc->get()); }));
  EXPECT_FALSE(tcpUp(addr)) << "the machine's loopback has no RPC server";
  if (standin::CanActAsAnotherUser()) {
    EXPECT_FALSE(standin::ConnectsAsAnotherUser(addr));
    const auto* running = dynamic_cast<const execProc*>(proc->get());
    ASSERT_NE(running, nullptr);
    const std::string ns = "/proc/" + std::to_string(running->pid()) + "/ns/";
    auto enter = base::proc::Run(base::Background(),
                                 {.path = "/usr/bin/setpriv",
                                  .args = {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/nsenter",
                                           "--user=" + ns + "user", "--net=" + ns + "net", "/bin/true"},
                                  .output = base::proc::Output::kCombined});
    EXPECT_FALSE(enter.ok()) << "another user entered the RPC server's network: " << enter.output;
  }

  auto l = tcpListener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l);
  std::thread serving([&] { serveTunnel(n.worker, **l, n.head->Self.ID, inside); });
  auto t = dialTunnelsWithDrop(n.head, {{.NodeID = n.worker->Self.ID, .Addr = (*l)->Addr()}});
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(roundTrip(t->addrs[0], "hello rpc"), "hello rpc") << "the head reaches it through the tunnel";
  t->close();
  (*l)->Close();
  serving.join();
  (*proc)->Kill();
}

}  // namespace
}  // namespace garnock

namespace garnock {
namespace {

// Where the tunnel listens for heads on other machines: only ever with mutual TLS, the
// given address as it is, none behind a relay or toward a controller on this machine.
TEST(Tunnel, AddressForOtherMachines) {
  struct tc {
    const char* name;
    std::string given;
    bool mtls, relay;
    std::string controller, want, err;
  } cases[] = {
      {"given", "10.1.2.3:18101", true, false, "https://10.9.9.9:8443", "10.1.2.3:18101", ""},
      {"given behind a relay", "10.1.2.3:9000", true, true, "https://10.9.9.9:8443", "10.1.2.3:9000", ""},
      {"given without mTLS", "10.1.2.3:18101", false, false, "http://10.9.9.9:8080", "",
       "-tunnel-listen needs mTLS (-ca)"},
      {"a name, not an address", "node.example:18101", true, false, "https://10.9.9.9:8443", "",
       "-tunnel-listen node.example:18101: want an IPv4 address and a port (10.0.0.5:18101)"},
      {"no port", "10.1.2.3", true, false, "https://10.9.9.9:8443", "",
       "-tunnel-listen 10.1.2.3: want an IPv4 address and a port (10.0.0.5:18101)"},
      {"without mTLS none", "", false, false, "http://10.9.9.9:8080", "", ""},
      {"behind a relay none", "", true, true, "https://10.9.9.9:8443", "", ""},
      {"controller over loopback", "", true, false, "https://127.0.0.1:8443", "", ""},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    auto got = tunnelAddress(t.given, t.mtls, t.relay, t.controller, 18101);
    if (!t.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), t.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, t.want);
  }
}

}  // namespace
}  // namespace garnock
