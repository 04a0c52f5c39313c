/*
 * Checks the scrubbing, the on/off switch and the sending rules of the error reports, the last of
 * these against a test gateway that records its requests. The Reports fixture points the
 * collector's address at that gateway and gives the reporter a fake clock, so an hour passes
 * without waiting. Because sends run on detached threads, a test calls sent(n) to block until n of
 * them have ended and then looks at what arrived.
 */
#include "client/platform/telemetry.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "base/strings.h"
#include "client/test_support/gateway_test_support.h"
#include "client/test_support/scoped_env.h"

namespace client {
namespace {

using testing::ScopedEnv;

// A reporter aimed at the plain gateway stand-in, counting the sends that ended.
class Reports : public ::testing::Test {
 protected:
  void SetUp() override {
    auto g = testing::StartPlainGateway();
    ASSERT_TRUE(g) << g.error().message();
    gateway = std::move(*g);
    // The gateway must be running by now, as its address goes into the variable. The spaces around
    // it check that the value is trimmed.
    url = std::make_unique<ScopedEnv>("TEMBRA_TELEMETRY_URL", (" " + gateway.url + "/telemetry/error ").c_str());
    reporter = std::make_unique<clientTelemetry>("1.2.3", &clock);
    // Runs on the sending thread, hence the lock. It captures the counter and not the fixture,
    // which may be gone by then.
    reporter->onSent = [s = sends] {
      std::lock_guard lock(s->mu);
      ++s->n;
      s->cv.notify_all();
    };
  }
  // What reached the collector once `n` sends have ended.
  nlohmann::ordered_json sent(int n) {
    std::unique_lock lock(sends->mu);
    // There is no time limit: with `n` above the number of accepted reports this never returns.
    sends->cv.wait(lock, [&] { return sends->n >= n; });
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    // Each send has its own thread, so with several reports the order here need not be that of the
    // calls; those tests compare only the count.
    for (const auto& q : testing::Requests(gateway)) {
      out.push_back(nlohmann::ordered_json::parse(q["body"].get<std::string>()));
    }
    return out;
  }
  bool report(const std::string& message, const std::string& code = "") {
    return reporter->report("client-ui", "", code, message, "", "");
  }

