// The automatic relay choice against a real controller and relay stand-ins.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/crypto/ed25519.h"
#include "base/fs.h"
#include "base/log_capture.h"
#include "garnock/node/reach/auto_relay.h"
#include "garnock/test_support/controller_testing.h"
#include "testing/standin/child.h"

namespace garnock {
namespace {

// relay_standin with a relay certificate of the rig's CA; its offers wait to be paired.
struct relayChild {
  standin::Child child;
  relay::RelayInfo info;
  relayChild(testing::tlsRig& rig, const std::string& name) {
    std::string key = base::crypto::Ed25519GenerateKey();
    auto pem = rig.ca->Issue(base::crypto::Ed25519PublicOf(key), "relay", base::kHour);
    const std::string dir = rig.dir.path();
    if (!pem || !base::fs::WriteAtomic(dir + "/" + name + ".key", key) ||
        !base::fs::WriteAtomic(dir + "/" + name + ".pem", *pem)) {
      abort();
    }
    child = standin::MustStart(RELAY_STANDIN, {"-cert", dir + "/" + name + ".pem", "-key", dir + "/" + name + ".key",
                                               "-ca", dir + "/ca.pem"});
    info = {pki::ID(base::crypto::Ed25519PublicOf(key)), "127.0.0.1:" + std::to_string(child.port)};
  }
};

TEST(AutoRelay, WaitsForAReachableRelayThenRefreshesTheRanking) {
  base::log::CapturedDefaultLog log;
  testing::tlsRig rig;
  auto node = rig.member("node");
  relayChild first(rig, "r1"), second(rig, "r2");
  base::FakeClock clock(base::SystemClock().Now());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto reg = [&](const relay::RelayInfo& r, base::Time seen) {
    std::lock_guard lock(rig.c->mu);
    rig.c->relays[r.ID] = {r.Addr, seen};
  };

  // A verified but empty list, then a relay that is listed but answers nobody.
  reg({std::string(32, 'a'), "127.0.0.1:1"}, base::SystemClock().Now());
  autoRelayed got;
  std::thread start([&] { got = autoRelay(ctx, rig.url, *node.client, *node.identity, rig.ca->PEM, nullptr, clock); });
  clock.AwaitSleepers(1);
  EXPECT_EQ(log.count("INFO no reachable relay yet; waiting"), 1);
  reg(first.info, base::SystemClock().Now());
  clock.Advance(base::kSecond * 5);
  start.join();
  ASSERT_TRUE(got.ranked);
  EXPECT_EQ(got.ranked->Current(), first.info);
  EXPECT_EQ(log.count("INFO relays ranked nearest=" + first.info.Addr + " reachable=1"), 1);

  // Two minutes on, the first relay has dropped out of the list and the second is in.
  reg(first.info, base::SystemClock().Now() - base::kSecond * 61);
  reg(second.info, base::SystemClock().Now());
  clock.AwaitSleepers(1);
  clock.Advance(base::kSecond * 120);
  clock.AwaitSleepers(1);
  EXPECT_EQ(got.ranked->Current(), second.info);
  cancel();
  got.refresher.join();
}

TEST(AutoRelay, AnUnavailableListIsWarnedAndRetried) {
  base::log::CapturedDefaultLog log;
  testing::tlsRig rig;
  auto node = rig.member("node");
  testing::tlsRig other;  // signs with a CA the node does not trust
  base::FakeClock clock(base::SystemClock().Now());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  autoRelayed got;
  std::thread start([&] { got = autoRelay(ctx, rig.url, *node.client, *node.identity, other.ca->PEM, nullptr, clock); });
  clock.AwaitSleepers(1);
  EXPECT_EQ(log.count("WARN relay list unavailable err=\"relay list: "), 1) << "the signature is checked";
  clock.Advance(base::kSecond * 5);
  clock.AwaitSleepers(1);
  EXPECT_EQ(log.count("WARN relay list unavailable"), 2);
  cancel();
  start.join();
  EXPECT_FALSE(got.ranked) << "stopped while waiting";
  EXPECT_FALSE(got.refresher.joinable());
}

}  // namespace
}  // namespace garnock
