#include "garnock/conformance/conformance.h"

#include <unistd.h>

#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"

namespace garnock {
namespace {

TEST(Conformance, TestToneIsAWAVOfTheFixedForm) {
  std::string w = wav(1);
  ASSERT_EQ(w.size(), 32044u);
  EXPECT_EQ(w.substr(0, 4), "RIFF");
  EXPECT_EQ(w.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(w.substr(36, 4), "data");
  auto u32 = [&](size_t at) {
    return uint32_t(uint8_t(w[at])) | uint32_t(uint8_t(w[at + 1])) << 8 | uint32_t(uint8_t(w[at + 2])) << 16 |
           uint32_t(uint8_t(w[at + 3])) << 24;
  };
  EXPECT_EQ(u32(4), 36u + 32000u);
  EXPECT_EQ(u32(24), 16000u);
  EXPECT_EQ(u32(28), 32000u);
  EXPECT_EQ(u32(40), 32000u);
  auto sample = [&](size_t i) { return int16_t(uint16_t(uint8_t(w[44 + 2 * i])) | uint16_t(uint8_t(w[45 + 2 * i])) << 8); };
  EXPECT_EQ(sample(0), 0);
  EXPECT_EQ(sample(1), int16_t(2000 * std::sin(2764.601535159018 / 16000)));
  EXPECT_EQ(wav(3).size(), 44u + 96000u);
}

TEST(Conformance, CosineImageKindAndWords) {
  EXPECT_DOUBLE_EQ(cosine({1, 0}, {1, 0}), 1);
  EXPECT_DOUBLE_EQ(cosine({1, 0}, {0, 1}), 0);
  EXPECT_EQ(cosine({0, 0}, {0, 0}), 0);
  EXPECT_DOUBLE_EQ(cosine({1, 2}, {1, 2, 99}), 1);  // over the first vector's length

  EXPECT_EQ(imageKind(std::string("\x89PNG\r\n\x1a\n", 8)), "PNG");
  EXPECT_EQ(imageKind("\xff\xd8\xff"), "JPEG");
  EXPECT_EQ(imageKind("RIFF\x01\x02\x03\x04WEBPV"), "WebP");
  EXPECT_EQ(imageKind("RIFF\x01\x02\x03\x04WEBP"), "");  // 12 bytes
  EXPECT_EQ(imageKind("GIF89a"), "");
  EXPECT_EQ(imageKind(std::string("\x89PNG\r\n\x1a", 7)), "");

  EXPECT_EQ(splitWords(" Hello, World ,, "), (std::vector<std::string>{"Hello", "World"}));
  EXPECT_TRUE(splitWords("").empty());
  EXPECT_EQ(firstChars("héllo", 2), "hé");
  EXPECT_EQ(firstChars("ab", 80), "ab");
}

TEST(Conformance, CheckJSONLeavesOutAnEmptyDetail) {
  ConformCheck pass{.Name = "stream", .Status = "pass", .Took = base::kMillisecond * 3};
  EXPECT_EQ(base::json::Canonical(pass.ToJSON()), R"({"name":"stream","status":"pass","took_ns":3000000})");
  ConformCheck skip{.Name = "video", .Status = "skip", .Detail = "later"};
  EXPECT_EQ(base::json::Canonical(skip.ToJSON()), R"({"name":"video","status":"skip","detail":"later","took_ns":0})");
}

fit::EngineSpec describedEngine() {
  return {.ID = "e", .Version = "1", .Roles = {"chat"}, .Exe = "engine", .Args = {"{port}"}};
}

TEST(Conformance, ABadDescriptionIsTheOnlyLine) {
  fit::EngineSpec s = describedEngine();
  s.Egress = true;
  auto report = runConformance(base::Background(), "/nonexistent", s, {.Port = 1});
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].Name, "description");
  EXPECT_EQ(report[0].Status, "fail");
  EXPECT_EQ(report[0].Detail, "engine e: an engine that reaches out to the network by itself is not accepted");
}

void expectDidNotStart(const std::vector<ConformCheck>& report, const std::string& startDetail) {
  ASSERT_EQ(report.size(), 5u);
  EXPECT_EQ(report[0].Status, "pass");
  EXPECT_EQ(report[1].Name, "start");
  EXPECT_EQ(report[1].Status, "fail");
  EXPECT_EQ(report[1].Detail, startDetail);
  const char* names[] = {"loopback only", "role checks", "recovers after a kill"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(report[size_t(2 + i)].Name, names[i]);
    EXPECT_EQ(report[size_t(2 + i)].Status, "skip");
    EXPECT_EQ(report[size_t(2 + i)].Detail, "the engine did not start");
    EXPECT_EQ(report[size_t(2 + i)].Took, base::Duration());
  }
}

TEST(Conformance, AMissingProgramKeepsExitingAfterTheStartRetries) {
  base::fs::TempDir dir;
  base::Time t0 = base::SystemClock().Now();
  auto report = runConformance(base::Background(), dir.path(), describedEngine(), {.Port = 1});
  expectDidNotStart(report, "the engine kept exiting: ");
  EXPECT_LT(base::SystemClock().Now() - t0, base::kMinute);  // the retries, not the load time-out
}

TEST(Conformance, AnEngineThatNeverAnswersRunsOutOfLoadTime) {
  base::fs::TempDir dir;
  ASSERT_EQ(::symlink("/bin/sleep", dir.Path("engine").c_str()), 0);
  fit::EngineSpec s = describedEngine();
  auto report = runConformance(base::Background(), dir.path(), s, {.Port = 600, .LoadTimeout = base::kSecond});
  expectDidNotStart(report, "not answering its health path after 1s");
}

}  // namespace
}  // namespace garnock
