// The preset store's rules, its file, Apply, and its page routes.
#include "client/api/presets.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "client/api/api_rig_test.h"

namespace client {
namespace {

using nlohmann::json;

// n counts copies, not bytes: 64 copies of "字" are 192 bytes but 64 characters, which tells a
// limit on characters from one on bytes.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(PresetSet, RefusesWhatBreaksARuleWithItsMessage) {
  base::fs::TempDir tmp;
  PresetStore store(tmp.Path("presets.json"));
  const std::string nameMsg = "名字只能用字母、数字和 . _ : -，最长 64 个字符";
  struct row {
    Preset p;
    std::string want;  // empty: accepted
  } rows[] = {
      {{.Name = repeat("字", 64), .Base = "b"}, ""},
      {{.Name = repeat("字", 65), .Base = "b"}, nameMsg},
      {{.Name = "a b", .Base = "b"}, nameMsg},
      {{.Name = "a/b", .Base = "b"}, nameMsg},
      {{.Name = "  ", .Base = "b"}, nameMsg},
      {{.Name = "x.y_z:1-٣", .Base = "b"}, ""},
      {{.Name = "ok", .Base = "  "}, "要选一个基础模型"},
      {{.Name = " same ", .Base = "same  "}, "预设的名字不能和它的基础模型同名"},
      {{.Name = "ok", .Base = "b", .System = repeat("字", 8000)}, ""},
      {{.Name = "ok", .Base = "b", .System = repeat("字", 8001)}, "系统提示太长（最多 8000 字）"},
      {{.Name = "ok", .Base = "b", .Temperature = 0}, ""},
      {{.Name = "ok", .Base = "b", .Temperature = 2}, ""},
      {{.Name = "ok", .Base = "b", .Temperature = 2.01}, "temperature 要在 0 到 2 之间"},
      {{.Name = "ok", .Base = "b", .Temperature = -0.1}, "temperature 要在 0 到 2 之间"},
      {{.Name = "ok", .Base = "b", .TopP = 1}, ""},
      {{.Name = "ok", .Base = "b", .TopP = 0}, "top_p 要在 0 到 1 之间"},
      {{.Name = "ok", .Base = "b", .MaxTokens = 131072}, ""},
      {{.Name = "ok", .Base = "b", .MaxTokens = 131073}, "max_tokens 不合理"},
      {{.Name = "ok", .Base = "b", .MaxTokens = -1}, "max_tokens 不合理"},
  };
  // The rows share one store; the accepted ones named "ok" replace each other, so the cap on
  // presets never comes into play.
  for (const row& r : rows) {
    auto got = store.Set(r.p);
    // A success is mapped to the empty string, so one comparison covers accepted and refused rows.
    EXPECT_EQ(got ? "" : got.error().message(), r.want) << r.p.Name;
  }
}

TEST(PresetStore, KeepsOrderReplacesInPlaceAndCapsAt200) {
  base::fs::TempDir tmp;
  const std::string file = tmp.Path("presets.json");
  PresetStore store(file);
  // Adds p199 first and p0 last, the reverse of name order, so the file's order and the sorted
  // order of List can't be mistaken for each other.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(store.Set({.Name = "p" + std::to_string(199 - i), .Base = "b"}));
  ASSERT_TRUE(store.Set({.Name = "p199", .Base = "other"})) << "a replacement is not a new preset";
  auto full = store.Set({.Name = "new", .Base = "b"});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "预设太多了（最多 200 个）");

  // Read from the file itself, as List would sort the entries and hide their stored order.
  const json doc = json::parse(base::fs::ReadFile(file).value());
  EXPECT_EQ(doc[0]["name"], "p199");
  EXPECT_EQ(doc[0]["base"], "other") << "the changed preset keeps its place";
  EXPECT_FALSE(doc[0].contains("system"));
  EXPECT_EQ(store.List().front().Name, "p0") << "the list is by name";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PresetStore, DeletingTheLastLeavesNullAndAMissingNameTouchesNothing) {
  base::fs::TempDir tmp;
  const std::string file = tmp.Path("presets.json");
  PresetStore store(file);
  ASSERT_TRUE(store.Set({.Name = "a", .Base = "b", .Temperature = 0.5}));
  const std::string before = base::fs::ReadFile(file).value();
  // value() is false for a name that isn't found, which is a result and not an error.
  EXPECT_FALSE(store.Delete("A").value()) << "names are compared exactly";
  EXPECT_EQ(base::fs::ReadFile(file).value(), before);
  EXPECT_TRUE(store.Delete("a").value());
  EXPECT_EQ(base::fs::ReadFile(file).value(), "null");
  EXPECT_TRUE(store.List().empty());
  // Not JSON at all: load takes it as an empty list, and the Set below writes a readable file over
  // it.
  ASSERT_TRUE(base::fs::WriteAtomic(file, "{broken", 0600));
  EXPECT_TRUE(store.List().empty()) << "a damaged file is no presets";
  ASSERT_TRUE(store.Set({.Name = "c", .Base = "b"}));
  EXPECT_EQ(store.List().size(), 1u);
}

