// The task's records as the journal and the model client write them.
#include "agent/task/records.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/task/state.h"
#include "agent/task/text.h"
#include "base/json.h"

namespace agent {
namespace {

TEST(Records, MessageKeys) {
  // Cut is set here to show that it stays out of the JSON. Empty tool_calls and tool_call_id leave
  // no key either, while an empty content is still written.
  Message plain{.role = "assistant", .content = "", .Cut = true};
  EXPECT_EQ(base::json::Canonical(plain.toJSON()), R"({"role":"assistant","content":""})");
  Message calls{.role = "assistant",
                .content = "x",
                .tool_calls = {{.id = "c1", .function = {"shell", R"({"command":"ls"})"}}}};
  EXPECT_EQ(base::json::Canonical(calls.toJSON()),
            R"({"role":"assistant","content":"x","tool_calls":[{"id":"c1","type":"function","function":{"name":"shell","arguments":"{\"command\":\"ls\"}"}}]})");
  Message back;
  // Going through text and back must give an equal Message; the nested arguments stay one string,
  // escaped once more, and are not parsed into an object.
  ASSERT_TRUE(base::json::Decode(base::json::Canonical(calls.toJSON()), back));
  EXPECT_EQ(back, calls);
  EXPECT_FALSE(back.Cut);
  EXPECT_EQ(base::json::Canonical(toolMessage("c1", {"out", 2, true}).toJSON()),
            R"({"role":"tool","content":"timed out\nexit code 2\nout","tool_call_id":"c1"})");
  EXPECT_EQ(toolMessage("c1", {"", 0, false}).content, "exit code 0\n");
}

// An answer's usage counts its tokens whether or not the server sent their sum.
TEST(Records, UsageTotal) {
  // With no total sent, 50 + 20 gives 70; a sent 75 is kept though the parts add up to 70, and a
  // total without parts stands as 9.
  const std::pair<const char*, int64_t> rows[] = {
      {R"({"prompt_tokens":50,"completion_tokens":20})", 70},
      {R"({"prompt_tokens":50,"completion_tokens":20,"total_tokens":75})", 75},
      {R"({"total_tokens":9})", 9},
      {R"({})", 0},
  };
  for (const auto& [text, total] : rows) {
    Usage u;
    ASSERT_TRUE(base::json::Decode(text, u)) << text;
    EXPECT_EQ(u.total_tokens, total) << text;
  }
}

TEST(Records, ModelOptionsCheck) {
  struct optCase {
    ModelOptions o;
    std::string want;  // empty: passes
  };
  // The row with two bad values expects only the temperature text: one failure is reported,
  // temperature before top_p.
  const std::vector<optCase> cases = {
      {{}, ""},
      {{.temperature = 1.5}, ""},
      {{.top_p = 0.01}, "model_options: top_p 0.01 out of [0.05, 1]"},
      {{.temperature = -0.1, .top_p = 0.01}, "model_options: temperature -0.1 out of [0, 1.5]"},
      {{.top_k = 201}, "model_options: top_k 201 out of [0, 200]"},
      {{.min_p = 1.5}, "model_options: min_p 1.5 out of [0, 1]"},
  };
  for (const auto& c : cases) {
    auto r = c.o.Check();
    EXPECT_EQ(r ? "" : r.error().message(), c.want);
  }
  EXPECT_EQ(base::json::Canonical(ModelOptions{.top_k = 40}.toJSON()), R"({"top_k":40})");
}

TEST(Records, ManifestAndStateRoundTrip) {
  // This is already in the form Canonical gives, key order included, since the comparison below is
  // on text.
  const std::string text =
      R"({"name":"n","model":"m","task":"t","class":"c","tools":["memory"],"memory":[{"text":"a","at":"2026-05-01T00:00:00Z"},{"text":"b"}],"mcp":[{"name":"x"}],"taint_policy":{"off":true}})";
  Manifest m;
  ASSERT_TRUE(base::json::Decode(text, m));
  EXPECT_TRUE(m.names("memory"));
  EXPECT_FALSE(m.names("Memory"));
  EXPECT_EQ(base::json::Canonical(m.toJSON()), text);

  state st;
  st.manifest = m;
  st.messages = {{.role = "user", .content = "t"}};
  st.pages = 2;
  st.repeatCount = 3;
  st.lastCallSig = "abc";
  const std::string saved = base::json::Canonical(st.saved());
  state back;
  ASSERT_TRUE(base::json::Decode(saved, back));
  // Comparing the saved texts covers the fields set above without needing equality on state: a key
  // that saved writes and ReadJSON fails to read would go missing here.
  EXPECT_EQ(base::json::Canonical(back.saved()), saved);
  EXPECT_EQ(base::json::Canonical(state{}.saved()), R"({"steps":0,"tokens":0,"claims":0})");
}

TEST(Text, CharactersAndQuotes) {
  // The four characters take 1, 2, 3 and 4 bytes, so a count of bytes would give 10.
  EXPECT_EQ(runeCount("aé记😀"), 4u);
  EXPECT_EQ(cutRunes("aé记😀", 3), "aé记…");
  EXPECT_EQ(cutRunes("aé", 2), "aé");
  EXPECT_EQ(quoteText("say \"hi\"\n"), R"("say \"hi\"\n")");
}

}  // namespace
}  // namespace agent