  struct Count {
    std::mutex mu;
    std::condition_variable cv;
    int n = 0;
  };
  std::shared_ptr<Count> sends = std::make_shared<Count>();  // outlives a late send
  testing::Gateway gateway;
  std::unique_ptr<ScopedEnv> url;
  base::FakeClock clock;
  std::unique_ptr<clientTelemetry> reporter;
};

TEST(ScrubClientTelemetry, HidesSecretsAndUserNames) {
  struct Case {
    std::string in, out;
  };
  // Lines with two secrets check that every match is replaced, not just the first.
  // "tm_0123456789ab" has exactly the 12 characters after its prefix that the rule asks for, and
  // the two Windows paths show that case is ignored but kept in the output.
  for (const Case& c : std::vector<Case>{
           {"  auth Bearer abcDEF1234 failed \n", "auth Bearer <redacted> failed"},
           {"bearer   short12", "bearer   short12"},  // under 8 characters stays
           {"key sk-abcdefghijkl0 and tm_0123456789ab", "key <redacted-key> and <redacted-key>"},
           {"mail ann.lee+x@mail.example.org now", "mail <redacted-email> now"},
           {R"(at C:\Users\ann\x and c:\users\bob\y)", R"(at C:\Users\<user>\x and c:\users\<user>\y)"},
           {"/home/ann/x '/Users/bob/y'", "/home/<user>/x '/Users/<user>/y'"},
           {"   \n\t", ""},
       }) {
    EXPECT_EQ(scrubClientTelemetry(c.in, 600), c.out) << c.in;
  }
}

TEST(ScrubClientTelemetry, CutsAtAWholeCharacter) {
  // Each of the two last characters takes 3 bytes. The limit of 600 falls inside the first of
  // them, which starts at byte 599, so the cut moves back to 599.
  const std::string text = std::string(599, 'a') + "中文";
  const std::string cut = scrubClientTelemetry(text, 600);
  EXPECT_EQ(cut, std::string(599, 'a'));
  // 598 bytes and a 2-byte character make exactly 600, which is not over the limit.
  EXPECT_EQ(scrubClientTelemetry(std::string(598, 'a') + "é", 600).size(), 600u) << "a character that fits stays";
}

TEST(TelemetryEnabled, OnUnlessSwitchedOff) {
  for (auto [value, on] : std::vector<std::pair<const char*, bool>>{
           {nullptr, true}, {"1", true}, {"yes", true}, {" Off ", false}, {"0", false}, {"FALSE", false}, {"no", false}}) {
    ScopedEnv env("TEMBRA_TELEMETRY", value);
    EXPECT_EQ(telemetryEnabled(), on) << (value ? value : "unset");
  }
}

TEST_F(Reports, SendsTheScrubbedReport) {
  ASSERT_TRUE(reporter->report("", "", "", "Bearer abc1234567 for ann@example.com at C:\\Users\\ann\\x\nsecond line",
                               "  at /home/ann/app.js:1  ", "/chat/"));
  nlohmann::ordered_json got = sent(1);
  ASSERT_EQ(got.size(), 1u);
  const auto& r = got[0];
  // Comparing the dumps also checks the order of the keys. The fingerprint is copied from the
  // received report, so this comparison says nothing about it; the next one does.
  EXPECT_EQ(r.dump(), nlohmann::ordered_json({{"app", "tembra-desktop"},
                                      {"version", "1.2.3"},
                                      {"os", "linux"},
                                      {"arch", "amd64"},
                                      {"component", "tembramesh-core"},
                                      {"severity", "error"},
                                      {"code", "ERR_RUNTIME"},
                                      {"message", "Bearer <redacted> for <redacted-email> at C:\\Users\\<user>\\x\nsecond line"},
                                      {"stack", "at /home/<user>/app.js:1"},
                                      {"route", "/chat/"},
                                      {"fingerprint", r["fingerprint"]}})
                         .dump());
  // The expected value uses only the first line, already scrubbed, and the filled-in defaults.
  EXPECT_EQ(r["fingerprint"], telemetryFingerprint("tembramesh-core", "ERR_RUNTIME",
                                                   "Bearer <redacted> for <redacted-email> at C:\\Users\\<user>\\x"));
  EXPECT_EQ(r["fingerprint"].get<std::string>().size(), 16u);
  EXPECT_EQ(testing::Requests(gateway)[0]["header"]["Content-Type"], "application/json");
}

TEST_F(Reports, SameErrorIsQuietForHalfAnHour) {
  EXPECT_TRUE(report("it broke\nfirst"));
  EXPECT_FALSE(report("it broke\nanother second line")) << "the first line makes the fingerprint";
  EXPECT_TRUE(report("it broke", "ERR_OTHER")) << "another code is another error";
  // Lands exactly on the end of the quiet time, where a repeat is allowed again.
  clock.Advance(base::kMinute * 30);
  EXPECT_TRUE(report("it broke\nfirst"));
  EXPECT_FALSE(report("abc")) << "too short";
  // The three are the first report, the one with another code and the repeat after the pause.
  EXPECT_EQ(sent(3).size(), 3u);
}

TEST_F(Reports, TenAnHour) {
  // The texts differ so that only the hourly budget can refuse one. They go out at minutes 0 to 9,
  // and the clock stands at 10 afterwards.
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(report("error number " + std::to_string(i))) << i;
    clock.Advance(base::kMinute);
  }
  EXPECT_FALSE(report("error number 10"));
  clock.Advance(base::kMinute * 50);  // the first is an hour old now
  EXPECT_TRUE(report("error number 11"));
  // At minute 60 only the report of minute 0 has left the window, and number 11 took its place;
  // the one of minute 1 is 59 minutes old and still counts.
  EXPECT_FALSE(report("error number 12"));
  EXPECT_EQ(sent(11).size(), 11u);
}

TEST_F(Reports, NothingWhenSwitchedOff) {
  ScopedEnv off("TEMBRA_TELEMETRY", " Off ");
  EXPECT_FALSE(report("it broke"));
  // "on" is no special word: whatever is not an off word enables reporting.
  ScopedEnv on("TEMBRA_TELEMETRY", "on");
  EXPECT_TRUE(report("it broke")) << "a refused report is not remembered";
  EXPECT_EQ(sent(1).size(), 1u);
}

}  // namespace
}  // namespace client
