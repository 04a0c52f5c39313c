/*
 * Checks how a harness profile is chosen for a model, held to its limits, merged into a chat
 * request and read from the user's file. The first three tests work on values alone; the last
 * needs a temporary data folder. Expected request bodies are compared as whole strings, so key
 * order and spacing count as much as the values.
 */
#include "client/harness/harness_profile.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"

namespace client {
namespace {

// Built-in profiles are identified by their position in the list, so reordering that list means
// changing the indexes here. A name that nothing matches gets a profile with an empty Match.
TEST(PickProfile, ListsDigestsAndFragments) {
  auto builtin = [](size_t i) { return builtinProfiles()[i].Match; };
  EXPECT_EQ(pickProfile({}, {.Name = "Qwen3-Coder-30B"}).Match, builtin(0));
  auto q = pickProfile({}, {.Name = "Qwen3-Coder-30B"});
  EXPECT_EQ(*q.Temperature, 0.6);
  EXPECT_EQ(*q.TopK, 20);
  EXPECT_EQ(*q.MinP, 0) << "a present 0";
  EXPECT_EQ(pickProfile({}, {.Name = "glm-4.5-air"}).Match, builtin(2));
  EXPECT_EQ(pickProfile({}, {.Name = "deepseek-r1-qwen3-8b"}).Match, builtin(1)) << "the longer fragment";
  EXPECT_TRUE(pickProfile({}, {.Name = "llama3"}).Match.empty());

  // Both "coder" and "qwen3" occur in "qwen3-coder" and both have five letters, so list order
  // decides between them. The digest is in capitals to show that letter case does not matter when
  // it is compared with "abc".
  const std::vector<HarnessProfile> local = {{.Match = {"coder", "abcde"}, .Thinking = "a"},
                                             {.Match = {"qwen3"}, .Thinking = "b"},
                                             {.SHA256 = {"ABC"}, .Thinking = "digest"}};
  EXPECT_EQ(pickProfile(local, {.Name = "qwen3-coder"}).Thinking, "a") << "equal lengths: the earlier wins";
  EXPECT_EQ(pickProfile(local, {.Name = "qwen3-coder", .SHA256 = "abc"}).Thinking, "digest")
      << "in one list a digest beats a name";

  registryProfiles = [] { return std::vector<HarnessProfile>{{.SHA256 = {"abc"}, .Thinking = "registry"}}; };
  EXPECT_EQ(pickProfile({{.Match = {"mine"}, .Thinking = "local"}}, {.Name = "mine", .SHA256 = "abc"}).Thinking, "local")
      << "a local name match beats a registry digest";
  EXPECT_EQ(pickProfile({}, {.Name = "qwen3", .SHA256 = "ABC"}).Thinking, "registry");
  // The hook outlives this test, so a registry left in place would change what later tests in the
  // same program pick.
  registryProfiles = nullptr;
}

TEST(CheckSigned, Ranges) {
  // The two cases of 1500 fix the unit of the length limit: 1500 "é" take 3000 bytes in UTF-8 and
  // still pass, so characters are counted, not bytes.
  struct Case {
    HarnessProfile p;
    std::string message;  // empty: passes
  } cases[] = {
      {{}, "no match"},
      {{.Match = {"m"}, .TopP = 0.01}, "top_p 0.01 out of [0.05, 1]"},
      {{.Match = {"m"}, .Temperature = 1.5, .TopK = 201}, "top_k 201 out of [0, 200]"},
      {{.Match = {"m"}, .Thinking = "on"}, "thinking \"on\""},
      {{.Match = {"m"}, .SystemAppend = std::string(1500, 'x')}, ""},
      {{.Match = {"m"}, .SystemAppend = [] { std::string s; for (int i = 0; i < 1500; ++i) s += "é"; return s; }()}, ""},
      {{.Match = {"m"}, .SystemAppend = std::string(1501, 'x')}, "system_append longer than 1500"},
      {{.Match = {"m"}, .LoRA = "a.gguf"}, "lora is only for harness-local.json"},
      {{.SHA256 = {"d"}, .Score = HarnessScore{.Train = 0.5, .Held = 1.25}}, "score 1.25 out of [0, 1]"},
  };
  for (const auto& c : cases) {
    auto r = checkSigned(c.p);
    EXPECT_EQ(r ? "" : r.error().message(), c.message);
  }
}

TEST(ApplyProfile, FillsWhatIsMissing) {
  const HarnessProfile p = builtinProfiles()[0];
  // Without a non-empty "tools" list the body comes back byte for byte. The odd space before the
  // comma in the first one would be lost if it were parsed and written again.
  for (const std::string same : {R"({"messages":[] , "z":1})", R"({"tools":[],"messages":[]})", "not json"}) {
    EXPECT_EQ(applyProfile(same, p), same);
  }
  // The request's own temperature 0.2 wins over the profile's 0.6; the absent min_p, top_k and
  // top_p are filled in, a min_p of 0 included.
  const std::string body =
      R"({"tools":[{"type":"function"}],"temperature":0.2,"model":"q","messages":[{"role":"user","content":"hi","n":3}]})";
  EXPECT_EQ(applyProfile(body, p),
            R"({"messages":[{"content":"hi","n":3,"role":"user"}],"min_p":0,"model":"q","temperature":0.2,)"
            R"("tools":[{"type":"function"}],"top_k":20,"top_p":0.95})");
  HarnessProfile sys{.Thinking = "off", .SystemAppend = "Be brief."};
  EXPECT_EQ(applyProfile(R"({"tools":[1],"messages":[{"role":"user","content":"hi"}]})", sys),
            R"({"chat_template_kwargs":{"enable_thinking":false},"messages":[{"content":"Be brief.","role":"system"},)"
            R"({"content":"hi","role":"user"}],"tools":[1]})");
  // An existing system message is extended after a blank line instead of gaining a second one. An
  // existing "chat_template_kwargs" is left whole, so the profile's thinking setting is not merged
  // into it.
  EXPECT_EQ(applyProfile(R"({"tools":[1],"chat_template_kwargs":{"x":1},"messages":[{"role":"system","content":"S"}]})", sys),
            R"({"chat_template_kwargs":{"x":1},"messages":[{"content":"S\n\nBe brief.","role":"system"}],"tools":[1]})");
  HarnessProfile off = p;
  off.Off = true;
  EXPECT_EQ(applyProfile(body, off), body);
}

TEST(LocalProfiles, FileAndAdapter) {
  base::fs::TempDir tmp;
  EXPECT_TRUE(localProfiles(tmp.path()).empty());
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("harness-local.json"), R"({"match":["x"]})", 0644));
  EXPECT_TRUE(localProfiles(tmp.path()).empty()) << "not a list";
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("harness-local.json"),
                                    R"([{"match":["tiny"],"lora":"a.gguf","lora_scale":0,"notes":{"loop":4}}])", 0644));
  auto list = localProfiles(tmp.path());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Notes.Loop, 4);
  EXPECT_TRUE(loraArgs(tmp.path(), list[0]).empty()) << "the adapter file is missing";
  ASSERT_TRUE(base::fs::MkdirAll(tmp.Path("models")));
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("models/a.gguf"), "lora", 0644));
  // The adapter's name is resolved inside the "models" folder, and the scale of 0 from the file is
  // passed as 1.
  EXPECT_EQ(loraArgs(tmp.path(), list[0]), (std::vector<std::string>{"--lora-scaled", tmp.Path("models/a.gguf"), "1"}));
  list[0].LoRAScale = 0.5;
  EXPECT_EQ(loraArgs(tmp.path(), list[0])[2], "0.5");
  // A top_p set to 0 is written, because being set is what counts, not being non-zero.
  nlohmann::ordered_json j = HarnessProfile{.Match = {"m"}, .TopP = 0};
  EXPECT_EQ(j.dump(), R"({"match":["m"],"top_p":0.0,"notes":{}})");
}

}  // namespace
}  // namespace client
