// The free-trial gate on a moved clock: per UTC day, per network address in 24 hours, and
// one use of each challenge within 15 minutes.
#include <gtest/gtest.h>

#include "garnock/access/signup_testing.h"

namespace garnock {
namespace {

using testing::answer;
using testing::signupRig;

struct step {
  base::Duration after;  // since the previous step
  std::string challenge, source;
  // A zero is left out of the request, which means no limit.
  int64_t perSource = 0, perDay = 0;
  int status;
};

TEST(TrialGate, Limits) {
  const std::string day = "today's free trials are all taken; try again tomorrow\n";
  const std::string source = "this network address has had its free trials for today\n";
  const std::string again = "the challenge was already used\n";
  const base::Duration none{};
  struct scenario {
    std::string name;
    std::vector<step> steps;
  };
  // In "per source" c5 comes at 24 h less 1 s, when c1 and c2 both still count; at 24 h only c2
  // does, so c6 passes. The refused c3 and c5 were never counted. In "per day" c3 has no address
  // but still uses up one of the three.
  const std::vector<scenario> scenarios = {
      {"per day",
       {{none, "c1", "a", 0, 3, 200},
        {none, "c2", "b", 0, 3, 200},
        {none, "c3", "", 0, 3, 200},
        {base::kMinute * 59 + base::kSecond * 59, "c4", "d", 0, 3, 429},  // 23:59:59
        {base::kSecond, "c5", "d", 0, 3, 200}}},  // 00:00:00 UTC
      {"per source",
       {{none, "c1", "1.2.3.4", 2, 0, 200},
        {base::kHour, "c2", "1.2.3.4", 2, 0, 200},
        {base::kHour, "c3", "1.2.3.4", 2, 0, 429},
        {base::kHour, "c4", "5.6.7.8", 2, 0, 200},
        {base::kHour * 21 - base::kSecond, "c5", "1.2.3.4", 2, 0, 429},
        {base::kSecond, "c6", "1.2.3.4", 2, 0, 200}}},  // the older one is 24 hours old
      {"one challenge",
       {{none, "c1", "", 0, 0, 200},
        {base::kMinute * 15, "c1", "", 0, 0, 409},
        {base::kSecond, "c1", "", 0, 0, 200}}},
  };
  for (const scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    signupRig rig;
    // One hour before midnight, so that "per day" can cross into the next UTC day.
    rig.now = base::Time::Unix(1765065600 - 3600);  // 23:00 UTC
    // 100 uses are far more than the steps need, so the invite is never what refuses.
    const std::string code = rig.invite(R"({"credits":1,"uses":100,"ttl":864000000000000})");
    int n = 0;
    for (const step& s : sc.steps) {
      rig.now = rig.now + s.after;
      // A new account name for each step, so that a name already taken cannot cause a refusal.
      nlohmann::json body = {{"invite_code", code}, {"account", "try-" + std::to_string(++n)},
                             {"trial_challenge", s.challenge}};
      if (!s.source.empty()) body["trial_source"] = s.source;
      if (s.perSource) body["trial_per_source"] = s.perSource;
      if (s.perDay) body["trial_per_day"] = s.perDay;
      answer a = rig.gw("POST", "/v1/signup", body.dump());
      EXPECT_EQ(a.status, s.status) << n << " " << a.body;
      if (s.status == 429) {
        // No scenario sets both limits, so a nonzero perDay tells which text to expect.
        EXPECT_EQ(a.body, s.perDay ? day : source) << n;
      }
      if (s.status == 409) {
        EXPECT_EQ(a.body, again) << n;
      }
      // A refused trial must not leave an account behind.
      EXPECT_EQ(rig.c->accounts.count("try-" + std::to_string(n)), s.status == 200 ? 1u : 0u) << n;
    }
  }
}

}  // namespace
}  // namespace garnock
