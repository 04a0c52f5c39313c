#include "tlog/publish.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/context.h"
#include "tlog/log_fixture.h"

namespace tlog {
namespace {

using testing::StandinLog;

TEST(Publish, SendsTheHookStatementWithTheToken) {
  StandinLog log({"-token", "op-token"});
  // The added slash checks that a base URL ending in one still works.
  Publisher publish{.url = log.url() + "/", .token = "op-token"};
  ASSERT_TRUE(publish("measurement-allow", "guest-v3", "ab12"));
  ASSERT_TRUE(publish("measurement-revoke", "", "ab12"));
  auto got = log.received()["received"];
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["body"], R"({"type":"measurement-allow","name":"guest-v3","data":"ab12","time":""})");
  EXPECT_EQ(got[1]["body"], R"({"type":"measurement-revoke","data":"ab12","time":""})");
  EXPECT_EQ(got[1]["authorization"], "Bearer op-token");
}

TEST(Publish, ReturnsTheLogsErrorUnchanged) {
  // Only the first append is answered with 204, which counts as a failure although it is a 2xx
  // status; the second publish then succeeds.
  StandinLog log({"-status", "204", "-count", "1"});
  const Publisher publish{.url = log.url(), .token = "t"};
  auto ok = publish.Publish("measurement-allow", "n", "ab");
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message(), "tlog: append: 204 No Content ");
  EXPECT_TRUE(publish.Publish("measurement-allow", "n", "ab"));
}

TEST(Publish, ASlowLogFailsWithTheDeadline) {
  StandinLog log({"-hold", "10m"});
  auto ok = Publisher{.url = log.url(), .token = "t", .timeout = base::kMillisecond * 200}.Publish(
      "measurement-allow", "n", "ab");
  ASSERT_FALSE(ok);
  EXPECT_TRUE(ok.error().is(base::ErrDeadlineExceeded)) << ok.error().message();
}

TEST(Publish, TheTokenFlagWinsOverTheEnvironment) {
  ASSERT_EQ(setenv("TLOG_ADMIN_TOKEN", "from-env", 1), 0);
  EXPECT_EQ(OperatorToken("from-flag"), "from-flag");
  EXPECT_EQ(OperatorToken(""), "from-env");
  // Removing the variable tests the unset case and keeps the value from reaching later tests.
  ASSERT_EQ(unsetenv("TLOG_ADMIN_TOKEN"), 0);
  EXPECT_EQ(OperatorToken(""), "");
}

}  // namespace
}  // namespace tlog