TEST(PresetApply, PutsTheSystemPromptFirstAndNeverOverridesTheRequest) {
  base::fs::TempDir tmp;
  PresetStore store(tmp.Path("presets.json"));
  ASSERT_TRUE(store.Set({.Name = "coder", .Base = "tiny", .System = "Be brief.", .Temperature = 0.7, .TopP = 0.9,
                         .MaxTokens = 64}));
  // Covers the three cases of a setting: temperature is given as 0 and stays, top_p is null and is
  // filled in, max_tokens is absent and is filled in.
  json req = json::parse(R"({"model":"coder","temperature":0,"top_p":null,
                              "messages":[{"role":"system","content":"mine"},{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(store.Apply(req));
  EXPECT_EQ(req["model"], "tiny");
  EXPECT_EQ(req["temperature"], 0);
  EXPECT_EQ(req["top_p"], 0.9);
  EXPECT_EQ(req["max_tokens"], 64);
  EXPECT_EQ(req["messages"][0], (json{{"role", "system"}, {"content", "Be brief."}}));
  // The request's own system message isn't dropped but follows the preset's.
  EXPECT_EQ(req["messages"][1]["content"], "mine");

  // A "messages" that isn't an array can't take an insertion, so it is replaced whole.
  json bare = {{"model", "coder"}, {"messages", "not a list"}};
  ASSERT_TRUE(store.Apply(bare));
  EXPECT_EQ(bare["messages"], json::array({{{"role", "system"}, {"content", "Be brief."}}}));

  json other = {{"model", "Coder"}};
  EXPECT_FALSE(store.Apply(other)) << "letter case counts";
  // An Apply that returns false leaves the request unchanged, with no base, prompt or setting
  // written into it.
  EXPECT_EQ(other, (json{{"model", "Coder"}}));
}

TEST(PresetRoutes, AnswerTheListAndTheRefusals) {
  testing::apiRig rig(LLAMA_STANDIN);
  // Nothing has been stored yet, and the answer is an empty array, not null.
  EXPECT_EQ(rig.call("GET", "/api/presets").json(), (json{{"presets", json::array()}}));
  auto ok = rig.post("/api/presets", {{"name", "coder"}, {"base", "tiny"}, {"temperature", 0.2}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json()["presets"], json::array({{{"name", "coder"}, {"base", "tiny"}, {"temperature", 0.2}}}));

  auto longName = rig.post("/api/presets", {{"name", std::string(65, 'a')}, {"base", "tiny"}});
  EXPECT_EQ(longName.status, 400);
  EXPECT_EQ(longName.json()["error"]["message"], "名字只能用字母、数字和 . _ : -，最长 64 个字符");
  // 70000 characters also exceed the prompt's 8000, but the message is the one for an unreadable
  // request: the body is turned down before Set sees it.
  auto huge = rig.post("/api/presets", {{"name", "big"}, {"base", "tiny"}, {"system", std::string(70000, 'x')}});
  EXPECT_EQ(huge.status, 400);
  EXPECT_EQ(huge.json()["error"]["message"], "请求的内容读不懂（格式不对或太长）");
  // A number as the name is of the wrong type, so presetFrom fails and Set isn't reached.
  EXPECT_EQ(rig.post("/api/presets", {{"name", 5}, {"base", "tiny"}}).status, 400);

  const std::string file = rig.data() + "/presets.json";
  const std::string before = base::fs::ReadFile(file).value();
  auto none = rig.call("DELETE", "/api/presets/none");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.json()["error"]["message"], "没有这个预设");
  EXPECT_EQ(base::fs::ReadFile(file).value(), before);
  auto gone = rig.call("DELETE", "/api/presets/coder");
  EXPECT_EQ(gone.status, 200);
  // The DELETE that removes the last preset answers null, while a GET right after it answers [].
  EXPECT_EQ(gone.json(), (json{{"presets", nullptr}}));
  EXPECT_EQ(rig.call("GET", "/api/presets").json(), (json{{"presets", json::array()}}));
}

}  // namespace
}  // namespace client
