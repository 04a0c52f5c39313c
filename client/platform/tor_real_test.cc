// The Tor switch against the real tor, run in a network namespace of its own (made with
// `unshare -rn`) so that nothing can leave this computer. Without a Tor network tor
// builds no circuit, so these cases see only what tor answers by itself: its greeting and
// its refusal of an onion name whose checksum is wrong.
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/proc.h"
#include "client/platform/failover.h"
#include "client/platform/platform.h"
#include "client/platform/tor.h"
#include "client/test_support/gateway_test_support.h"

namespace client {
namespace {

constexpr const char* kInside = "TEMBRA_TOR_NETNS";

// Two onion names of the right form whose checksums are wrong.
const std::string kFirst = std::string(56, 'a') + ".onion";
const std::string kSecond = std::string(56, 'b') + ".onion";

TEST(RealTor, InANetworkNamespaceOfItsOwn) {
  if (!base::proc::LookPath("tor")) GTEST_SKIP() << "tor is not installed (scripts/install-deps adds it)";
  if (!base::proc::LookPath("unshare")) GTEST_SKIP() << "unshare is not installed";
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  base::proc::Command cmd{.path = "unshare",
                          .args = {"-rn", self, "--gtest_filter=RealTorChild.*"},
                          .extraEnv = {std::string(kInside) + "=1"},
                          .output = base::proc::Output::kCombined};
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kSecond * 120);
  base::proc::RunResult r = base::proc::Run(ctx, cmd);
  cancel();
  if (!r.ok() && r.output.find("unshare: ") != std::string::npos) {
    GTEST_SKIP() << "no network namespace can be made here: " << r.output;
  }
  EXPECT_TRUE(r.ok()) << r.output;
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

bool loopbackUp() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  if (s >= 0) ::close(s);
  return ok;
}

int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  (void)::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  (void)::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// Reads tor's log until its SOCKS listener is ready; false when tor ends or 60 s pass.
bool waitReady(int fd, std::string& log) {
  const base::Time end = base::SystemClock().Now() + base::kSecond * 60;
  while (log.find("Opened Socks listener connection (ready)") == std::string::npos) {
    int left = int((end - base::SystemClock().Now()).milliseconds());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    log.append(buf, size_t(n));
  }
  return true;
}

TEST(RealTorChild, AnswersTheGreetingAndRefusesBadOnionsWithoutFallingBack) {
  if (std::getenv(kInside) == nullptr) GTEST_SKIP() << "runs inside the namespace that RealTor makes";
  ASSERT_TRUE(loopbackUp());
  base::fs::TempDir tmp;
  const std::string data = tmp.Path("tor");
  ASSERT_TRUE(base::fs::MkdirAll(data, 0700));
  const std::string socks = "127.0.0.1:" + std::to_string(freePort());
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("torrc"), "SocksPort " + socks + "\nDataDirectory " + data +
                                                            "\nSocksTimeout 10\nLog notice stdout\n"));
  auto tor = base::proc::Start({.path = "tor", .args = {"-f", tmp.Path("torrc")}, .output = base::proc::Output::kStdout});
  ASSERT_TRUE(tor) << tor.error().message();
  std::string log;
  ASSERT_TRUE(waitReady((*tor)->outputFd(), log)) << log;

  EXPECT_TRUE(torCheck(base::Background(), socks));

  auto gw = testing::StartGateway(tmp);
  ASSERT_TRUE(gw) << gw.error().message();
  Config cfg;
  cfg.Tor = true;
  cfg.TorSocks = socks;
  Store store(tmp.path(), cfg);
  auto onions = std::make_shared<Onions>("", "", OnionLists{{"gateway", {kFirst, kSecond}}});
  auto eps = std::make_shared<Endpoints>("", "", std::vector<std::string>{gw->url});
  auto sw = std::make_shared<torSwitch>(store, NewFailover(eps, DefaultTransport()),
                                        onions, OnionTargets{gw->host, ""});
  Platform platform(gw->url, NewTorSwitch(sw));
  auto r = platform.Do(base::Background(), "GET", "/v1/models", "k", nullptr, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "连不上平台：经 Tor 到不了它。过一会儿再试，或在账户页关掉“经 Tor 访问”");
  // The person's words wrap the last onion host's failure: both were tried.
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_NE(r.error().cause()->message().find("tor: could not reach " + kSecond + " (SOCKS code 1)"), std::string::npos)
      << r.error().cause()->message();
  EXPECT_TRUE(testing::Requests(*gw).empty()) << "nothing went to the gateway directly";
  (void)(*tor)->Kill(SIGTERM);
  (void)(*tor)->Wait();
}

}  // namespace
}  // namespace client
