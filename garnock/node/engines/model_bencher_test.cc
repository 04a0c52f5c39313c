#include "garnock/node/engines/model_bencher.h"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log_capture.h"
#include "testing/standin/child.h"
#include "testing/test_model/real_llama.h"

namespace garnock {
namespace {

// Calls get until the measurement has ended: its result, or none once the warning is out.
std::optional<ModelBench> settle(modelBencher& b, base::log::CapturedLog& log, const std::string& url, bool embed) {
  // At 10 ms a round this waits at least 300 seconds, then fails the test instead of hanging it.
  for (int i = 0; i < 30000; ++i) {
    if (auto r = b.get(base::Background(), url, "m", embed)) return r;
    // An empty result from get means either "not yet" or "failed", so the warning is the only sign
    // that waiting longer is pointless.
    if (log.has("WARN model benchmark")) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the measurement did not end";
  return std::nullopt;
}

TEST(ModelBench, TheBenchText) {
  // The sentence with its trailing space is 45 characters, and 50 times 45 is 2250.
  EXPECT_EQ(benchText().size(), 2250u);
  EXPECT_TRUE(benchText().starts_with("The quick brown fox jumps over the lazy dog. The quick"));
}

TEST(ModelBench, RealServer) {
  testmodel::QuietThreads();
  auto s = testmodel::StartServer(testmodel::TestModel(), {"-c", "8192", "--parallel", "2"});
  ASSERT_TRUE(s) << s.error().message();
  auto r = measureModel(base::Background(), s->url);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_GT(r->prefill, 0);
  EXPECT_GT(r->decode, 0);
  EXPECT_EQ(r->slots, 2);

  // With pooling, llama.cpp needs the whole input in one physical batch, so -ub is raised along
  // with -b to the context size.
  auto e = testmodel::StartServer(testmodel::TestModel(), {"-c", "4096", "-b", "4096", "-ub", "4096", "--embedding", "--pooling", "mean"});
  ASSERT_TRUE(e) << e.error().message();
  base::log::CapturedLog log;
  modelBencher b(log.logger);
  // The first call only starts the measurement, so it has nothing to return yet.
  EXPECT_FALSE(b.get(base::Background(), e->url, "m", true));
  auto got = settle(b, log, e->url, true);
  ASSERT_TRUE(got) << (log.lines.empty() ? std::string() : log.lines.back());
  EXPECT_GT(got->DecodeTokS, 0);
  // An embedding run generates no tokens, so both fields carry the one rate that was timed.
  EXPECT_EQ(got->PrefillTokS, got->DecodeTokS);
  EXPECT_EQ(log.count("INFO model benchmark model=m prefill_tok_s="), 1);
}

TEST(ModelBench, StandIn) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string err;
    double prefill;
    int64_t slots;
  };
  // Too few generated tokens or a missing rate fails the whole measurement, but a prompt of only
  // 10 tokens just leaves prefill at 0, and missing slots stay 0.
  const std::vector<Case> cases = {
      {"too few tokens", {"-chunks", "7", "-tokens-per-second", "50"}, "no usable timings (predicted 7)", 0, 0},
      {"no rate", {"-chunks", "64"}, "no usable timings (predicted 64)", 0, 0},
      {"no props", {"-chunks", "64", "-tokens-per-second", "50"}, "", 1000, 0},
      {"short prompt", {"-chunks", "64", "-tokens-per-second", "50", "-prompt-tokens", "10", "-slots", "3"}, "", 0, 3},
      {"refused", {"-status", "500"}, "/completion: 500 Internal Server Error", 0, 0},
  };
  for (const Case& c : cases) {
    auto engine = standin::Start(ENGINE_STANDIN, c.flags);
    ASSERT_TRUE(engine) << engine.error().message();
    auto r = measureModel(base::Background(), engine->url);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->decode, 50) << c.name;
    EXPECT_EQ(r->prefill, c.prefill) << c.name;
    EXPECT_EQ(r->slots, c.slots) << c.name;
  }

  // A result without slots has no "slots" key.
  EXPECT_EQ(base::json::Canonical(ModelBench{.PrefillTokS = 1000, .DecodeTokS = 50}.ToJSON()),
            R"({"prefill_tok_s":1000,"decode_tok_s":50})");

  // The embedding route counts the stand-in's prompt tokens; too few is no timing.
  auto engine = standin::Start(ENGINE_STANDIN, {});
  ASSERT_TRUE(engine);
  auto e = measureEmbed(base::Background(), engine->url);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->prefill, e->decode);
  EXPECT_EQ(slots(base::Background(), engine->url), 0);
}

TEST(ModelBench, ConcurrentCallsStartOneMeasurement) {
  auto engine = standin::Start(ENGINE_STANDIN, {"-chunks", "64", "-tokens-per-second", "50", "-slots", "2"});
  ASSERT_TRUE(engine);
  base::log::CapturedLog log;
  modelBencher b(log.logger);
  std::vector<std::thread> callers;
  // Eight threads race for the first call; the single log line counted below shows that only one
  // of them started a measurement.
  for (int i = 0; i < 8; ++i) callers.emplace_back([&] { (void)b.get(base::Background(), engine->url, "m", false); });
  for (auto& t : callers) t.join();
  auto got = settle(b, log, engine->url, false);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (ModelBench{.PrefillTokS = 1000, .DecodeTokS = 50, .Slots = 2}));
  EXPECT_EQ(log.count("model benchmark"), 1);

  // A failed measurement is logged once and never tried again by the same bencher.
  auto bad = standin::Start(ENGINE_STANDIN, {"-chunks", "7", "-tokens-per-second", "50"});
  ASSERT_TRUE(bad);
  base::log::CapturedLog badLog;
  modelBencher once(badLog.logger);
  EXPECT_FALSE(settle(once, badLog, bad->url, false));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(once.get(base::Background(), bad->url, "m", false));
  EXPECT_EQ(badLog.count("WARN model benchmark model=m err=\"no usable timings (predicted 7)\""), 1);
}

}  // namespace
}  // namespace garnock
