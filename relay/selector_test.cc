/*
 * Drives a Ranked selector through reported failures, successes and list updates, checking which
 * relay is current after each step.
 */
#include "relay/selector.h"

#include <gtest/gtest.h>

#include "base/log_capture.h"

namespace relay {
namespace {

const RelayInfo A{"a", "10.0.0.1:443"}, B{"b", "10.0.0.2:443"}, C{"c", "10.0.0.3:443"};

TEST(Ranked, ThreeFailuresSwitchToTheNextRelayAndOneRelayNeverSwitches) {
  base::log::CapturedDefaultLog log;
  Ranked r({A, B, C});
  std::vector<std::string> switches;
  r.OnSwitch = [&](const RelayInfo& from, const RelayInfo& to) { switches.push_back(from.ID + ">" + to.ID); };
  r.Failed(A);
  r.Failed(A);
  r.OK(A);  // a success in between starts the count again
  r.Failed(A);
  r.Failed(A);
  r.Failed(B);  // not current: ignored
  EXPECT_EQ(r.Current(), A);
  // The third failure of A in a row, counted from the success above.
  r.Failed(A);
  EXPECT_EQ(r.Current(), B);
  EXPECT_EQ(switches, (std::vector<std::string>{"a>b"}));
  EXPECT_TRUE(log.has("relay failing; switching from=10.0.0.1:443 to=10.0.0.2:443"));

  // With one relay, or none, failures have nowhere to switch to.
  Ranked single({A});
  for (int i = 0; i < 10; i++) single.Failed(A);
  EXPECT_EQ(single.Current(), A);

  Ranked empty({});
  empty.Failed(A);
  EXPECT_EQ(empty.Current(), RelayInfo{});
}

TEST(Ranked, UpdateKeepsAHealthyCurrentRelayAndDropsAFailingOne) {
  Ranked healthy({A, B});
  healthy.Failed(A);
  healthy.OK(A);
  // C now ranks first, yet A stays because its success cleared the earlier failure.
  healthy.Update({C, A});
  EXPECT_EQ(healthy.Current(), A);

  Ranked failing({A, B});
  // One failure, short of a switch, is enough for the update to move to C.
  failing.Failed(A);
  failing.Update({C, A});
  EXPECT_EQ(failing.Current(), C);

  failing.Update({});
  EXPECT_EQ(failing.Current(), C);
}

}  // namespace
}  // namespace relay
