/*
 * Drives the off switch against a real file in a temporary folder and looks at both results: the
 * JSON left on disk and the view computed from it. Most cases write a starting list, switch a
 * model, then compare what was kept, so that the user's own entries are shown to survive.
 */
#include "client/harness/harness_switch.h"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"

namespace client {
namespace {

class HarnessSwitch : public ::testing::Test {
 protected:
  std::string file() const { return base::fs::Join(tmp.path(), "harness-local.json"); }
  // A missing or unreadable file reads as empty text here.
  std::string read() const { return base::fs::ReadFile(file()).value_or(""); }
  void write(const std::string& s) const { ASSERT_TRUE(base::fs::WriteAtomic(file(), s)); }
  base::fs::TempDir tmp;
};

// The model is given as "Qwen3:8B" but stored as "qwen3:8b". Its new entry pushes the two existing
// ones from places 0 and 1 to 1 and 2, and switching on again restores the original list.
TEST_F(HarnessSwitch, OffPutsTheEntryFirstAndOnTakesItAway) {
  const LocalModel m{.Name = "Qwen3:8B"};
  EXPECT_EQ(harnessView(localProfiles(tmp.path()), m).dump(), R"({"has":true,"on":true})");  // the built-in qwen3
  write(R"([{"match":["llama"],"temperature":0.2},{"match":["other"],"thinking":"off"}])");

  ASSERT_TRUE(setHarnessOff(tmp.path(), m.Name, true));
  auto list = nlohmann::ordered_json::parse(read());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].dump(), R"({"match":["qwen3:8b"],"off":true})");
  EXPECT_EQ(list[2]["match"][0], "other");
  EXPECT_EQ(harnessView(localProfiles(tmp.path()), m).dump(), R"({"has":true,"on":false})");
  struct stat st{};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(read().find("\n  {"), std::string::npos) << "two-space indentation";

  // Switching off twice keeps one entry.
  ASSERT_TRUE(setHarnessOff(tmp.path(), m.Name, true));
  EXPECT_EQ(nlohmann::json::parse(read()).size(), 3u);

  ASSERT_TRUE(setHarnessOff(tmp.path(), m.Name, false));
  EXPECT_EQ(nlohmann::json::parse(read()).dump(), R"([{"match":["llama"],"temperature":0.2},{"match":["other"],"thinking":"off"}])");
}

TEST_F(HarnessSwitch, LastEntryGoneDeletesTheFile) {
  ASSERT_TRUE(setHarnessOff(tmp.path(), "mine", true));
  ASSERT_TRUE(setHarnessOff(tmp.path(), "mine", false));
  // When the last entry goes, the file is deleted, not left behind as an empty list.
  EXPECT_FALSE(base::fs::Exists(file()));
  EXPECT_TRUE(setHarnessOff(tmp.path(), "mine", false)) << "nothing to delete is no error";
  const LocalModel m{.Name = "mine"};
  EXPECT_EQ(harnessView({}, m).dump(), R"({"has":false,"on":false})");
}

TEST_F(HarnessSwitch, OnlyTheSwitchsOwnEntryIsRemoved) {
  // A user's off entry with two fragments or a digest is theirs, not the switch's.
  // An entry that is no profile stays too.
  write(R"([{"match":["mine","other"],"off":true},{"match":["mine"],"sha256":["ab"],"off":true},{"match":["mine"],"off":true},"not a profile"])");
  // Of the four entries only the third matches the switch's own form: one fragment, no digest,
  // off. The plain string therefore moves from place 3 to place 2.
  ASSERT_TRUE(setHarnessOff(tmp.path(), "MINE", false));
  auto list = nlohmann::json::parse(read());
  EXPECT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2], "not a profile");
  EXPECT_TRUE(isOffLine("Mine", {.Match = {"mine"}, .Off = true}));
  EXPECT_FALSE(isOffLine("mine", {.Match = {"mine"}}));
}

// "{}" is valid JSON of the wrong kind and "not json" is no JSON at all; both must give the same
// error and leave the text untouched.
TEST_F(HarnessSwitch, FileThatIsNotAListStaysAsItIs) {
  for (const std::string text : {"{}", "not json"}) {
    write(text);
    auto r = setHarnessOff(tmp.path(), "mine", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kHarnessNotList);
    EXPECT_EQ(read(), text);
  }
}

// Whether a score is shown depends on the Off flag alone, not on "has", so the score-only profile
// shows its score while "has" is false.
TEST_F(HarnessSwitch, ScoreShownWhileOn) {
  const std::vector<HarnessProfile> local = {
      {.Match = {"tuned"}, .Temperature = 0.3, .Score = HarnessScore{.Suite = "s", .Train = 0.5}},
      {.Match = {"scored-only"}, .Score = HarnessScore{.Suite = "s"}},
      {.Match = {"off"}, .Off = true, .Score = HarnessScore{.Suite = "s"}}};
  EXPECT_TRUE(harnessView(local, {.Name = "tuned"}).contains("score"));
  auto scoredOnly = harnessView(local, {.Name = "scored-only"});
  EXPECT_FALSE(scoredOnly["has"]) << "a score alone is no harness";
  EXPECT_TRUE(scoredOnly.contains("score"));
  EXPECT_EQ(harnessView(local, {.Name = "off"}).dump(), R"({"has":true,"on":false})");
}

// Each thread adds a different name, so one lost read-and-rewrite would leave fewer than the 8
// entries expected.
TEST_F(HarnessSwitch, ConcurrentSwitchesKeepBothEntries) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this, i] { ASSERT_TRUE(setHarnessOff(tmp.path(), "m" + std::to_string(i), true)); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(nlohmann::json::parse(read()).size(), 8u);
}

}  // namespace
}  // namespace client
