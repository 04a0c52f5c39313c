// `garnock scaling` against a real controller on mutual TLS.
#include <cstdio>

#include <gtest/gtest.h>

#include "garnock/cmd/subcommands.h"
#include "garnock/test_support/controller_testing.h"

namespace garnock {
namespace {

// Starts at 1 replica and may grow to 4, which leaves the controller room to scale it.
CatalogModel scalable(const std::string& name) {
  CatalogModel m;
  m.Name = name;
  m.File = name + ".gguf";
  m.VRAMGiB = 4;
  m.Replicas = 1;
  m.MaxReplicas = 4;
  return m;
}

class ScalingCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.c->JoinTokens = {{"operator", "TOKEN"}};
    rig.c->Now = [this] { return now; };
    // The controller's clock stands still in the past, so the age limit is made wide enough to
    // accept enrolments signed on the real clock.
    rig.c->MaxAge = base::kHour * 24 * 365 * 20;
  }
  std::pair<int, std::string> scaling() {
    ::testing::internal::CaptureStdout();
    const int code = cmdScaling({"-controller", rig.url, "-ca", rig.dir.Path("ca.pem"), "-key", rig.dir.Path("op.key"),
                                 "-join-token", "TOKEN"});
    std::fflush(stdout);
    return {code, ::testing::internal::GetCapturedStdout()};
  }

  testing::tlsRig rig{true, {scalable("llama-8b")}};
  // The quarter second shows that event times are printed without a fraction.
  base::Time now = base::Time::Unix(1765000000, 250000000);  // 05:46:40.25 UTC
};

// An idle controller is no error: the count line is still printed and the exit code is 0.
TEST_F(ScalingCommand, NothingScaledYet) {
  EXPECT_EQ(scaling(), (std::pair<int, std::string>{0, "0 gateways reporting demand\n"}));
}

TEST_F(ScalingCommand, AScaledModelAndItsEvents) {
  {
    // The inner block releases the lock before the command runs; a request handler needing the
    // same mutex would otherwise wait for the test.
    std::lock_guard lock(rig.c->mu);
    rig.c->scaleView["llama-8b"] = ScaleView{.Model = "llama-8b", .Floor = 1, .Max = 4, .Replicas = 3, .Serving = 2,
                                             .Draining = 1, .Target = 3, .Slots = 4, .Load = 7.3,
                                             .Utilization = 0.6, .Reason = "load high"};
    rig.c->demand["gw1"] = gwDemand{.at = now};
    rig.c->demand["gw2"] = gwDemand{.at = now - base::kMinute};  // too old to count
    rig.c->scaleLog = {{.At = now - base::kHour, .Model = "llama-8b", .From = 1, .To = 2, .Reason = "load high"},
                       {.At = now, .Model = "llama-8b", .From = 2, .To = 3, .Reason = "turned away"}};
  }
  // The percentage is the stored Utilization, 0.6, and not worked out from the load: 7.3 over 3 x
  // 4 slots would round to 61%. Events keep the log's order, oldest first here.
  EXPECT_EQ(scaling(),
            (std::pair<int, std::string>{
                0, "1 gateways reporting demand\n"
                   "  llama-8b                 replicas 3 (serving 2, draining 1) target 3, floor 1 max 4; "
                   "load 7.3 over 4 slots each = 60%  load high\n"
                   "  04:46:40 llama-8b 1 -> 2: load high\n"
                   "  05:46:40 llama-8b 2 -> 3: turned away\n"}));
}

}  // namespace
}  // namespace garnock
