// The pass-through's choice of model and its prompt-prefix records.
#include "client/engines/native_messages.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "client/test_support/engine_test_rig.h"
#include "client/test_support/ollama_rig.h"

namespace client {
namespace {

using nlohmann::json;

// The first lookup must come before Do, because it is the failed start inside Do that turns the
// answer for the same model from none to a match. Everything after that line relies on the failure
// the runner remembers.
TEST(MLXModel, TakesOllamaStoreModelsThatFailedHereWhileOllamaRan) {
  testing::engineRig rig;
  testing::ollamaRig ollama;
  LocalModel m = rig.model("qwen-native", 0, R"({"exit_at_load": true})");
  m.Source = "ollama";
  // Left without the "ollama" source and never passed to Do, so no failed start is on record for
  // it; the "fine-native" lookup below depends on that.
  LocalModel other = rig.model("fine-native", 0);
  rig.runner.Scan = [&] { return std::vector<LocalModel>{m, other}; };
  auto plain = [](const LocalModel& x) { return x.Name; };

  EXPECT_FALSE(mlxModel(&rig.runner, "qwen-native", plain)) << "it has not failed yet";
  auto answer = rig.runner.Do(base::Background(), "/v1/chat/completions", R"({"model":"qwen-native"})", m);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(ollama.requests("/v1/chat/completions").size(), 1u) << "the failed start went to Ollama";

  // Case is ignored when matching, yet the model comes back under its own spelling, not the one
  // asked for.
  auto got = mlxModel(&rig.runner, "QWEN-native", plain);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "qwen-native");
  EXPECT_TRUE(mlxModel(&rig.runner, "local/qwen-native", plain));
  EXPECT_FALSE(mlxModel(&rig.runner, "fine-native", plain)) << "a model that starts here";
  EXPECT_FALSE(mlxModel(&rig.runner, "missing", plain));
  EXPECT_FALSE(mlxModel(nullptr, "qwen-native", plain));
  EXPECT_FALSE(mlxModel(&rig.runner, "", plain));

  // A network model of that name with another file takes the plain name.
  auto shadowed = [](const LocalModel& x) { return "local/" + x.Name; };
  // Listed as "local/qwen-native", the model no longer equals the plain name asked for, so the
  // plain name yields none; asking with the prefix still finds it.
  EXPECT_FALSE(mlxModel(&rig.runner, "qwen-native", shadowed));
  EXPECT_TRUE(mlxModel(&rig.runner, "local/qwen-native", shadowed));
}

// The rows run in order against one file, so each expected record is the outcome of that row and
// the ones before it. Moving a row changes what the later ones must find.
TEST(RecordPrewarm, KeepsFirstTurnsWithTheMostTools) {
  base::fs::TempDir tmp;
  const json tools1 = {{{"name", "a"}}}, tools2 = {{{"name", "a"}}, {{"name", "b"}}};
  const json threeParts = {{"role", "user"}, {"content", {{{"type", "text"}, {"text", "1"}}, {{"type", "text"}, {"text", "2"}},
                                                          {{"type", "text"}, {"text", "3"}}}}};
  // The slashes and the colon become underscores while dots stay, so a model name with a path in
  // it still gives one file directly under "cc-prewarm".
  const std::string file = prewarmFile(tmp.path(), "hf.co/org/m:Q4_K_M");
  EXPECT_EQ(file, tmp.Path("cc-prewarm/hf.co_org_m_Q4_K_M.json"));
  // A missing file reads as the text "null" and parses to JSON null, which is what the first two
  // rows expect: nothing was written.
  auto kept = [&] { return json::parse(base::fs::ReadFile(file).value_or("null"), nullptr, false); };

  struct row {
    const char* what;
    json request;
    json want;  // the record afterwards
  } rows[] = {
      {"no tools", {{"messages", {threeParts}}}, nullptr},
      {"an assistant turn", {{"tools", tools1}, {"messages", {threeParts, {{"role", "assistant"}, {"content", "x"}}}}}, nullptr},
      {"three parts keep two",
       {{"model", "m"}, {"stream", true}, {"tools", tools1}, {"system", "S"}, {"messages", {{{"role", "system"}, {"content", "s"}}, threeParts}}},
       {{"model", "m"}, {"tools", tools1}, {"system", "S"},
        {"messages", {{{"role", "system"}, {"content", "s"}},
                      {{"role", "user"}, {"content", {{{"type", "text"}, {"text", "1"}}, {{"type", "text"}, {"text", "2"}}}}}}}}},
      {"as many tools replace it, a string becomes \".\"",
       {{"tools", tools1}, {"messages", {{{"role", "user"}, {"content", "hello"}}}}},
       {{"tools", tools1}, {"messages", {{{"role", "user"}, {"content", "."}}}}}},
      {"more tools replace it", {{"tools", tools2}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}},
       {{"tools", tools2}, {"messages", {{{"role", "user"}, {"content", "."}}}}}},
      {"fewer tools leave it", {{"tools", tools1}, {"messages", {{{"role", "user"}, {"content", "x"}}}}},
       {{"tools", tools2}, {"messages", {{{"role", "user"}, {"content", "."}}}}}},
  };
  for (const row& r : rows) {
    recordPrewarm(tmp.path(), "hf.co/org/m:Q4_K_M", r.request);
    EXPECT_EQ(kept(), r.want) << r.what;
  }
  // The mask drops the file type bits, leaving the permissions: the record and its folder are open
  // to their owner alone.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(tmp.Path("cc-prewarm").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace client
