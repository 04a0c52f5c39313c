// LAN discovery on a network of its own: each test runs again under `unshare -rn` (a user
// and network namespace), joins a veth pair to a second namespace held by a child
// (`unshare -n` in the same user namespace), and gives the ends 198.51.100.1/24 and
// 198.51.100.2/24 with a default route over the veth, so a broadcast has exactly one
// place to go and nothing leaves this computer. Discovery "b" runs on a thread that has
// entered the second namespace.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <future>
#include <thread>

#include "base/fs.h"
#include "base/proc.h"
#include "client/hive/lan_discovery.h"
#include "tests/core_support.h"

namespace client {
namespace lannet {

constexpr const char* kInner = "TEMBRA_LAN_NETNS_INNER";
constexpr const char* kKey = "sk-test";
const base::Duration kPatience = base::kSecond * 60;

std::string readLink(const std::string& path) {
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, size_t(n)) : "";
}

// Runs the case of the same name of LANDiscoveryNetnsChild inside new namespaces.
void inNamespaces() {
  auto probe = base::proc::Run(base::Background(),
                               {.path = "unshare", .args = {"-rn", "true"}, .output = base::proc::Output::kCombined});
  if (!probe.ok()) {
    GTEST_SKIP() << "no user and network namespaces here (unshare -rn: " << probe.output << ")";
  }
  const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kSecond * 240);
  const std::string filter = "--gtest_filter=LANDiscoveryNetnsChild." + name;
  auto r = base::proc::Run(ctx, {.path = "unshare",
                                 .args = {"-rn", readLink("/proc/self/exe"), filter},
                                 .extraEnv = {std::string(kInner) + "=1"},
                                 .output = base::proc::Output::kCombined});
  cancel();
  EXPECT_TRUE(r.ok()) << r.output;
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

void sh(const std::string& script) {
  auto r = base::proc::Run(base::Background(), {.path = "sh",
                                                .args = {"-ec", "PATH=$PATH:/usr/sbin:/sbin; " + script},
                                                .output = base::proc::Output::kCombined});
  ASSERT_TRUE(r.ok()) << script << ": " << r.output;
}


// Waits for `done` on the real clock, up to a generous limit.
template <typename F>
bool eventually(F done) {
  const base::Time until = base::SystemClock().Now() + kPatience;
  while (!done()) {
    if (until.Before(base::SystemClock().Now())) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// This namespace at 198.51.100.1 and a second one, held by a child, at 198.51.100.2.
class LANDiscoveryNetnsChild : public ::testing::Test {
 public:
  void SetUp() override {
    if (!std::getenv(kInner)) GTEST_SKIP() << "runs inside the namespaces of LANDiscoveryNetns only";
    ::unsetenv(kLANBeaconAddrEnv);  // the beacons broadcast here
    sh("ip link set lo up");
    auto child = base::proc::Start({.path = "unshare", .args = {"-n", "sleep", "600"}});
    ASSERT_TRUE(child) << child.error().message();
    holder_ = std::move(*child);
    ns2_ = "/proc/" + std::to_string(holder_->pid()) + "/ns/net";
    const std::string own = readLink("/proc/self/ns/net");
    ASSERT_TRUE(eventually([&] {
      const std::string l = readLink(ns2_);
      return !l.empty() && l != own;
    }));
    const std::string pid = std::to_string(holder_->pid());
    sh("ip link add v0 type veth peer name v1 netns " + pid +
       " && ip addr add 198.51.100.1/24 dev v0 && ip link set v0 up && ip route add default dev v0");
    sh("nsenter -t " + pid + " -n --preserve-credentials sh -ec 'ip link set lo up; ip addr add 198.51.100.2/24 dev v1;"
       " ip link set v1 up; ip route add default dev v1'");
  }

  // Runs `fn` on a thread inside the second namespace.
  std::thread inSecond(std::function<void()> fn) {
    return std::thread([path = ns2_, fn = std::move(fn)] {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      if (!entered) {
        ADD_FAILURE() << "cannot enter the second namespace";
        return;
      }
      fn();
    });
  }

  std::unique_ptr<base::proc::Process> holder_;
  std::string ns2_;
};

// One discovery running on its own thread, here or in the second namespace.
struct Running {
  std::shared_ptr<LANDiscovery> lan;
  base::CancelFunc stop;
  std::thread thread;

  ~Running() {
    if (stop) stop();
    if (thread.joinable()) thread.join();
  }
  std::vector<std::string> peers(const base::Clock& clock) const {
    std::vector<std::string> out;
    for (const LANPeer& p : lan->Peers(clock.Now())) out.push_back(p.Machine + " " + p.URL);
    return out;
  }
};

std::unique_ptr<Running> start(LANDiscoveryNetnsChild* t, bool second, std::string name, std::string key, int udpPort,
                               const base::Clock& clock) {
  auto r = std::make_unique<Running>();
  r->lan = NewLANDiscovery(name, key, kLANSyncPort);
  r->lan->clock = &clock;
  auto [ctx, stop] = base::WithCancel(base::Background());
  r->stop = stop;
  auto run = [lan = r->lan, ctx, udpPort] { lan->Run(ctx, udpPort); };
  r->thread = second ? t->inSecond(run) : std::thread(run);
  return r;
}


TEST_F(LANDiscoveryNetnsChild, OneKeyFindsTheOtherComputerByBroadcast) {
  base::FakeClock clock(base::SystemClock().Now());
  auto b = start(this, true, "b", kKey, kLANBeaconPort, clock);
  clock.AwaitSleepers(1);  // b's socket is open and its first beacon went nowhere
  auto a = start(this, false, "a", kKey, kLANBeaconPort, clock);
  clock.AwaitSleepers(2);
  // a's first beacon went out at once, and b was listening.
  const std::vector<std::string> seenByB = {"a http://198.51.100.1:18752"};
  ASSERT_TRUE(eventually([&] { return b->peers(clock) == seenByB; })) << testing::PrintToString(b->peers(clock));
  EXPECT_TRUE(a->peers(clock).empty());
  clock.Advance(kLANBeaconEvery);
  clock.AwaitSleepers(2);
  const std::vector<std::string> seenByA = {"b http://198.51.100.2:18752"};
  ASSERT_TRUE(eventually([&] { return a->peers(clock) == seenByA; })) << testing::PrintToString(a->peers(clock));
  EXPECT_EQ(b->peers(clock), seenByB) << "each lists only the other, never itself";
}

TEST_F(LANDiscoveryNetnsChild, DifferentKeysDoNotSeeEachOther) {
  base::FakeClock clock(base::SystemClock().Now());
  // A pair of one key on the next port shows when the beacons of a round have arrived.
  auto b = start(this, true, "b", "sk-other", kLANBeaconPort, clock);
  auto cb = start(this, true, "cb", kKey, kLANBeaconPort + 1, clock);
  clock.AwaitSleepers(2);
  auto a = start(this, false, "a", kKey, kLANBeaconPort, clock);
  auto ca = start(this, false, "ca", kKey, kLANBeaconPort + 1, clock);
  clock.AwaitSleepers(4);
  clock.Advance(kLANBeaconEvery);
  clock.AwaitSleepers(4);
  const base::Time round = clock.Now();
  auto heardAt = [&](Running& r) {
    auto peers = r.lan->Peers(clock.Now());
    return peers.size() == 1 && peers[0].LastSeen == round;
  };
  ASSERT_TRUE(eventually([&] { return heardAt(*ca) && heardAt(*cb); }));
  EXPECT_TRUE(a->peers(clock).empty()) << testing::PrintToString(a->peers(clock));
  EXPECT_TRUE(b->peers(clock).empty()) << testing::PrintToString(b->peers(clock));
}

TEST_F(LANDiscoveryNetnsChild, APortTakenByAnotherProgramEndsRunAtOnce) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kLANBeaconPort);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  auto lan = NewLANDiscovery("a", kKey, kLANSyncPort);
  for (int port : {kLANBeaconPort, 0, -1}) {  // 0 and below mean the beacon port
    auto ran = std::async(std::launch::async, [&] { lan->Run(base::Background(), port); });
    EXPECT_EQ(ran.wait_for(std::chrono::seconds(60)), std::future_status::ready) << port;
  }
  // Beacons sent to the port go to the program that holds it.
  sockaddr_in to = addr;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string beacon = NewLANDiscovery("b", kKey, kLANSyncPort)->MarshalBeacon();
  ASSERT_GT(::sendto(fd, beacon.data(), beacon.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  EXPECT_TRUE(lan->Peers(base::SystemClock().Now()).empty());
  ::close(fd);
}

// The tests' cores keep their beacons on 127.0.0.1: the first one, sent at once, is seen
// on the loopback interface, and not one crosses the veth.
TEST_F(LANDiscoveryNetnsChild, ACoreOfTheTestsBeaconsToLoopbackOnly) {
  const int cap = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
  ASSERT_GE(cap, 0) << "a packet socket inside the namespace";
  base::fs::TempDir home;
  const std::string d = home.Path("d");
  ASSERT_TRUE(base::fs::MkdirAll(d));
  ASSERT_TRUE(base::fs::WriteAtomic(d + "/api.key", std::string(kKey) + "\n"));
  ASSERT_TRUE(base::fs::WriteAtomic(d + "/config.json", R"({"node_name": "desk"})"));
  const int port = standin::FreePort();
  coretest::Core core(home, {"-no-browser", "-data", d, "-listen", "127.0.0.1:" + std::to_string(port), "-gateway",
                   "http://127.0.0.1:9"});
  ASSERT_TRUE(core.proc);

  const unsigned lo = ::if_nametoindex("lo");
  const std::string want = NewLANDiscovery("desk", kKey, kLANSyncPort)->MarshalBeacon();
  const base::Time until = base::SystemClock().Now() + kPatience;
  int onLoopback = 0, elsewhere = 0;
  std::string where;
  char pkt[2048];
  while (onLoopback == 0 && elsewhere == 0 && base::SystemClock().Now().Before(until)) {
    pollfd p{.fd = cap, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    sockaddr_ll from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(cap, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 28 || ntohs(from.sll_protocol) != ETH_P_IP || (pkt[0] >> 4) != 4 || pkt[9] != IPPROTO_UDP) continue;
    const size_t ihl = size_t(pkt[0] & 0x0f) * 4;
    if (size_t(n) < ihl + 8) continue;
    const uint16_t dport = uint16_t((uint8_t(pkt[ihl + 2]) << 8) | uint8_t(pkt[ihl + 3]));
    if (dport != kLANBeaconPort) continue;
    const std::string payload(pkt + ihl + 8, size_t(n) - ihl - 8);
    if (payload != want) continue;
    char dst[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, pkt + 16, dst, sizeof dst);
    if (unsigned(from.sll_ifindex) == lo && std::string(dst) == "127.0.0.1") {
      onLoopback++;
    } else {
      elsewhere++;
      where = dst;
    }
  }
  ::close(cap);
  EXPECT_EQ(onLoopback, 1) << "the core's first beacon";
  EXPECT_EQ(elsewhere, 0) << "a beacon to " << where;
}

TEST(LANDiscoveryNetns, OneKeyFindsTheOtherComputerByBroadcast) { inNamespaces(); }
TEST(LANDiscoveryNetns, DifferentKeysDoNotSeeEachOther) { inNamespaces(); }
TEST(LANDiscoveryNetns, APortTakenByAnotherProgramEndsRunAtOnce) { inNamespaces(); }
TEST(LANDiscoveryNetns, ACoreOfTheTestsBeaconsToLoopbackOnly) { inNamespaces(); }

}  // namespace lannet
}  // namespace client
